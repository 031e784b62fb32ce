// kelvary-helper-media.so: the `decode` and `compress` commands, with
// libavformat and libavcodec.

#include "Commands/Compress.h"
#include "Commands/Decode.h"
#include "Modules/Module.h"

// Each branch passes its result through answer(), which writes `error` only on failure. A command
// of another kind falls through to an `other` error, so sending it here fails instead of seeming
// to succeed.
extern "C" bool HELPER_MODULE_ENTRY(const helper::cli::Command& command, helper::Error& error) {
    using namespace helper;
    if (const auto* args = std::get_if<cli::Decode>(&command)) return modules::answer(commands::decode::run(*args), error);
    if (const auto* args = std::get_if<cli::Compress>(&command)) {
        return modules::answer(commands::compress::run(*args), error);
    }
    return modules::answer(std::unexpected(other_error("the media module runs only decode and compress")), error);
}
