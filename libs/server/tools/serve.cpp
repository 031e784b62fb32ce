// kelvary-serve --data DIR [--port N] [--token T] [--header-timeout S] [--idle-timeout S]
//   kelvary-serve mcp   the MCP server over standard input and output, as `kelvary mcp`
//
// The local API without any window, for tests and scripts: opens the data
// folder as the application does (with the job queue and its runner), serves on 127.0.0.1, prints one line
// {"url":"http://127.0.0.1:PORT","token":"…"} on standard output once it
// answers, and stops gracefully on SIGTERM or SIGINT or when standard input
// closes. Logs go to standard error. Exit status: 0 after a stop or
// --help, 1 when the data folder or the server cannot be opened, 2 for a
// wrong command line.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/core/runtime.h"
#include "app/jobs/queue.h"
#include "domain/json/writer.h"
#include "server/mcp/server.h"
#include "server/server.h"

namespace {

struct Arguments {
    std::filesystem::path data;
    std::uint16_t port = 0;
    std::optional<std::string> token;
    std::chrono::milliseconds header_timeout{60'000};
    std::chrono::milliseconds idle_timeout{60'000};
};

constexpr std::string_view usage_text =
    "usage: kelvary-serve --data DIR [--port N] [--token T] [--header-timeout S] [--idle-timeout S]\n"
    "  --data DIR          the data folder, made when missing\n"
    "  --port N            the port on 127.0.0.1 (default: a free one)\n"
    "  --token T           the access token (default: a random one)\n"
    "  --header-timeout S  seconds a client has to send a whole request head (default 60)\n"
    "  --idle-timeout S    seconds a kept-alive connection may wait for its next request (default 60)\n"
    "  --help              this text\n";

int usage(std::string_view why) {
    std::fprintf(stderr, "kelvary-serve: %.*s\n%.*s", static_cast<int>(why.size()), why.data(),
                 static_cast<int>(usage_text.size()), usage_text.data());
    return 2;
}

// Whole seconds, 1 to a day.
std::optional<std::chrono::milliseconds> seconds(std::string_view value) {
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc{} || end != value.data() + value.size() || n == 0 || n > 86'400) return std::nullopt;
    return std::chrono::seconds(n);
}

std::optional<Arguments> parse(int argc, char** argv, std::string& why) {
    Arguments args;
    bool has_data = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--help") {
            why = "--help";
            return std::nullopt;
        }
        if (name != "--data" && name != "--port" && name != "--token" && name != "--header-timeout" &&
            name != "--idle-timeout") {
            why = "unknown argument " + std::string(name);
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            why = "missing value for " + std::string(name);
            return std::nullopt;
        }
        const std::string_view value = argv[++i];
        if (name == "--data") {
            args.data = std::string(value);
            has_data = !value.empty();
        } else if (name == "--port") {
            unsigned port = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (ec != std::errc{} || end != value.data() + value.size() || port > 65535) {
                why = "bad port " + std::string(value);
                return std::nullopt;
            }
            args.port = static_cast<std::uint16_t>(port);
        } else if (name == "--token") {
            args.token = std::string(value);
        } else {
            const auto limit = seconds(value);
            if (!limit) {
                why = "bad seconds " + std::string(value) + " for " + std::string(name);
                return std::nullopt;
            }
            (name == "--header-timeout" ? args.header_timeout : args.idle_timeout) = *limit;
        }
    }
    if (!has_data) {
        why = "--data is required";
        return std::nullopt;
    }
    return args;
}

void log_to_stderr() {
    auto logger = spdlog::stderr_logger_mt("kelvary-serve");
    const char* level = std::getenv("KELVARY_LOG");
    logger->set_level(level ? spdlog::level::from_str(level) : spdlog::level::info);
    spdlog::set_default_logger(logger);
}

// Blocks until SIGTERM or SIGINT comes or standard input is closed.
void wait_for_the_end(int signal_fd) {
    pollfd watched[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        if (::poll(watched, 2, -1) < 0) continue;
        if (watched[0].revents & POLLIN) return;
        if (watched[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            char sink[4096];
            const ssize_t n = ::read(STDIN_FILENO, sink, sizeof sink);
            if (n <= 0) return;  // closed
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // As the desktop program: the MCP server a coding agent starts for the
    // relay of a question or suggestion run.
    if (argc > 1 && std::string_view(argv[1]) == "mcp") return server::mcp::mcp_main("com.kelvary.desktop");
    std::string why;
    const auto args = parse(argc, argv, why);
    if (!args && why == "--help") {
        std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
        return 0;
    }
    if (!args) return usage(why);

    // The signals are read from a descriptor; every thread started later
    // inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
    log_to_stderr();

    auto runtime = app::core::Runtime::start();
    auto opened = app::App::open(args->data, {.runtime = runtime, .jobs = &app::jobs::load_queue});
    if (!opened) {
        std::fprintf(stderr, "kelvary-serve: %s\n", opened.error().display().c_str());
        runtime->stop();
        return 1;
    }
    auto server = server::Server::start(*opened, {.port = args->port,
                                                   .token = args->token,
                                                   .header_timeout = args->header_timeout,
                                                   .idle_timeout = args->idle_timeout});
    if (!server) {
        std::fprintf(stderr, "kelvary-serve: %s\n", server.error().display().c_str());
        opened->reset();
        runtime->stop();
        return 1;
    }

    domain::json::Writer line;
    line.begin_object();
    line.key("url");
    line.string((*server)->url());
    line.key("token");
    line.string((*server)->token());
    line.end_object();
    std::printf("%s\n", line.take().c_str());
    std::fflush(stdout);

    wait_for_the_end(signal_fd);
    (*server)->stop();
    server->reset();
    opened->reset();
    runtime->stop();
    return 0;
}
