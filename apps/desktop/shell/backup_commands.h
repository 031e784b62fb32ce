#pragma once

// The database backup commands of the main window: list the backups, make
// a manual one, and stage one for restore, after which the program restarts
// into it. Listing and restoring work without a running backend (the backups
// dialog is how a user recovers from a database that will not open). At
// most one backup or restore staging runs at a time: a second one is
// refused at once, not queued.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "reply.h"

namespace shell {
class Application;
}

namespace shell::backend {

inline constexpr std::string_view busy_text = "正在处理备份，请稍后重试";
inline constexpr std::string_view list_failed_text = "读取备份中断";
inline constexpr std::string_view create_failed_text = "创建备份中断";
inline constexpr std::string_view restore_failed_text = "准备恢复中断";

// Taken only with try_lock around a backup or a restore staging.
extern std::mutex BACKUP_LOCK;

// Whether `window` may manage backups: the refusal text for any window but
// the main one.
std::optional<std::string> refuse_caller(std::string_view window);

// The command bodies; `window` is the calling window's label. Each answers
// later, from the blocking pool.
void database_backups(Application& app, const std::string& window, const Reply& reply);
void create_database_backup(Application& app, const std::string& window, const Reply& reply);
void restore_database_backup(Application& app, const std::string& window, std::string id, const Reply& reply);

}  // namespace shell::backend
