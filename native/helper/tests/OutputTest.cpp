/*
 * Checks the exact bytes of the helper's replies. capture_stdout points standard output at a pipe
 * while a send function runs, then restores it and reads the pipe; the last test gives write_all a
 * pipe of its own with no reader.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include "Support/Output.h"
#include <nlohmann/json.hpp>

#include "domain/json/node.h"

namespace helper {
namespace {

// Runs `body` with standard output sent to a pipe and returns what it wrote.
template <class F>
std::string capture_stdout(F body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The saved descriptor is put back before reading. That closes the last write end, without
    // which the read loop would never see the end. Since nothing reads while the body runs, its
    // output must fit in the pipe's buffer.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    body();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return out;
}

// Keys go in as zeta, alpha, mid, quote and come out sorted, with one newline closing the line.
TEST(Output, SendsCompactJsonWithSortedKeysUnescapedSlashesAndChineseText) {
    domain::json::Value value = domain::json::Value::object();
    value["zeta"] = 1;
    value["alpha"] = "/Users/王/会议.wav";
    value["mid"] = domain::json::Value::array({true, nullptr, 2.5, -3});
    value["quote"] = "a\"b\\c\n";
    EXPECT_EQ(capture_stdout([&] { output::send(value); }),
              "{\"alpha\":\"/Users/王/会议.wav\",\"mid\":[true,null,2.5,-3],\"quote\":\"a\\\"b\\\\c\\n\",\"zeta\":1}\n");
}

// JSON has no form for NaN. One such number, even nested in an array, holds back the whole value,
// including the valid key and the newline.
TEST(Output, AValueWithANonFiniteNumberIsNotSentAtAll) {
    domain::json::Value value = domain::json::Value::object();
    value["ok"] = 1;
    value["bad"] = domain::json::Value::array({std::numeric_limits<double>::quiet_NaN()});
    EXPECT_EQ(capture_stdout([&] { output::send(value); }), "");
}

TEST(Output, FailureReplyIsTheSingleErrorKey) {
    EXPECT_EQ(capture_stdout([] { output::send_failure("保存文件失败：No space left on device"); }),
              "{\"error\":\"保存文件失败：No space left on device\"}\n");
}

TEST(Output, AClosedReaderDropsTheLineWithoutFailing) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // By default SIGPIPE would end the test process. Ignored, it lets the write fail with an
    // error, which write_all reports as false.
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(output::write_all(fds[1], "lost\n"));
    ::close(fds[1]);
}

}  // namespace
}  // namespace helper
