#pragma once

// A stand-in for Codex 0.177.3 on PATH (and in ~/.local/bin, where a login
// shell that resets PATH still finds it): "debug models" prints a model list
// in which "m1" is one of its "lite" models, and "exec" does what the real
// one did with our MCP server and a model that answered without a call: its
// MCP process lists the tools through the relay, then the run prints the
// event lines Codex printed against a stand-in model server (which refused
// its WebSocket), word for word apart from the answer. Every exec run is
// counted, with whether it had our server.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/testing/env.h"
#include "support/testing/files.h"

namespace server::testkit {

class CodexFake {
public:
    explicit CodexFake(const std::filesystem::path& dir, const std::string& answer)
        : m_dir(dir), m_path("PATH", (dir / "home" / ".local" / "bin").string() + ":/usr/bin:/bin"),
          m_home("HOME", (dir / "home").string()) {
        const auto bin = dir / "home" / ".local" / "bin";
        std::filesystem::create_directories(bin);
        const auto file = bin / "codex";
        support::testing::write_file(
            file,
            "#!/bin/sh\n"
            "case \"$1\" in debug) cat <<'END'\n"
            R"({"models":[{"slug":"gpt-5.5","display_name":"GPT-5.5","visibility":"list","supports_search_tool":true,)"
            R"("shell_type":"shell_command","supported_reasoning_levels":[{"effort":"low"},{"effort":"medium"}],)"
            R"("default_reasoning_level":"medium"},{"slug":"m1","display_name":"m1","visibility":"list",)"
            R"("supports_search_tool":true,"shell_type":"unified_exec","experimental_supported_tools":[],)"
            R"("supported_reasoning_levels":[{"effort":"low"}],"default_reasoning_level":"low"}]})"
            "\nEND\nexit 0;; esac\n"
            "cat > /dev/null\n"
            "if [ -n \"$KELVARY_MCP_RELAY\" ]; then\n"
            "  echo tools >> '" + (dir / "runs").string() + "'\n"
            "  curl -s \"$KELVARY_MCP_RELAY\" > /dev/null\n"
            "else\n"
            "  echo plain >> '" + (dir / "runs").string() + "'\n"
            "fi\n"
            "cat <<'END'\n"
            R"({"type":"thread.started","thread_id":"01a2b94a-86fb-7a63-9176-d1dcc1c688a8"})" "\n"
            R"({"type":"turn.started"})" "\n"
            R"j({"type":"error","message":"Reconnecting... 2/5 (unexpected status 404 Not Found: Unknown error, url: ws://127.0.0.1:34885/openai/v1/responses)"})j" "\n"
            R"j({"type":"item.completed","item":{"id":"item_0","type":"error","message":"Falling back from WebSockets to HTTPS transport. unexpected status 404 Not Found: Unknown error, url: ws://127.0.0.1:34885/openai/v1/responses"}})j" "\n"
            R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":")" + answer + R"("}})" "\n"
            R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_input_tokens":0,"output_tokens":5,"reasoning_output_tokens":0}})" "\n"
            "END\n");
        ::chmod(file.c_str(), 0755);
    }

    // "tools" or "plain" per exec run, one a line.
    std::string runs() const {
        const auto file = m_dir / "runs";
        return std::filesystem::exists(file) ? support::testing::read_file(file) : std::string();
    }

private:
    std::filesystem::path m_dir;
    support::testing::ScopedEnv m_path;
    support::testing::ScopedEnv m_home;
};

}  // namespace server::testkit
