#pragma once

// kelvary-serve as the end-to-end tests start it: a child process over a
// data folder and its one line on standard output with address and token.

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http/client.h"
#include "support/process/process.h"

namespace server::testkit {

namespace sp = support::process;

struct Started {
    sp::Child child;
    std::string url;
    std::string token;
    std::uint16_t port = 0;
};

// Reads the child's first stdout line; none when it ends first.
inline std::optional<std::string> first_line(sp::Child& child) {
    std::string got;
    for (;;) {
        pollfd p{child.out().get(), POLLIN, 0};
        if (::poll(&p, 1, 60'000) <= 0) return std::nullopt;
        char c;
        if (::read(child.out().get(), &c, 1) != 1) return std::nullopt;
        if (c == '\n') return got;
        got.push_back(c);
    }
}

// The command that starts kelvary-serve on `data`.
inline sp::Command serve_command(const std::filesystem::path& data, std::vector<std::string> more = {}) {
    sp::Command command{.program = KELVARY_SERVE_PATH, .args = {"--data", data.string()}};
    command.args.insert(command.args.end(), more.begin(), more.end());
    command.in = sp::Stdio::pipe;
    command.err = sp::Stdio::inherit;
    return command;
}

// Starts `command` (kelvary-serve, or a wrapper that ends by running it) and
// waits for its line.
inline Started start_serve(const sp::Command& command) {
    auto child = sp::Child::spawn(command);
    if (!child) throw std::runtime_error("spawn: " + child.error().message());
    const auto line = first_line(*child);
    if (!line) throw std::runtime_error("kelvary-serve printed nothing");
    const auto json = nlohmann::json::parse(*line);
    Started s{std::move(*child), json.at("url"), json.at("token")};
    EXPECT_EQ(json.size(), 2u);
    EXPECT_TRUE(s.url.starts_with("http://127.0.0.1:")) << s.url;
    s.port = static_cast<std::uint16_t>(std::stoi(s.url.substr(17)));
    return s;
}

inline Started start(const std::filesystem::path& data, std::vector<std::string> more = {}) {
    return start_serve(serve_command(data, std::move(more)));
}

inline int status_after(sp::Child& child) {
    using namespace std::chrono_literals;
    auto waited = child.wait(sp::Deadline::after(60s));
    if (!waited || waited->ending != sp::Ending::exited) return -1;
    return waited->status.signal ? 128 + waited->status.signal : waited->status.code;
}

}  // namespace server::testkit
