/*
 * Handles database backups for the main window, keeping the store's work off the calling thread. A
 * command first passes precheck, which itself answers a refusal; its work then runs on the
 * blocking pool, where the store's result becomes a JSON value or an error text for the page.
 * Listing goes straight to the files, while creating and restoring first wait for the backend's
 * start result and then share one lock that is tried, not waited for. Creating needs a started
 * backend; restoring goes on without one.
 */
#include "backup_commands.h"

#include <exception>

#include "app/app.h"
#include "app/core/runtime.h"
#include "app/paths.h"
#include "app/log.h"
#include "app/store/backup.h"
#include "backend.h"
#include "commands.h"
#include "domain/json/writer.h"
#include "shell.h"

namespace shell::backend {

std::mutex BACKUP_LOCK;

namespace {

constexpr std::string_view backup_target = "kelvary::backend";

// The two first steps of every backup command: the main window only, and a
// data folder to work in.
std::optional<std::filesystem::path> precheck(const std::string& window, const Reply& reply) {
    // An empty result means the reply has already been rejected, so a caller must return without
    // answering again.
    if (auto refused = refuse_caller(window)) {
        reply.reject(std::move(*refused));
        return std::nullopt;
    }
    auto folder = data_dir();
    if (!folder) {
        reply.reject(folder.error().message());
        return std::nullopt;
    }
    return *folder;
}

// An empty list gives an empty array, not null, so the page can always iterate over it.
std::string entries_json(const std::vector<app::store::backup::DatabaseBackup>& entries) {
    domain::json::Writer w;
    w.begin_array();
    for (const auto& e : entries) {
        w.begin_object();
        w.key("id");
        w.string(e.id);
        w.key("createdAt");
        w.number(e.created_at);
        w.key("bytes");
        w.number(e.bytes);
        w.key("kind");
        w.string(app::store::backup::kind_text(e.kind));
        w.end_object();
    }
    w.end_array();
    return w.take();
}

// Runs `work` on the blocking pool; a task that throws answers `died`.
template <class Work>
void blocking(Application& app, const Reply& reply, std::string_view died, Work work) {
    // The task outlives this call, so `died` must view static storage, as the constants in the
    // header do.
    app.runtime().spawn_blocking([reply, died, work = std::move(work)]() mutable {
        try {
            work();
        } catch (const std::exception& e) {
            app::log::error(backup_target, "后台线程崩溃", {{"error", e.what()}});
            reply.reject(std::string(died));
        }
    });
}

}  // namespace

std::optional<std::string> refuse_caller(std::string_view window) {
    if (window == "main") return std::nullopt;
    return std::string(commands::main_window_only_text);
}

void database_backups(Application& app, const std::string& window, const Reply& reply) {
    auto folder = precheck(window, reply);
    if (!folder) return;
    // Takes no BACKUP_LOCK, so listing also works while a backup or a staging runs.
    blocking(app, reply, list_failed_text, [reply, database = app::paths::DataDir::database_at(*folder)] {
        auto entries = app::store::backup::list(database);
        if (!entries) {
            reply.reject(entries.error().display());
            return;
        }
        reply.resolve(entries_json(*entries));
    });
}

void create_database_backup(Application& app, const std::string& window, const Reply& reply) {
    if (!precheck(window, reply)) return;
    app.when_backend_ready([&app, reply](const StartResult& started) {
        if (!started.is_ok()) {
            reply.reject(started.error);
            return;
        }
        // Copies the shared pointer out of `started`: the copy keeps the application object alive
        // until the backup ends, even if shutdown takes the backend meanwhile.
        blocking(app, reply, create_failed_text, [reply, running = started.running] {
            // If the backup throws, unwinding frees this lock before blocking's handler answers.
            std::unique_lock lock(BACKUP_LOCK, std::try_to_lock);
            if (!lock.owns_lock()) {
                reply.reject(std::string(busy_text));
                return;
            }
            auto made = running->app->backup_database();
            // Unlocked before answering, so that a page asking again as soon as it hears back is
            // not told busy by this very task.
            lock.unlock();
            if (!made) {
                reply.reject(made.error().display());
                return;
            }
            reply.resolve("null");
        });
    });
}

void restore_database_backup(Application& app, const std::string& window, std::string id, const Reply& reply) {
    auto folder = precheck(window, reply);
    if (!folder) return;
    // A backend that failed to start is no reason to refuse: restoring is
    // how the user gets out of that.
    app.when_backend_ready([&app, reply, folder = *folder, id = std::move(id)](const StartResult& started) {
        blocking(app, reply, restore_failed_text, [&app, reply, folder, id, running = started.running] {
            std::unique_lock lock(BACKUP_LOCK, std::try_to_lock);
            if (!lock.owns_lock()) {
                reply.reject(std::string(busy_text));
                return;
            }
            // After a failed start `running` is null, so a null application is passed and the
            // folder from precheck locates the data.
            auto staged = app::App::prepare_database_restore(running ? running->app.get() : nullptr, folder, id);
            lock.unlock();
            if (!staged) {
                reply.reject(staged.error().display());
                return;
            }
            app::log::write(app::log::Level::info, backup_target, "已准备恢复数据库，重新启动", {{"backup", id}});
            app.restart();
            reply.resolve("null");
        });
    });
}

}  // namespace shell::backend
