#pragma once

// The answer to one call from a page: resolved with a JSON text or rejected
// with an error text, exactly once. Copies share the one answer; when the last
// copy goes unanswered (a task that died), the call is rejected with
// "命令未完成", so a page never waits forever.

#include <functional>
#include <memory>
#include <string>

namespace shell {

class Reply {
public:
    // `send(ok, text)`: text is the result's JSON when ok, else the error text.
    explicit Reply(std::function<void(bool ok, std::string text)> send);

    void resolve(std::string json) const;
    void reject(std::string text) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

inline constexpr std::string_view unanswered_text = "命令未完成";

}  // namespace shell
