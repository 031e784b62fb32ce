#include "backend.h"

namespace shell::backend {

// Opening the application object and the local server arrives with them.
Services program_services() {
    Services services;
    services.open = [](const std::filesystem::path&, const std::shared_ptr<app::core::Runtime>&) {
        return StartResult::failed("后台服务启动失败");
    };
    return services;
}

}  // namespace shell::backend
