#pragma once

// The program entry: parses the command line, runs the chosen command and
// turns its outcome into output and an exit status.
//
//   success                         reply (if any) on stdout     0
//   user-facing failure             {"error": …} on stdout        1
//                                   ("error" event for record)
//   any other failure               "Error: …" on stderr          1
//   argument error                  "Error: …" + usage on stderr  64
//   help                            help text on stdout           0

namespace helper {

int run_entry(int argc, char** argv);

}  // namespace helper
