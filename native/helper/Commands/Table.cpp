/*
 * Routes a parsed command to the function that runs it and returns that function's result
 * unchanged. The command's type selects a lambda, which calls the matching entry of one constant
 * table. Decode, compress and pdf entries are small adapters that pass the arguments to a module,
 * with a text for the failed operation; the other entries point straight at their command
 * functions.
 */
#include "Commands/Table.h"

#include "Commands/Calendars.h"
#include "Commands/Permissions.h"
#include "Commands/Record.h"
#include "Commands/Speech.h"
#include "Commands/Trash.h"
#include "Modules/Module.h"

namespace helper::commands {

namespace {

// Joins the lambdas into one visitor. Without the using line, the call operators would sit in
// separate bases and a call would be ambiguous.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The commands with heavy libraries run in their modules (Modules/Module.h).
Result<void> decode_in_module(const cli::Decode& args) { return modules::run(modules::media_module, args, "解码失败"); }

Result<void> compress_in_module(const cli::Compress& args) {
    return modules::run(modules::media_module, args, "压缩录音失败");
}

Result<void> pdf_in_module(const cli::Pdf& args) { return modules::run(modules::pdf_module, args, "导出 PDF 失败"); }

}  // namespace

const Table& table() {
    // The initialisers must keep the order of the fields in Table. A field left out still
    // compiles, but is a null pointer that run() would call.
    static constexpr Table commands{
        .record = record::run,
        .decode = decode_in_module,
        .compress = compress_in_module,
        .pdf = pdf_in_module,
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
    // A command type that no lambda accepts fails to compile here, so a new one needs both a
    // lambda and a table entry.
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
