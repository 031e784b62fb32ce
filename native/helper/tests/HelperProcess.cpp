/*
 * Starts a program with posix_spawn, feeds it the given input, gathers both output streams until
 * they close, and then reaps it for its status. Three pipes connect parent and child, and the
 * order in which their ends are closed decides when each side sees end of file. run_helpers puts
 * one such run on a thread of its own per argument list.
 */
#include "tests/HelperProcess.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace helper::testing {

namespace {

// Both ends are close-on-exec, so helpers started at the same time by run_helpers do not inherit
// each other's pipes; a stray write end would hold back end of file. The dup2 copies made for the
// child lose that flag and stay open. Nothing closes the ends automatically; run_helper does it.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read = fds[0];
        write = fds[1];
    }
};

}  // namespace

Outcome run_helper(const std::vector<std::string>& args, const RunOptions& options) {
    Pipe in, out, err;

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        // Drops inherited variables that options.env sets, so each such name appears once, with
        // the new value.
        if (!options.env.contains(name)) env_strings.push_back(entry);
    }
    for (const auto& [name, value] : options.env) env_strings.push_back(name + "=" + value);

    std::vector<std::string> argv_strings{options.program.empty() ? KELVARY_HELPER_PATH : options.program.string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    // These arrays point into the strings above, which must not change or go away before
    // posix_spawn has returned.
    std::vector<char*> argv, envp;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The child holds its own copies now. The parent has to close its write ends of the output
    // pipes, or the reads below would never reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in.read);
    ::close(out.write);
    ::close(err.write);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");

    // A vanished child must not kill the test with SIGPIPE.
    static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;
    std::string_view pending = options.input;
    while (!pending.empty()) {
        const ssize_t n = ::write(in.write, pending.data(), pending.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A write may accept only part of the input, so the loop continues with the rest.
        pending.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in.write);

    Outcome outcome;
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open_count = 2;
    // Both streams are drained together, so a child that fills one pipe is not stuck while the
    // parent waits on the other.
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed stream has fd -1, which poll skips. A hang-up sets revents even without
            // data, and the read then returns 0 and closes the stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }

    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return outcome;
}

std::vector<Outcome> run_helpers(const std::vector<std::vector<std::string>>& arg_lists, const RunOptions& options) {
    std::vector<std::future<Outcome>> running;
    for (const auto& args : arg_lists) {
        // The references stay valid because every future is finished before this function returns.
        // An exception thrown in run_helper comes out of get().
        running.push_back(std::async(std::launch::async, [&args, &options] { return run_helper(args, options); }));
    }
    std::vector<Outcome> outcomes;
    for (auto& r : running) outcomes.push_back(r.get());
    return outcomes;
}

}  // namespace helper::testing
