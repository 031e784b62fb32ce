#pragma once

// A small file system of a test's own: an ext2 image in a temporary folder,
// mounted through a loop device, so that a test can fill it up and see what
// the code under test does on a full disk. Mounting needs root; without it
// (or without loop devices) `mounted()` is false and `error()` says why, for
// the test to skip. Unmounted and removed when dropped.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process/process.h"
#include "support/testing/files.h"

namespace support::testing {

class SmallDisk {
public:
    // `kib`: the size of the file system. No blocks are reserved for root,
    // so a full disk is full for the test too.
    explicit SmallDisk(std::size_t kib = 2048) {
        const std::filesystem::path image = m_dir / "disk.img";
        std::filesystem::create_directories(m_dir / "mnt");
        {
            std::error_code ec;
            write_file(image, "");
            std::filesystem::resize_file(image, kib * 1024, ec);
            if (ec) {
                m_error = "cannot size the image: " + ec.message();
                return;
            }
        }
        if (::geteuid() != 0) {
            m_error = "mounting a file system needs root";
            return;
        }
        if (!run("/usr/sbin/mkfs.ext2", {"-q", "-F", "-m", "0", "-b", "1024", image.string()})) return;
        if (!run("/usr/bin/mount", {"-o", "loop", image.string(), (m_dir / "mnt").string()})) return;
        m_mounted = true;
    }
    ~SmallDisk() {
        if (m_mounted) run("/usr/bin/umount", {(m_dir / "mnt").string()});
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& error() const { return m_error; }
    // The root of the mounted file system.
    std::filesystem::path path() const { return m_dir / "mnt"; }

    // Fills the file system with one file until it is full, then gives
    // `keep` bytes of it back (a few blocks: enough for a small file, not a
    // large one).
    bool fill(std::size_t keep) {
        const std::filesystem::path filler = path() / "filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::string block(1024, 'x');
        off_t size = 0;
        for (;;) {
            const ssize_t n = ::write(fd, block.data(), block.size());
            if (n <= 0) break;
            size += n;
        }
        const bool ok = ::ftruncate(fd, size > static_cast<off_t>(keep) ? size - static_cast<off_t>(keep) : 0) == 0 &&
                        ::fsync(fd) == 0;
        ::close(fd);
        return ok;
    }

private:
    bool run(const std::filesystem::path& program, std::vector<std::string> args) {
        using namespace std::chrono_literals;
        auto done = process::run({.program = program, .args = std::move(args), .err = process::Stdio::pipe},
                                 process::Deadline::after(60s));
        if (done && done->ending == process::Ending::exited && done->status.success()) return true;
        m_error = program.filename().string() + " failed: " + (done ? done->err : done.error().message());
        return false;
    }

    TempDir m_temp;
    std::filesystem::path m_dir = m_temp.path();
    bool m_mounted = false;
    std::string m_error;
};

}  // namespace support::testing
