/*
 * Swaps spdlog's default logger for one that appends to a vector and puts the previous logger back
 * on destruction, so nested captures must end in reverse order.
 */
#pragma once

// Collects the log records written while it lives (this process only).

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace app::testing {

struct Record {
    spdlog::level::level_enum level;
    std::string text;
};

class LogCapture {
public:
    LogCapture() : m_sink(std::make_shared<Sink>()), m_previous(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", m_sink);
        // A new spdlog logger starts at info; trace lets debug and trace records through as well.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(m_previous); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns a copy, so callers can walk it while other threads keep logging.
    std::vector<Record> records() const {
        std::lock_guard lock(m_sink->records_mutex);
        return m_sink->records;
    }
    // Records at `level` whose text contains `part`.
    std::size_t count(spdlog::level::level_enum level, const std::string& part = {}) const {
        std::size_t n = 0;
        // An empty part is found at position 0 of every text, so the default counts by level
        // alone.
        for (const auto& r : records())
            if (r.level == level && r.text.find(part) != std::string::npos) ++n;
        return n;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        // Guards records between the logging threads and records(), which does not take
        // base_sink's own mutex.
        mutable std::mutex records_mutex;
        std::vector<Record> records;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(records_mutex);
            // The payload is a view that ends with the call, so it is copied.
            records.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };

    std::shared_ptr<Sink> m_sink;
    std::shared_ptr<spdlog::logger> m_previous;
};

}  // namespace app::testing
