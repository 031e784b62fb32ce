#include "Commands/Table.h"

#include "Commands/Calendars.h"
#include "Commands/Compress.h"
#include "Commands/Decode.h"
#include "Commands/Pdf.h"
#include "Commands/Permissions.h"
#include "Commands/Record.h"
#include "Commands/Speech.h"
#include "Commands/Trash.h"

namespace helper::commands {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

const Table& table() {
    static constexpr Table commands{
        .record = record::run,
        .decode = decode::run,
        .compress = compress::run,
        .pdf = pdf::run,
        .trash = trash::run,
        .speech_install = speech::install,
        .speech_transcribe = speech::transcribe,
        .permissions_status = permissions::status,
        .permissions_request = permissions::request,
        .calendars = calendars::calendars,
        .events = calendars::events,
    };
    return commands;
}

Result<void> run(const cli::Command& command) {
    const Table& t = table();
    return std::visit(Overloaded{
                          [&](const cli::Record& a) { return t.record(a); },
                          [&](const cli::Decode& a) { return t.decode(a); },
                          [&](const cli::Compress& a) { return t.compress(a); },
                          [&](const cli::Pdf& a) { return t.pdf(a); },
                          [&](const cli::Trash& a) { return t.trash(a); },
                          [&](const cli::SpeechInstall& a) { return t.speech_install(a); },
                          [&](const cli::SpeechTranscribe& a) { return t.speech_transcribe(a); },
                          [&](const cli::PermissionsStatus& a) { return t.permissions_status(a); },
                          [&](const cli::PermissionsRequest& a) { return t.permissions_request(a); },
                          [&](const cli::Calendars& a) { return t.calendars(a); },
                          [&](const cli::Events& a) { return t.events(a); },
                      },
                      command);
}

}  // namespace helper::commands
