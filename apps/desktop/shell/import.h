#pragma once

// Picking and importing recordings inside the desktop program: the page asks
// for a file picker, the chosen files are opened at once and kept open in
// the calling window's resource table, and the page gets only small ids with
// each file's name and size. Importing hands a kept file to the meetings
// service, which copies it into the data folder; cancelling closes kept files.
// Ids belong to the window that picked and can be used once.
//
// The picker runs on the main thread (GTK); the file checks, the copy and the
// import run on the blocking pool.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "reply.h"

namespace shell {
class Application;
}

namespace shell::import {

inline constexpr std::string_view resource_type = "kelvary::import::Selection";
inline constexpr std::string_view picker_title = "导入录音";
inline constexpr std::string_view filter_name = "录音和视频";

inline constexpr std::string_view unreadable_text = "无法读取所选文件，请检查文件位置和访问权限";
inline constexpr std::string_view picker_failed_text = "无法打开文件选择窗口，请重试";
inline constexpr std::string_view stale_text = "文件选择已失效，请重新选择";
inline constexpr std::string_view copy_failed_text = "复制录音中断，请重新导入";

// A picked file, opened for reading; closed when the selection goes.
class Selection {
public:
    Selection(std::string name, int fd, std::uint64_t size) : m_name(std::move(name)), m_fd(fd), m_size(size) {}
    ~Selection();
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;

    // The last component of its path, invalid UTF-8 replaced.
    const std::string& name() const { return m_name; }
    std::uint64_t size() const { return m_size; }
    // Hands the open file over; the selection no longer closes it.
    int release();

private:
    std::string m_name;
    int m_fd;
    std::uint64_t m_size;
};

// What the picker gives: nothing when the user cancelled, else the chosen
// entries in order, each a local path or nothing for one that is not.
using Chosen = std::optional<std::vector<std::optional<std::string>>>;
// Shows a picker over the window labelled `window` and calls `done` once, on
// the main thread. Called on the main thread.
using Picker = std::function<void(Application& app, const std::string& window, std::function<void(Chosen)> done)>;

// The system file picker: several files, the title and the one filter of
// accepted extensions.
void system_picker(Application& app, const std::string& window, std::function<void(Chosen)> done);
// Replaces the picker (the test program supplies the chosen files itself).
// Call before the event loop runs.
void set_picker(Picker picker);

// Checks and opens each chosen entry in order. The first that fails ends it
// all: what was opened so far is closed again and the error is the text the
// page sees. Blocks on the file system.
Result<std::vector<std::shared_ptr<Selection>>> open_chosen(
    const std::vector<std::optional<std::string>>& entries);

// The command bodies. pick_recordings and import_recording answer later;
// cancel_recordings at once.
void pick_recordings(Application& app, const std::string& window, const Reply& reply);
void import_recording(Application& app, const std::string& window, std::uint32_t rid,
                      std::optional<std::string> folder_id, const Reply& reply);
void cancel_recordings(Application& app, const std::string& window, const std::vector<std::uint32_t>& ids);

}  // namespace shell::import
