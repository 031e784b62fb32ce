/*
 * Sends one answer through a callback: resolve, reject and the State destructor each exchange the
 * shared flag, and the first to find it unset calls send.
 */
#include "reply.h"

#include <atomic>

namespace shell {

struct Reply::State {
    explicit State(std::function<void(bool, std::string)> send) : send(std::move(send)) {}
    // Runs when the last shared copy goes, on whichever thread released it, so send may be called
    // from there.
    ~State() {
        if (!answered.exchange(true) && send) send(false, std::string(unanswered_text));
    }
    std::function<void(bool, std::string)> send;
    std::atomic<bool> answered{false};
};

Reply::Reply(std::function<void(bool ok, std::string text)> send) : m_state(std::make_shared<State>(std::move(send))) {}

void Reply::resolve(std::string json) const {
    if (!m_state->answered.exchange(true)) m_state->send(true, std::move(json));
}

void Reply::reject(std::string text) const {
    if (!m_state->answered.exchange(true)) m_state->send(false, std::move(text));
}

bool Reply::answered() const { return m_state->answered.load(); }

}  // namespace shell
