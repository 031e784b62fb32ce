/*
 * Starts a recording in a fixed order: the source check, then the folder, then the recorder. A
 * request without a source therefore fails before the disk is touched, and both kinds of recorder
 * find their folder in place.
 */
#include "speech/recorder/start.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "domain/text/utf8.h"
#include "helper_client/helper.h"
#include "speech/recorder/fake.h"
#include "speech/recorder/helper.h"
#include "support/places.h"

namespace speech::recorder {

namespace fs = std::filesystem;

double fake_speed(std::optional<std::string_view> value) {
    if (!value || !domain::text::is_valid(*value)) return 1.0;
    std::string_view text = *value;
    // A leading plus sign is allowed, as the number syntax of other readers allows it.
    if (text.starts_with('+') && !text.substr(1).starts_with('-') && !text.substr(1).starts_with('+'))
        text.remove_prefix(1);
    double speed = 0;
    // from_chars ignores the locale and stops at the first character it cannot use, so the end
    // check is needed: "1.5x" gives 1.0, while "+1.5" gives 1.5. Words such as "inf" parse too and
    // are passed on.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), speed);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 1.0;
    return speed;
}

Result<std::unique_ptr<Recorder>> start_recorder(const helper_client::Helper& helper, RecordOptions options) {
    if (chosen_tracks(options.system, options.mic).empty())
        return std::unexpected(SpeechError::invalid("至少选择一路声音"));
    std::error_code ec = support::places::create_private_folders(options.dir);
    if (ec) return std::unexpected(SpeechError::context("创建录音目录", ec));

    if (const char* source = std::getenv("KELVARY_FAKE_AUDIO")) {
        const char* speed = std::getenv("KELVARY_FAKE_SPEED");
        // SPEECH_TRY yields the concrete recorder, and the explicit conversion turns its pointer
        // into one to the base class.
        return std::unique_ptr<Recorder>(SPEECH_TRY(fake::FileRecorder::start(
            helper, source, std::move(options),
            fake_speed(speed ? std::optional<std::string_view>(speed) : std::nullopt))));
    }
    return std::unique_ptr<Recorder>(SPEECH_TRY(helper::HelperRecorder::start(
        {.program = helper.path(), .dir = options.dir, .system = options.system, .mic = options.mic})));
}

}  // namespace speech::recorder
