#pragma once

// Runs the built kelvary-helper as a child process and collects what it
// wrote and how it ended.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace helper::testing {

struct Outcome {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = -1;  // exit status, or -1 when killed by a signal
};

struct RunOptions {
    std::map<std::string, std::string> env;  // set on top of the test's environment
    std::filesystem::path cwd;               // empty: the test's working directory
    std::string input;                       // written to standard input, then closed
};

Outcome run_helper(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs one helper per argument list, all at once, and returns the outcomes in
// the order of the lists.
std::vector<Outcome> run_helpers(const std::vector<std::vector<std::string>>& arg_lists,
                                 const RunOptions& options = {});

// A fresh folder removed again at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace helper::testing
