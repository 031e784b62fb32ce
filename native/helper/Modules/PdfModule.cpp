// kelvary-helper-pdf.so: the `pdf` command, with WebKitGTK and GTK.

#include "Commands/Pdf.h"
#include "Modules/Module.h"

// Runs the one alternative it knows and reports through answer(); for a command of another kind it
// returns false with `error` filled in.
extern "C" bool HELPER_MODULE_ENTRY(const helper::cli::Command& command, helper::Error& error) {
    using namespace helper;
    if (const auto* args = std::get_if<cli::Pdf>(&command)) return modules::answer(commands::pdf::run(*args), error);
    return modules::answer(std::unexpected(other_error("the pdf module runs only pdf")), error);
}
