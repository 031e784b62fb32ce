#pragma once

// POST /import: an audio or video file uploaded as a multipart form becomes
// a new meeting. The file part goes to disk piece by piece while it arrives
// (one piece in memory, whatever its size) into a fresh file of the data
// folder's "incoming"; once the whole form is read the meetings service
// files it as an imported meeting and queues its transcription. Any upload
// file the request lets go of (a failure, a client that went away, a
// replaced `file` part) is deleted.

#include "server/routes/route.h"

namespace server::routes::meetings {

// No multipart/form-data content type with a boundary: nothing to read the form by.
inline constexpr std::string_view boundary_refused = "上传格式无效：不是带分隔符的表单";
// A part's head over the reader's limit, as a file name of many kilobytes makes it.
inline constexpr std::string_view part_head_too_long = "文件名或表单字段过长";
inline constexpr std::string_view upload_incomplete = "文件上传不完整";
inline constexpr std::string_view upload_not_saved = "文件保存失败：磁盘空间可能不足";
inline constexpr std::string_view no_file_chosen = "未选择文件";
// A text part (title, folder) longer than this is refused as incomplete.
inline constexpr std::size_t max_text_part = 64 * 1024;

http::Reply import_upload(const AppState& state, http::Request& request);

}  // namespace server::routes::meetings
