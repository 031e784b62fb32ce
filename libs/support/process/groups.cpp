#include "support/process/groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/places.h"
#include "support/process/fd.h"

namespace support::process {

namespace fs = std::filesystem;

namespace {

// Rounds of looking for members a group gets: members may fork while they
// are being ended, and each round waits for the last one's kills to land.
constexpr int end_rounds = 20;
constexpr int settle_ms = 200;

template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

struct Record {
    pid_t owner = 0;
    std::uint64_t owner_start = 0;
    pid_t group = 0;
    std::uint64_t leader_start = 0;
};

std::string record_name(const Record& r) {
    return std::to_string(r.owner) + "-" + std::to_string(r.owner_start) + "-" + std::to_string(r.group) + "-" +
           std::to_string(r.leader_start);
}

std::optional<Record> parse_record(std::string_view name) {
    std::array<std::string_view, 4> parts;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto dash = name.find('-');
        if ((dash == std::string_view::npos) != (i + 1 == parts.size())) return std::nullopt;
        parts[i] = name.substr(0, dash);
        name.remove_prefix(dash == std::string_view::npos ? name.size() : dash + 1);
    }
    const auto owner = number<pid_t>(parts[0]);
    const auto owner_start = number<std::uint64_t>(parts[1]);
    const auto group = number<pid_t>(parts[2]);
    const auto leader_start = number<std::uint64_t>(parts[3]);
    if (!owner || !owner_start || !group || !leader_start || *owner <= 0 || *group <= 1) return std::nullopt;
    return Record{*owner, *owner_start, *group, *leader_start};
}

struct Tracking {
    std::mutex mutex;
    std::optional<fs::path> folder;
    pid_t self = 0;  // the process whose start time is cached (a forked copy differs)
    std::uint64_t self_start = 0;
};

Tracking& tracking() {
    static Tracking* t = new Tracking;  // lives to the very end: children are reaped in late destructors
    return *t;
}

// The ids of all processes now in /proc.
std::vector<pid_t> all_processes() {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pids;
    while (const dirent* entry = ::readdir(dir)) {
        if (const auto pid = number<pid_t>(entry->d_name); pid && *pid > 0) pids.push_back(*pid);
    }
    ::closedir(dir);
    return pids;
}

bool is_member(const std::optional<ProcessStat>& stat, const Record& record) {
    // Members of the recorded group started with or after its leader; a
    // zombie is already dead and waits for its new parent.
    return stat && stat->state != 'Z' && stat->group == record.group && stat->start >= record.leader_start;
}

// Sends SIGKILL to `pid` through a pidfd, once the process it holds is seen
// to be a member still. The pidfd to wait on, or an invalid one.
Fd kill_member(pid_t pid, const Record& record) {
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) return {};
    if (!is_member(read_stat(pid), record)) return {};
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) return {};
    return pidfd;
}

// Ends what is left of a recorded group; true when it had members.
bool end_group(const Record& record) {
    bool had_members = false;
    for (int round = 0; round < end_rounds; ++round) {
        // The group id is the leader's pid: while any member lives, no new
        // process can take it. A live process holding it that started at
        // another time means the group is gone and the id reused.
        if (const auto leader = read_stat(record.group); leader && leader->start != record.leader_start) break;
        std::vector<Fd> killed;
        for (const pid_t pid : all_processes()) {
            if (!is_member(read_stat(pid), record)) continue;
            if (Fd pidfd = kill_member(pid, record)) killed.push_back(std::move(pidfd));
        }
        if (killed.empty()) break;
        had_members = true;
        // A pidfd turns readable when its process has ended.
        for (const Fd& fd : killed) {
            pollfd p{fd.get(), POLLIN, 0};
            while (::poll(&p, 1, settle_ms) < 0 && errno == EINTR) {
            }
        }
    }
    return had_members;
}

}  // namespace

std::optional<ProcessStat> read_stat(pid_t pid) {
    // Read without a stream: a process that ends between the open and the
    // read fails the read (ESRCH), and a stream buffer throws on that.
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // The command name (field 2) is in parentheses and may hold anything,
    // ")" and spaces included: the fields after it start past the last ")".
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field && fields.size() < 20;) fields.push_back(field);
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    // fields[0] is field 3 (state), fields[2] field 5 (group), fields[19] field 22 (start time).
    const auto group = number<pid_t>(fields[2]);
    const auto start = number<std::uint64_t>(fields[19]);
    if (!group || !start) return std::nullopt;
    return ProcessStat{.state = fields[0][0], .group = *group, .start = *start};
}

bool is_running(pid_t pid, std::uint64_t start) {
    const auto stat = read_stat(pid);
    return stat && stat->state != 'Z' && stat->start == start;
}

std::size_t end_leftover_groups(const fs::path& folder) {
    std::error_code ec;
    std::size_t ended = 0;
    // Stepped with an error code: a failed step ends the pass, it does not throw.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto record = parse_record(it->path().filename().native());
        if (!record) continue;
        if (is_running(record->owner, record->owner_start)) continue;  // another instance's child
        if (end_group(*record)) ++ended;
        std::error_code removed;
        fs::remove(it->path(), removed);
    }
    return ended;
}

std::size_t track_groups(const fs::path& folder) {
    // The records name the program's children: for the owner alone.
    (void)support::places::create_private_folders(folder);
    support::places::make_owner_only(folder);
    const std::size_t ended = end_leftover_groups(folder);
    auto& t = tracking();
    std::lock_guard lock(t.mutex);
    t.folder = folder;
    return ended;
}

std::optional<fs::path> record_group(pid_t group, std::uint64_t leader_start) {
    auto& t = tracking();
    std::lock_guard lock(t.mutex);
    if (!t.folder) return std::nullopt;
    if (t.self != ::getpid()) {
        const auto self = read_stat(::getpid());
        if (!self) return std::nullopt;
        t.self = ::getpid();
        t.self_start = self->start;
    }
    const Record record{t.self, t.self_start, group, leader_start};
    fs::path path = *t.folder / record_name(record);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    return path;
}

void forget_group(const fs::path& record) {
    if (!record.empty()) ::unlink(record.c_str());
}

}  // namespace support::process
