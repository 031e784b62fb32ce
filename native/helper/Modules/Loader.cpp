#include "Modules/Module.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <dlfcn.h>

// Where an installation keeps the modules, relative to the helper's folder
// (set by the build from the install folders).
#ifndef KELVARY_HELPER_MODULE_DIR
#define KELVARY_HELPER_MODULE_DIR "../lib/kelvary"
#endif

namespace helper::modules {

namespace fs = std::filesystem;

Result<void> run(std::string_view name, const cli::Command& command, std::string_view failure) {
    const auto refuse = [&](std::string_view cause) -> Result<void> {
        std::string text = "无法加载组件 ";
        text += name;
        text += "（";
        text += cause;
        text += "）";
        return std::unexpected(helper_error(failure, text));
    };
    // The program's own file: neither the working folder nor the environment
    // decides which code runs.
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) return refuse(error.message());
    fs::path file = program.parent_path() / name;
    if (!fs::exists(file, error)) file = (program.parent_path() / KELVARY_HELPER_MODULE_DIR / name).lexically_normal();
    if (!fs::exists(file, error)) return refuse("文件缺失，请重新安装 Kelvary");

    // Never closed: GTK and WebKit cannot be unloaded, and the process ends
    // with the command.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return refuse(::dlerror());
    auto* entry = reinterpret_cast<Entry>(::dlsym(handle, entry_name));
    if (entry == nullptr) return refuse(::dlerror());

    Error outcome;
    if (entry(command, outcome)) return {};
    return std::unexpected(std::move(outcome));
}

}  // namespace helper::modules
