#pragma once

// The SQL layer over tables `ask_thread` and `ask_message`. Functions run
// inside the caller's read or transaction and never open one themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/store/connection.h"
#include "domain/ask/message.h"
#include "domain/ask/records.h"
#include "domain/settings/model_choice.h"

namespace app::store::ask {

// One conversation.
struct AskThread {
    std::string id;
    std::string title;
    domain::ask::AskScope scope;
    std::int64_t updated_at = 0;  // Unix ms
    std::optional<domain::settings::ModelChoice> model;  // none: the ask scene's model

    bool operator==(const AskThread&) const = default;
};

using domain::ask::Message;

// NotFound "对话不存在或已删除" without a row.
Result<AskThread> thread(Connection& conn, std::string_view id);
// The thread owning a message; NotFound "回答不存在或已删除".
Result<AskThread> thread_of_message(Connection& conn, std::string_view message_id);
// Every thread, the most recently updated first.
Result<std::vector<AskThread>> threads(Connection& conn);
Result<void> save_thread(Connection& conn, const AskThread& thread);
// Inserts or updates the message, but only while its thread exists: a
// message of a deleted thread writes nothing and succeeds.
Result<void> save_message(Connection& conn, const Message& message);
// The thread's messages in id order (oldest first).
Result<std::vector<Message>> messages(Connection& conn, std::string_view thread_id);
// A missing thread is no failure; its messages go with it.
Result<void> delete_thread(Connection& conn, std::string_view id);
// Answers left "streaming" by an earlier run become "failed" with `error`.
Result<std::int64_t> fail_streaming(Connection& conn, std::string_view error);

}  // namespace app::store::ask
