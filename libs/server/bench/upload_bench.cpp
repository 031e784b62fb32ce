// Memory of the local API while it takes an upload: kelvary-serve (a fresh
// process for every size) receives POST /import of 64 MiB, 512 MiB and 2 GiB
// from a client that makes the bytes as it sends them. Reported: the
// server's peak resident memory before and after the upload and the
// difference, which must not grow with the upload's size. Then the speed of
// an upload of 1 GiB as a share of a bare socket reading the same bytes in
// the same run (goal: at least 0.25).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "server/bench/served.h"
#include "support/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace sp = support::process;
using namespace std::chrono_literals;

// The value itself starts with four dashes. upload() puts two more before it in each delimiter,
// and two after it in the closing one.
constexpr std::string_view boundary = "----kelvary-bench-7a1f";

using Serve = server_bench::Served;

// served() takes over the child, and its result carries the port, the token and the child that
// upload() and the benchmarks use. A failed spawn throws, as there is nothing to measure without a
// server.
Serve start(const fs::path& data) {
    sp::Command command{.program = KELVARY_SERVE_PATH, .args = {"--data", data.string()}};
    command.in = sp::Stdio::pipe;
    command.env = {{"KELVARY_LOG", "warn"}};
    auto child = sp::Child::spawn(command);
    if (!child) throw std::runtime_error("cannot start kelvary-serve");
    return server_bench::served(std::move(*child));
}

// VmHWM of the process, in bytes.
double peak_rss(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The label is six characters long; stod skips the blanks after it and stops at the unit. A
    // line giving 20480 kB yields 20971520 bytes, which the counters show as 20 MiB.
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) * 1024.0;
    return 0;
}

// One send may take only part of the bytes, so the view shrinks by what was taken until it is
// empty. MSG_NOSIGNAL turns a peer that has gone away into a false result, where SIGPIPE would by
// default end the benchmark.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

const std::string& pattern_block() {
    static const std::string block = [] {
        std::string b(1 << 20, '\0');
        // Bits 13 to 20 of the product become the byte: index 0 gives 0, index 1 gives 187. The
        // block is filled on the first call and reused after that.
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 2654435761u) >> 13);
        return b;
    }();
    return block;
}

// Repeats the 1 MiB block and cuts the last piece to what is left. 64 MiB is 64 whole blocks, so
// the client never holds the upload in memory.
bool send_pattern(int fd, std::uint64_t size) {
    const std::string& block = pattern_block();
    bool ok = true;
    for (std::uint64_t sent = 0; ok && sent < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - sent));
        ok = send_all(fd, std::string_view(block).substr(0, n));
        sent += n;
    }
    return ok;
}

// Sends the form with `size` bytes of file data; the answer's status.
int upload(const Serve& serve, std::uint64_t size) {
    const int fd = connect_to(serve.port);
    if (fd < 0) return -1;
    const std::string head = "--" + std::string(boundary) +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bench.mp3\"\r\n"
                             "Content-Type: audio/mpeg\r\n\r\n";
    const std::string tail = "\r\n--" + std::string(boundary) + "--\r\n";
    // Content-Length counts the form's part header, the data and the closing delimiter. The part
    // header is counted although it goes out in the same string as the HTTP headers.
    std::string request = "POST /v1/import HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + serve.token +
                          "\r\nContent-Type: multipart/form-data; boundary=" + std::string(boundary) +
                          "\r\nContent-Length: " + std::to_string(head.size() + size + tail.size()) +
                          "\r\nConnection: close\r\n\r\n" + head;
    bool ok = send_all(fd, request) && send_pattern(fd, size) && send_all(fd, tail);
    std::string answer;
    char buf[4096];
    // Reads until the server closes the connection, which the Connection: close header asks for;
    // on a connection kept open this loop would go on waiting.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (!ok || answer.size() < 12) return -1;
    // The status follows the nine characters of "HTTP/1.1 ", at positions 9 to 11, hence the
    // minimum length of 12 above.
    return std::stoi(answer.substr(9, 3));
}

void BM_UploadMemory(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0)) << 20;
    for (auto _ : state) {
        state.PauseTiming();
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/kelvary-upload-bench-XXXXXX";
        const fs::path root = ::mkdtemp(pattern);
        Serve serve = start(root / "data");
        const double before = peak_rss(serve.child.pid());
        state.ResumeTiming();

        const int status = upload(serve, size);

        state.PauseTiming();
        // Read before SIGTERM, since the process's entry in /proc goes away with it.
        const double after = peak_rss(serve.child.pid());
        ::kill(serve.child.pid(), SIGTERM);
        (void)serve.child.wait(sp::Deadline::after(60s));
        std::error_code ec;
        fs::remove_all(root, ec);
        if (status != 200) state.SkipWithError(("upload answered " + std::to_string(status)).c_str());
        state.counters["upload_mib"] = static_cast<double>(state.range(0));
        state.counters["peak_rss_before_mib"] = before / (1 << 20);
        state.counters["peak_rss_after_mib"] = after / (1 << 20);
        state.counters["growth_mib"] = (after - before) / (1 << 20);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}
// One iteration means one upload per size, so the counters can be plainly assigned. Real time is
// used because the server's work is not in this process's CPU time.
BENCHMARK(BM_UploadMemory)->Arg(64)->Arg(512)->Arg(2048)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Seconds a bare socket on 127.0.0.1 takes to read `size` bytes sent as the
// upload sends them.
double bare_seconds(std::uint64_t size) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, so bind picks a free one and getsockname writes it back for
    // connect_to.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("bare socket");
    const auto began = std::chrono::steady_clock::now();
    std::thread reader([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        std::string sink(1 << 20, '\0');
        while (::read(fd, sink.data(), sink.size()) > 0) {
        }
        ::close(fd);
    });
    const int fd = connect_to(ntohs(addr.sin_port));
    // The shutdown after the data ends the reader's loop, whose read then returns 0. Without it
    // join would wait forever, as fd is still open.
    send_pattern(fd, size);
    ::shutdown(fd, SHUT_WR);
    // Joining before the clock is read makes the time cover the reading of the bytes, not just
    // handing them to the kernel.
    reader.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ::close(fd);
    ::close(listener);
    return seconds;
}

void BM_UploadSpeed(benchmark::State& state) {
    const std::uint64_t size = std::uint64_t{1} << 30;
    for (auto _ : state) {
        state.PauseTiming();
        char pattern[] = "/tmp/kelvary-upload-bench-XXXXXX";
        const fs::path root = ::mkdtemp(pattern);
        Serve serve = start(root / "data");
        const double bare = bare_seconds(size);
        state.ResumeTiming();

        const auto began = std::chrono::steady_clock::now();
        const int status = upload(serve, size);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

        state.PauseTiming();
        ::kill(serve.child.pid(), SIGTERM);
        (void)serve.child.wait(sp::Deadline::after(60s));
        std::error_code ec;
        fs::remove_all(root, ec);
        if (status != 200) state.SkipWithError(("upload answered " + std::to_string(status)).c_str());
        state.counters["bare_mib_s"] = static_cast<double>(size >> 20) / bare;
        state.counters["upload_mib_s"] = static_cast<double>(size >> 20) / took;
        // Both runs move the same size, so the ratio of speeds is the inverse ratio of times: 0.5
        // s bare and 2 s for the upload give 0.25.
        state.counters["ratio_to_bare"] = bare / took;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}
BENCHMARK(BM_UploadSpeed)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
