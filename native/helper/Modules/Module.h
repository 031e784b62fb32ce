#pragma once

// The commands whose libraries are slow to load live in modules that the
// helper opens only when such a command runs: `pdf` (WebKitGTK, GTK) and
// `decode`/`compress` (libavformat, libavcodec). Every other run starts
// without those libraries, whose symbols the loader would otherwise bind at
// each start.
//
// A module exports one function of C linkage, HELPER_MODULE_ENTRY (and
// nothing else: Modules/module.map), which runs the command it is given if
// the command is one of its own.

#include <string_view>
#include <type_traits>

#include "CommandLine.h"
#include "Support/HelperError.h"

namespace helper::modules {

// The module entry. Its number goes up whenever cli::Command or Error
// changes shape, so that a module left from another build is refused
// instead of misread; module.map names it too.
#define HELPER_MODULE_ENTRY kelvary_helper_module_run_v1
#define HELPER_MODULE_NAME_(name) #name
#define HELPER_MODULE_NAME(name) HELPER_MODULE_NAME_(name)

// Runs the command; false with `error` set when it failed.
using Entry = bool (*)(const cli::Command& command, Error& error);
inline constexpr const char* entry_name = HELPER_MODULE_NAME(HELPER_MODULE_ENTRY);

inline constexpr std::string_view pdf_module = "kelvary-helper-pdf.so";
inline constexpr std::string_view media_module = "kelvary-helper-media.so";

// Opens the module file `name` and runs `command` in it. The module is
// looked for beside the running program (a build folder), then in the
// installation's library folder, found from the program's own folder. A
// module that is missing or cannot be opened fails with the user-facing
// error "<failure>：无法加载组件 <name>（<cause>）".
Result<void> run(std::string_view name, const cli::Command& command, std::string_view failure);

// A module entry's answer for a command's outcome.
inline bool answer(Result<void> result, Error& error) {
    if (result) return true;
    error = std::move(result.error());
    return false;
}

}  // namespace helper::modules

// What each module defines.
extern "C" bool HELPER_MODULE_ENTRY(const helper::cli::Command& command, helper::Error& error);
static_assert(std::is_same_v<decltype(&HELPER_MODULE_ENTRY), helper::modules::Entry>);
