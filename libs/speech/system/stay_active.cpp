/*
 * Keeps a process-wide list of why the process is busy. Constructing a hold enters its reason
 * under a fresh token, ending or destroying it removes that entry, and moving passes the token on
 * without touching the list. One mutex guards the list and the token counter, so holds may start
 * and end on different threads.
 */
#include "speech/system/stay_active.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace speech::system {

namespace {

std::atomic<std::size_t> g_reasons_made{0};

struct Registry {
    std::mutex mutex;
    // Starts at 1 because a token of 0 marks an object that holds nothing.
    std::uint64_t next = 1;
    std::map<std::uint64_t, const std::string*> active;  // by token, so oldest first
};

// Never destroyed: a hold may end on a thread that outlives the program's
// static objects.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

std::string make_reason(const char* text) {
    g_reasons_made.fetch_add(1, std::memory_order_relaxed);
    return text;
}

// Each reason is made once, on first use, and kept for the process's life.
const std::string& recording_reason() {
    static const std::string reason = make_reason("正在录音");
    return reason;
}

const std::string& transcribing_reason() {
    static const std::string reason = make_reason("正在转写");
    return reason;
}

const std::string& no_reason() {
    static const std::string empty;
    return empty;
}

}  // namespace

StayActive StayActive::start() { return StayActive(recording_reason()); }

StayActive StayActive::background() { return StayActive(transcribing_reason()); }

StayActive::StayActive(const std::string& reason) : m_reason(&reason) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    m_token = r.next++;
    r.active.emplace(m_token, m_reason);
}

StayActive::StayActive(StayActive&& other) noexcept
    : m_token(std::exchange(other.m_token, 0)), m_reason(std::exchange(other.m_reason, nullptr)) {}

StayActive& StayActive::operator=(StayActive&& other) noexcept {
    if (this != &other) {
        // Ends this object's own hold first; overwriting its token would leave that entry listed
        // for good.
        end();
        m_token = std::exchange(other.m_token, 0);
        m_reason = std::exchange(other.m_reason, nullptr);
    }
    return *this;
}

StayActive::~StayActive() { end(); }

void StayActive::end() {
    // Lets a second call, or one on a moved-from object, do nothing.
    if (m_token == 0) return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.active.erase(m_token);
    m_token = 0;
}

// Still gives the text after end(), which clears only the token; a moved-from object has a null
// pointer.
const std::string& StayActive::reason() const { return m_reason ? *m_reason : no_reason(); }

std::vector<std::string> active_reasons() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> reasons;
    reasons.reserve(r.active.size());
    for (const auto& [token, reason] : r.active) reasons.push_back(*reason);
    return reasons;
}

std::size_t reasons_made() { return g_reasons_made.load(std::memory_order_relaxed); }

}  // namespace speech::system
