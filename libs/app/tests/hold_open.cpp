// Opens the application on the data folder given as the first argument,
// writes "open" (or the refusal) on its standard output, then waits to be
// killed: the other process of the single-instance tests. With a second
// argument it also starts that program as a coding agent, the way a
// summary does, and writes "agent <first line>" once the agent has
// printed its first line.

#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <memory>
#include <optional>

#include "app/app.h"
#include "app/secrets/vault.h"
#include "llm/cli/process.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    const std::filesystem::path root = argv[1];
    app::App::Options options;
    options.vault = [root] { return std::unique_ptr<app::secrets::Vault>(std::make_unique<app::secrets::FileVault>(root)); };
    auto opened = app::App::open(root, options);
    std::printf("%s\n", opened ? "open" : opened.error().display().c_str());
    std::fflush(stdout);
    std::optional<llm::cli::Process> agent;
    if (argc == 3) {
        auto started = llm::cli::Process::spawn(argv[2], {}, "prompt", false);
        if (!started) return 3;
        agent.emplace(std::move(*started));
        auto line = agent->next_line(std::chrono::seconds(30));
        std::printf("agent %s\n", line && *line ? (*line)->c_str() : "-");
        std::fflush(stdout);
    }
    for (;;) ::pause();
}
