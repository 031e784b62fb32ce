// Opens the application on the data folder given as the only argument,
// writes "open" (or the refusal) on its standard output, then waits to be
// killed: the other process of the single-instance tests.

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "app/app.h"
#include "app/secrets/vault.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path root = argv[1];
    app::App::Options options;
    options.vault = [root] { return std::unique_ptr<app::secrets::Vault>(std::make_unique<app::secrets::FileVault>(root)); };
    auto opened = app::App::open(root, options);
    std::printf("%s\n", opened ? "open" : opened.error().display().c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}
