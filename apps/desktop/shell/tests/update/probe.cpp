// A stand-in for the installed program in the updater tests: version 1.0.0.
//   probe --version                  prints "kelvary 1.0.0"
//   probe ENDPOINT KEY CA            one reporting check (each status on its
//                                    own line), then installs what it
//                                    downloaded and starts the installed
//                                    program with --version
#include <unistd.h>

#include <cstdio>
#include <string>

#include "update.h"

int main(int argc, char** argv) {
    using namespace shell;
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::puts("kelvary 1.0.0");
        return 0;
    }
    if (argc != 4) return 64;
    updater::Settings settings;
    settings.endpoint = argv[1];
    settings.public_key = argv[2];
    settings.ca_file = argv[3];
    settings.current_version = "1.0.0";
    settings.arch = "x86_64";
    settings.program = update::program_path();
    update::State state([&] { return updater::Updater::create(settings); },
                        [](const update::Status& s) { std::printf("%s\n", update::to_json(s).c_str()); });
    state.check(false);
    auto installed = state.install_pending();
    std::printf("installed %s\n", !installed ? installed.error().message().c_str() : *installed ? "yes" : "no");
    std::fflush(stdout);
    if (installed && *installed) {
        const std::string path = update::program_path().string();
        char* args[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--version"), nullptr};
        ::execv(path.c_str(), args);
        std::perror("execv");
        return 1;
    }
    return 0;
}
