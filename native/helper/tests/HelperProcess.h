#pragma once

// Runs the built kelvary-helper as a child process and collects what it
// wrote and how it ended.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/testing/files.h"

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
    std::filesystem::path program;           // empty: the built helper
};

Outcome run_helper(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs one helper per argument list, all at once, and returns the outcomes in
// the order of the lists.
std::vector<Outcome> run_helpers(const std::vector<std::vector<std::string>>& arg_lists,
                                 const RunOptions& options = {});

using ::support::testing::read_file;
using ::support::testing::TempDir;
using ::support::testing::write_file;

}  // namespace helper::testing
