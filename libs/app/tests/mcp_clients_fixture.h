#pragma once

// A machine of fake external AI clients for the registration tests: a home
// folder, a configuration folder and a folder of programs on PATH, each
// program a shell script written here that records its arguments (one line
// per run, each argument in brackets) and keeps its registration in a file,
// answering as the real clients do.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/mcp_clients.h"
#include "support/testing/env.h"
#include "temp_dir.h"

namespace app::testing {

class FakeClients {
public:
    static constexpr const char* executable = "/opt/kelvary/bin/kelvary";

    FakeClients()
        : m_home("HOME", (tmp / "home").string()), m_config("XDG_CONFIG_HOME", (tmp / "config").string()),
          m_path("PATH", (tmp / "bin").string()) {
        std::filesystem::create_directories(tmp / "bin");
        std::filesystem::create_directories(tmp / "home");
        std::filesystem::create_directories(tmp / "config");
    }

    std::filesystem::path bin() const { return tmp / "bin"; }
    std::filesystem::path log() const { return tmp / "calls.log"; }
    std::filesystem::path desktop_config() const { return tmp / "config/Claude/claude_desktop_config.json"; }
    std::filesystem::path antigravity_config() const { return tmp / "home/.gemini/config/mcp_config.json"; }
    // Where a fake keeps the command registered for "kelvary".
    std::filesystem::path state(const std::string& program) const { return tmp / (program + ".registered"); }

    // The registry over this machine, with the given time limit per command.
    mcp_clients::McpClients registry(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return mcp_clients::McpClients(executable, mcp_clients::ConfigPaths::system(),
                                       std::make_shared<mcp_clients::SystemCommands>(limit));
    }

    // A program of that name whose body follows the line that records the run.
    std::filesystem::path program(const std::string& name, const std::string& body) const {
        const auto path = bin() / name;
        support::testing::write_file(path, "#!/bin/sh\n{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> '" +
                                               log().string() + "'\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // Claude Code: "mcp get" prints the registration with its "Command:"
    // line, or "No MCP server named" on its error output; "add" refuses a
    // name it has.
    void claude() const {
        const std::string state = this->state("claude").string();
        program("claude", "state='" + state + R"SH('
case "$1 $2" in
"mcp get")
  if [ -f "$state" ]; then
    echo "kelvary:"; echo "  Scope: User config"; echo "  Type: stdio"
    echo "   Command:  $(cat "$state")  "; echo "  Args: mcp"; exit 0
  fi
  echo "No MCP server named kelvary found." >&2; exit 1;;
"mcp add")
  if [ -f "$state" ]; then echo "MCP server kelvary already exists in user config" >&2; exit 1; fi
  next=0; for a in "$@"; do if [ $next = 1 ]; then printf '%s' "$a" > "$state"; break; fi; [ "$a" = "--" ] && next=1; done
  echo "Added stdio MCP server kelvary"; exit 0;;
"mcp remove")
  if [ -f "$state" ]; then rm "$state"; echo "Removed MCP server kelvary"; exit 0; fi
  echo "No MCP server named kelvary found in user config" >&2; exit 1;;
esac
exit 2
)SH");
    }

    // Codex: "mcp get --json" answers JSON with transport.command.
    void codex() const {
        const std::string state = this->state("codex").string();
        program("codex", "state='" + state + R"SH('
case "$1 $2" in
"mcp get")
  if [ -f "$state" ]; then
    printf '{"name":"kelvary","enabled":true,"transport":{"type":"stdio","command":"%s","args":["mcp"]}}\n' "$(cat "$state")"
    exit 0
  fi
  echo "Error: No MCP server named 'kelvary' found." >&2; exit 1;;
"mcp add")
  next=0; for a in "$@"; do if [ $next = 1 ]; then printf '%s' "$a" > "$state"; break; fi; [ "$a" = "--" ] && next=1; done
  exit 0;;
"mcp remove")
  if [ -f "$state" ]; then rm "$state"; exit 0; fi
  echo "Error: No MCP server named 'kelvary' found." >&2; exit 1;;
esac
exit 2
)SH");
    }

    // Antigravity: its registration lives in its configuration file.
    void agy() const {
        const std::string config = antigravity_config().string();
        program("agy", "config='" + config + R"SH('
mkdir -p "$(dirname "$config")"
case "$1 $2" in
"mcp add")
  next=0; for a in "$@"; do if [ $next = 1 ]; then cmd=$a; break; fi; [ "$a" = "--" ] && next=1; done
  printf '{"mcpServers":{"kelvary":{"command":"%s","args":["mcp"]}}}' "$cmd" > "$config"; exit 0;;
"mcp remove")
  printf '{"mcpServers":{}}' > "$config"; exit 0;;
esac
exit 2
)SH");
    }

    // The runs recorded so far, one line each.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    void forget_calls() const { std::filesystem::remove(log()); }

    support::testing::TempDir tmp;

private:
    support::testing::ScopedEnv m_home;
    support::testing::ScopedEnv m_config;
    support::testing::ScopedEnv m_path;
};

}  // namespace app::testing
