#pragma once

// A file that only this account can read, for what a coding agent must be
// given but no other local account may see (the address and key of our MCP
// relay): mode 0600, in a fresh folder of mode 0700 inside the agents'
// scratch folder. A command line may name it; other accounts can read the
// name but neither the folder nor the file. Dropping it removes the folder;
// folders left behind by a process that was killed are removed when the next
// one is made.
//
//   auto config = PrivateFile::create("mcp.json", text);
//   args.push_back(config->path().string());   // keep `config` until the agent is gone

#include <filesystem>
#include <string_view>

#include "llm/error.h"

namespace llm::cli {

class PrivateFile {
  public:
    // `name` is a plain file name. Fails with `tool_failed` when the folder
    // or the file cannot be made or written (nothing is left behind then).
    static Result<PrivateFile> create(std::string_view name, std::string_view contents,
                                      std::string_view tool);

    PrivateFile(PrivateFile&& other) noexcept;
    PrivateFile& operator=(PrivateFile&& other) noexcept;
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;
    ~PrivateFile();

    const std::filesystem::path& path() const { return m_path; }

  private:
    PrivateFile(std::filesystem::path folder, std::filesystem::path path)
        : m_folder(std::move(folder)), m_path(std::move(path)) {}
    void remove();

    std::filesystem::path m_folder;
    std::filesystem::path m_path;
};

}  // namespace llm::cli
