/*
 * Holds one compile-time string: a complete JSON object with a value for every settings section it
 * names, nested where a section has parts.
 */
#pragma once

// The settings view of a fresh installation, as the API writes it.

#include <string_view>

namespace server::testkit {

// Adjacent raw literals join into one unbroken line, so key order and the commas ending each piece
// belong to the value.
inline constexpr std::string_view default_settings_json =
    R"({"onboarded":false,"llm":{"services":[],"scenes":{"minutes":null,"ask":null,"quick":null}},)"
    R"("speech":{"engine":"local","localModel":"firered-asr2","language":"auto","services":[],"cloudService":null},)"
    R"("recording":{"system":true,"mic":true,"autoStopSilenceMin":10},)"
    R"("minutes":{"language":"auto","autoGenerate":true,"liveOutline":false,"instruction":""},)"
    R"("calendar":{"enabled":false,"hiddenCalendarIds":[]},)"
    R"("obsidian":{"vault":null,"folder":"会议纪要","autoExport":false,"includeTranscript":true},)"
    R"("mcp":{"scope":{"type":"all"}},"vocabulary":[],"userName":"","appearance":"system","checkUpdates":true})";

}  // namespace server::testkit
