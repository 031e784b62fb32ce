/*
 * Turns a recording event into JSON text and sends it. send() calls to_json(), which picks the
 * fields by type and uses float_json() for the two levels; when a level has no JSON form,
 * to_json() returns nothing and send() leaves the event out.
 */
#include "Capture/RecordingEvent.h"

#include <charconv>
#include <cmath>

#include "Support/Output.h"
#include "domain/json/writer.h"

namespace helper::capture {

std::string_view to_string(RecordingEvent::Type type) {
    switch (type) {
        case RecordingEvent::Type::ready: return "ready";
        case RecordingEvent::Type::levels: return "levels";
        case RecordingEvent::Type::notice: return "notice";
        case RecordingEvent::Type::error: return "error";
        case RecordingEvent::Type::stopped: return "stopped";
    }
    // Reached only for a value outside the enum.
    return "ready";
}

std::optional<std::string> float_json(float value) {
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(value)) return std::nullopt;
    char buf[32];
    // Gives the shortest text that reads back as the same float, so 0.1f becomes 0.1; no
    // terminator is written, hence the end pointer below.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc{}) return std::nullopt;
    return std::string(buf, end);
}

std::optional<std::string> RecordingEvent::to_json() const {
    domain::json::Writer out;
    out.begin_object();
    // Keys in ascending byte order: elapsedMs, message, mic, system, type.
    switch (type) {
        case Type::ready: break;
        case Type::levels: {
            const auto mic_text = float_json(mic);
            const auto system_text = float_json(system);
            // Both levels are checked before a key is written; one bad value drops the whole
            // event.
            if (!mic_text || !system_text) return std::nullopt;
            out.key("elapsedMs");
            out.number(elapsed_ms);
            out.key("mic");
            out.raw(*mic_text);
            out.key("system");
            out.raw(*system_text);
            break;
        }
        case Type::notice:
        case Type::error:
            out.key("message");
            if (message) out.string(*message);
            else out.null();
            break;
        case Type::stopped:
            out.key("elapsedMs");
            out.number(elapsed_ms);
            break;
    }
    out.key("type");
    out.string(to_string(type));
    out.end_object();
    return out.take();
}

void RecordingEvent::send() const {
    if (const auto text = to_json()) output::send_text(*text);
}

}  // namespace helper::capture
