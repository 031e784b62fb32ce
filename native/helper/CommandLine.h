#pragma once

// The helper's command line: the command tree with its help texts, and a
// parser that turns the arguments into one typed command, a help request or
// an argument error. Options have long names only and take the next argument
// as their value; positional arguments are required and taken in order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace helper::cli {

struct Record {
    std::string dir;
    bool system = false;
    bool mic = false;
};

struct Decode {
    std::string input;
    std::string output;
    std::optional<std::string> right;
};

struct Compress {
    std::string input;
    std::string output;
    std::optional<std::string> mic;
};

struct Pdf {
    std::string input;
    std::string output;
};

struct Trash {
    std::string path;
};

// Recognition language of the speech commands: "zh" or "en".
enum class Language : std::uint8_t { zh, en };

struct SpeechInstall {
    Language language = Language::zh;
};

struct SpeechTranscribe {
    Language language = Language::zh;
    std::string input;
};

struct PermissionsStatus {};

// "microphone", "system-audio", "calendar".
enum class PermissionKind : std::uint8_t { microphone, system_audio, calendar };

struct PermissionsRequest {
    PermissionKind kind = PermissionKind::microphone;
};

struct Calendars {};

struct Events {
    std::int64_t from = 0;  // Unix ms
    std::int64_t to = 0;    // Unix ms
};

using Command = std::variant<Record, Decode, Compress, Pdf, Trash, SpeechInstall, SpeechTranscribe,
                             PermissionsStatus, PermissionsRequest, Calendars, Events>;

// Help was asked for (or a group was run without a subcommand): print `text`
// on standard output and exit 0.
struct Help {
    std::string text;
};

// The arguments were refused: print "Error: " + message, a line feed and
// `usage` on standard error, exit 64.
struct UsageError {
    std::string message;
    std::string usage;
};

using Parsed = std::variant<Command, Help, UsageError>;

// Parses the arguments after the program name.
Parsed parse(std::span<const std::string_view> args);

// The full text written to standard error for an argument error.
std::string error_text(const UsageError& error);

}  // namespace helper::cli
