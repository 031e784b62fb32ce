// The local API against a minimal Beast server that answers the same bytes,
// over sequential keep-alive requests in one run: GET /v1/app and GET
// /v1/meetings with 1,000 meetings. The figure to watch is the counter
// "ratio" (goal: at most 1.3). Then a fast request while 10 slow ones wait
// on the helper, against the same request on an idle server (goal: at most
// 2). Both sides are measured in turns, so load on the machine hits both.
//
// Last, one meeting read again and again while 200 clients list and search,
// against the same read on the idle server: the 99th percentile from
// sending the request to its last byte (goal: at most 2x). That server is
// kelvary-serve in a process of its own, on half of the processors this
// benchmark may use (the clients keep the other half). With fewer than four
// processors they all share them, and the read is timed from sending it
// until its answer arrives by the kernel's stamp: the server's own time,
// without this process waiting for a processor (the output says which).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "app/app.h"
#include "app/core/runtime.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/store/transcripts.h"
#include "server/bench/served.h"
#include "server/forms/error_body.h"
#include "server/forms/jobs.h"
#include "server/forms/meetings.h"
#include "server/server.h"
#include "support/process/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int meeting_count = 1000;

// ---- a keep-alive client over a raw socket ---------------------------------------

class Client {
public:
    explicit Client(std::uint16_t port) : m_fd(server_bench::connect_to(port)) {}
    ~Client() { ::close(m_fd); }

    // From now on the kernel stamps each arrival on this socket, so that
    // last_answer_us() can tell how long the server took without the time
    // this client then waits for a processor.
    void stamp_arrivals() {
        int one = 1;
        if (::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0) std::abort();
        m_stamped = true;
    }

    void send_only(const std::string& request) {
        m_sent_ns = realtime_ns();
        if (::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            std::abort();
    }

    // Microseconds from sending the last request to the arrival of the last
    // piece of its answer, by the kernel's stamp (stamp_arrivals).
    double last_answer_us() const { return static_cast<double>(m_arrived_ns - m_sent_ns) / 1e3; }

    // Sends the request and returns the whole answer as sent.
    std::string exchange(const std::string& request) {
        send_only(request);
        std::string out = std::move(m_rest);
        m_rest.clear();
        std::size_t head_end;
        while ((head_end = out.find("\r\n\r\n")) == std::string::npos) fill(out);
        const auto at = out.find("content-length: ");
        if (at == std::string::npos || at > head_end) std::abort();
        const std::size_t total = head_end + 4 + std::stoul(out.substr(at + 16));
        while (out.size() < total) fill(out);
        m_rest = out.substr(total);
        out.resize(total);
        return out;
    }

private:
    static std::int64_t realtime_ns() {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    }
    void fill(std::string& out) {
        char buf[65536];
        if (!m_stamped) {
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) std::abort();
            out.append(buf, static_cast<std::size_t>(n));
            return;
        }
        iovec io{buf, sizeof buf};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(m_fd, &message, 0);
        if (n <= 0) std::abort();
        out.append(buf, static_cast<std::size_t>(n));
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec at{};
            std::memcpy(&at, CMSG_DATA(c), sizeof at);
            m_arrived_ns = std::int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec;
        }
    }
    int m_fd = -1;
    std::string m_rest;
    bool m_stamped = false;
    std::int64_t m_sent_ns = 0;
    std::int64_t m_arrived_ns = 0;
};

std::string request(const std::string& path, const std::string& token) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

// ---- the minimal Beast server ----------------------------------------------------------

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

class Baseline {
public:
    using Answer = std::function<std::string(std::string_view target)>;

    // Answers every request with what `answer` makes of its target.
    explicit Baseline(Answer answer) : m_answer(std::move(answer)) {
        asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
        m_acceptor.open(endpoint.protocol());
        m_acceptor.bind(endpoint);
        m_acceptor.listen();
        asio::co_spawn(m_io, accept(), asio::detached);
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~Baseline() {
        m_io.stop();
        m_thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto socket = co_await m_acceptor.async_accept(asio::use_awaitable);
            socket.set_option(asio::ip::tcp::no_delay(true));
            asio::co_spawn(m_io, serve(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        boost::beast::flat_buffer buffer;
        for (;;) {
            bhttp::request<bhttp::string_body> req;
            auto [ec, n] = co_await bhttp::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            const std::string answer = m_answer(req.target());
            auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
        }
    }

    Answer m_answer;
    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor{m_io};
    std::thread m_thread;
};

// ---- the app with its archive ----------------------------------------------------------

struct Fixture {
    fs::path folder;
    std::shared_ptr<app::core::Runtime> runtime;
    std::shared_ptr<app::App> app;
    std::unique_ptr<server::Server> server;
    std::unique_ptr<server::Server> loaded;  // a second server, kept busy with slow requests
    fs::path pids;  // the slow helper runs, one process id a line

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "kelvary-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        pids = folder / "pids";
        const fs::path helper = folder / "kelvary-helper";
        std::ofstream(helper) << "#!/bin/sh\necho $$ >> '" << pids.string() << "'\nexec sleep 600\n";
        ::chmod(helper.c_str(), 0755);
        ::setenv("KELVARY_HELPER", helper.c_str(), 1);

        runtime = app::core::Runtime::start();
        auto opened = app::App::open(folder / "data", {.runtime = runtime});
        if (!opened) std::abort();
        app = *opened;
        seed(*app);
        auto started = server::Server::start(app, {});
        auto second = server::Server::start(app, {});
        if (!started || !second) std::abort();
        server = std::move(*started);
        loaded = std::move(*second);
    }
    ~Fixture() {
        // The slow helper runs end; their requests are answered and the
        // servers stop.
        std::ifstream list(pids);
        for (pid_t pid; list >> pid;) ::kill(pid, SIGKILL);
        loaded->stop();
        server->stop();
        server.reset();
        app.reset();
        runtime->stop();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    static void seed(app::App& app) {
        auto ok = app.db().transaction([](app::store::Tx& tx) -> app::Result<void> {
            domain::meeting::Transcript speakers;
            speakers.speakers = {{0, "张三", true}, {1, "说话人 2", false}};
            char id[40];
            for (int m = 0; m < meeting_count; ++m) {
                std::snprintf(id, sizeof id, "0190%04x-0000-7000-8000-%012x", m, m);
                app::store::meetings::NewMeeting meeting;
                meeting.id = id;
                meeting.title = "产品周会 第" + std::to_string(m) + "次";
                meeting.started_at = std::int64_t{1'700'000'000'000} + std::int64_t{m} * 60'000;
                meeting.duration_ms = 3'600'000;
                meeting.status = domain::meeting::MeetingStatus::ready;
                APP_TRY(app::store::meetings::insert(tx, meeting));
                APP_TRY(app::store::transcripts::write_segments(tx, id, speakers));
            }
            return {};
        });
        if (!ok) std::abort();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// ---- processors -----------------------------------------------------------------------

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
}

// Pins `thread` (0: the calling one) to `cpus`.
void pin_to(const std::vector<int>& cpus, pid_t thread = 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    ::sched_setaffinity(thread, sizeof set, &set);
}

// While it lives, every thread of this process runs on the processor the
// creating thread is on; then they go back to the processors it had. A
// thread started meanwhile inherits the one processor.
//
// Timing a server against another from one client thread, each server's
// thread may sit on the client's processor or on another, and keeps to
// where it first ran: the client wakes two threads in turns, and the
// scheduler then leaves each where it was. On a virtual machine a wake-up
// across processors costs tens of microseconds each way, so which server
// happened to land beside the client decided the ratio (1.0x or 2-5x from
// run to run with the same code); on one processor both answer alike.
class OnOneProcessor {
public:
    OnOneProcessor() : m_cpus(allowed_cpus()) { pin_all({::sched_getcpu()}); }
    ~OnOneProcessor() { pin_all(m_cpus); }
    OnOneProcessor(const OnOneProcessor&) = delete;
    OnOneProcessor& operator=(const OnOneProcessor&) = delete;

private:
    static void pin_all(const std::vector<int>& cpus) {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/self/task", ec))
            pin_to(cpus, static_cast<pid_t>(std::stoi(task.path().filename().string())));
    }
    std::vector<int> m_cpus;
};

// Median microseconds of one exchange on each client, the two taking
// turns so that load on the machine falls on both alike; the median keeps
// a scheduling hiccup of the machine from standing for the server.
std::pair<double, double> in_turns(benchmark::State& state, Client& a, const std::string& a_req, Client& b,
                                   const std::string& b_req) {
    std::vector<double> a_us, b_us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(a.exchange(a_req));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(b.exchange(b_req));
        const auto t2 = Clock::now();
        a_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        b_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    const auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    return {median(a_us), median(b_us)};
}

// Requests to ours and to the baseline in turns; counters in microseconds.
// The baseline makes the body with the same calls ours makes (the app's
// read and the same JSON writer) and sends it under the same head, so the
// difference is the server: parsing, layers, routing, the pool, writing.
// Client and servers share one processor, so that where the scheduler put
// each server's thread does not stand for the server (OnOneProcessor).
void compare(benchmark::State& state, const std::string& path, std::function<std::string()> body) {
    Fixture& f = fixture();
    const OnOneProcessor one_processor;
    const std::string req = request(path, f.server->token());
    Client ours(f.server->port());
    const std::string answer = ours.exchange(req);
    const std::string head_start = answer.substr(0, answer.find("content-length: "));
    Baseline baseline([&](std::string_view) {
        std::string b = body();
        return head_start + "content-length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
    });
    Client theirs(baseline.port());
    if (theirs.exchange(req) != answer) std::abort();
    const auto [ours_us, theirs_us] = in_turns(state, ours, req, theirs, req);
    state.counters["kelvary_us"] = ours_us;
    state.counters["beast_us"] = theirs_us;
    state.counters["ratio"] = ours_us / theirs_us;
    state.counters["bytes"] = static_cast<double>(answer.size());
}

void BM_AppInfo(benchmark::State& state) {
    compare(state, "/v1/app", [] { return server::forms::write_body(fixture().app->info()); });
}
void BM_Meetings1000(benchmark::State& state) {
    compare(state, "/v1/meetings", [] {
        auto list = fixture().app->db().read(
            [](app::store::Connection& c) { return app::store::meetings::list(c, app::store::meetings::ListFilter{}); });
        if (!list) std::abort();
        return server::forms::write_body(*list);
    });
}

// Ten requests that wait on the helper, sent once to the second server and
// left in flight.
void keep_busy(Fixture& f) {
    static std::vector<std::unique_ptr<Client>> slow;
    if (!slow.empty()) return;
    const std::string body = R"({"kind":"microphone"})";
    const std::string r = "POST /v1/permissions/request HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          f.loaded->token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    for (int i = 0; i < 10; ++i) {
        slow.push_back(std::make_unique<Client>(f.loaded->port()));
        slow.back()->send_only(r);
    }
    // Until all ten helper runs have started.
    for (;;) {
        std::ifstream list(f.pids);
        int lines = 0;
        for (std::string line; std::getline(list, line);) ++lines;
        if (lines >= 10) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The same request to the idle server and to the busy one, in turns.
void while_busy(benchmark::State& state, const std::string& path) {
    Fixture& f = fixture();
    keep_busy(f);
    Client idle(f.server->port());
    Client busy(f.loaded->port());
    const std::string idle_req = request(path, f.server->token());
    const std::string busy_req = request(path, f.loaded->token());
    idle.exchange(idle_req);
    busy.exchange(busy_req);
    const auto [idle_us, busy_us] = in_turns(state, idle, idle_req, busy, busy_req);
    state.counters["idle_us"] = idle_us;
    state.counters["busy_us"] = busy_us;
    state.counters["ratio"] = busy_us / idle_us;
}

// GET /v1/app runs on the connection's thread; GET /v1/folders on the pool,
// beside the ten blocked helper runs.
void BM_AppInfoWhileTenWait(benchmark::State& state) { while_busy(state, "/v1/app"); }
void BM_FoldersWhileTenWait(benchmark::State& state) { while_busy(state, "/v1/folders"); }

// ---- a single read while 200 clients list and search ------------------------------

// The server runs as the program runs, a process of its own (kelvary-serve
// on a copy of the seeded archive), so that the 200 clients of this process
// do not share its threads' scheduling with it. With four processors or more
// the server gets half of them and the clients the other half, as a user's
// other programs would not run on the server's threads either. The single
// read is timed from sending the request to its last byte, on a thread of
// its own, which with four processors or more also has a processor of its
// own: in the idle rounds nothing shares one with it, and the load's thread
// must not either, or its wake-ups would stand for the server's. The 200
// load clients are driven by one event loop, so that what they cost is
// their requests, not 200 threads waking up.

using server_bench::Served;

// Starts kelvary-serve on `data`; `server_cpus` (when not empty) are the
// processors it may use, the rest of ours stay with this process.
Served serve(const fs::path& data, const std::vector<int>& server_cpus, const std::vector<int>& client_cpus) {
    namespace sp = support::process;
    sp::Command command{.program = KELVARY_SERVE_PATH, .args = {"--data", data.string()}};
    command.in = sp::Stdio::pipe;
    command.env = {{"KELVARY_LOG", "warn"}, {"KELVARY_HELPER", std::nullopt}};
    // The child inherits the calling thread's processors.
    if (!server_cpus.empty()) pin_to(server_cpus);
    auto child = sp::Child::spawn(command);
    if (!client_cpus.empty()) pin_to(client_cpus);
    if (!child) std::abort();
    return server_bench::served(std::move(*child));
}

// Threads alive in the process.
int threads_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return 0;
}

// Processor seconds the process has used.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Microseconds of `count` reads of one meeting, sorted: until this thread
// has the whole answer, or (a client that stamps arrivals) until the kernel
// has it.
std::vector<double> timed_reads(Client& client, const std::string& req, int count, bool by_arrival = false) {
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        const std::string got = client.exchange(req);
        us.push_back(by_arrival ? client.last_answer_us()
                                : std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!got.starts_with("HTTP/1.1 200")) std::abort();
    }
    std::sort(us.begin(), us.end());
    return us;
}

double percentile(const std::vector<double>& sorted, int p) {
    return sorted[std::min(sorted.size() - 1, sorted.size() * static_cast<std::size_t>(p) / 100)];
}

// 200 keep-alive clients on one event loop, each listing the meetings and
// searching in turns until `stop`; counts the answers and the refusals.
class Load {
public:
    // `cpus` (when not empty): the processors the clients' thread may use.
    // Without them it shares the timed reads' processors and runs nicer, so
    // that it does not keep them from the processor while they wait.
    Load(std::uint16_t port, std::string list_req, std::string search_req, std::vector<int> cpus)
        : m_port(port), m_list(std::move(list_req)), m_search(std::move(search_req)) {
        for (int c = 0; c < 200; ++c) asio::co_spawn(m_io, client(c), asio::detached);
        m_thread = std::thread([this, cpus = std::move(cpus)] {
            if (!cpus.empty()) pin_to(cpus);
            else (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
            m_io.run();
        });
    }
    ~Load() {
        m_stop = true;
        m_thread.join();
    }
    long answered() const { return m_answered; }
    long refused() const { return m_refused; }
    int connected() const { return m_connected; }

private:
    asio::awaitable<void> client(int c) {
        asio::ip::tcp::socket socket(m_io);
        co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), m_port}, asio::use_awaitable);
        socket.set_option(asio::ip::tcp::no_delay(true));
        ++m_connected;
        boost::beast::flat_buffer buffer;
        for (int i = c; !m_stop; ++i) {
            const std::string& req = i % 2 ? m_search : m_list;
            auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
            bhttp::response_parser<bhttp::string_body> parser;
            parser.body_limit(boost::none);
            auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            ++(parser.get().result_int() == 200 ? m_answered : m_refused);
        }
    }

    std::uint16_t m_port;
    std::string m_list, m_search;
    asio::io_context m_io{1};
    std::atomic<bool> m_stop = false;
    std::atomic<long> m_answered = 0, m_refused = 0;
    std::atomic<int> m_connected = 0;
    std::thread m_thread;
};

// The single read's p99 with 200 clients listing and searching against the
// same read on the idle server. Goal: at most 2x.
void BM_MeetingReadWhile200ListAndSearch(benchmark::State& state) {
    Fixture& f = fixture();
    // The same archive in a folder of the child's own, closed here before
    // the child opens it.
    const fs::path data = f.folder / "served";
    if (!fs::exists(data)) {
        auto opened = app::App::open(data, {.runtime = f.runtime});
        if (!opened) std::abort();
        Fixture::seed(**opened);
    }
    const std::vector<int> cpus = allowed_cpus();
    std::vector<int> server_cpus, client_cpus;
    if (cpus.size() >= 4) {
        server_cpus.assign(cpus.begin(), cpus.begin() + static_cast<std::ptrdiff_t>(cpus.size() / 2));
        client_cpus.assign(cpus.begin() + static_cast<std::ptrdiff_t>(cpus.size() / 2), cpus.end());
    }
    Served served = serve(data, server_cpus, client_cpus);
    // The timed reads get a processor of their own, away from the load's
    // thread, as they have in the idle rounds.
    std::vector<int> load_cpus;
    if (client_cpus.size() >= 2) {
        load_cpus.assign(client_cpus.begin() + 1, client_cpus.end());
        pin_to({client_cpus.front()});
    }

    char id[40];
    std::snprintf(id, sizeof id, "0190%04x-0000-7000-8000-%012x", 7, 7);
    const std::string read_req = request("/v1/meetings/" + std::string(id), served.token);
    const std::string list_req = request("/v1/meetings", served.token);
    const std::string search_req = request("/v1/search?q=%E5%91%A8%E4%BC%9A", served.token);  // 周会
    // Idle and loaded reads in turns, so that whatever else the machine
    // does falls on both alike; the load is started afresh each round.
    constexpr int rounds = 5;
    constexpr int reads = 1000;
    // With fewer than four processors the timed reads, the load and the
    // server share them: a read's time to its last byte in this thread is
    // then mostly this thread waiting behind the 200 clients for a
    // processor. The server's own time is what the kernel's arrival stamp
    // tells: from sending the request until its answer is in the socket.
    const bool by_arrival = server_cpus.empty();
    std::printf("single read beside 200 clients, %zu processors: %s\n", cpus.size(),
                by_arrival ? "the server's answer time (sent until the answer arrived, by the kernel's stamp), "
                             "server and clients sharing the processors"
                           : "time to the last byte read, server and clients on processors of their own");
    for (auto _ : state) {
        Client single(served.port);
        if (by_arrival) single.stamp_arrivals();
        for (int i = 0; i < 50; ++i) single.exchange(read_req);  // warm
        std::vector<double> idle, loaded;
        long during = 0, refused = 0;
        double seconds = 0, server_cpu = 0, client_cpu = 0;
        int threads = 0;
        for (int round = 0; round < rounds; ++round) {
            const std::vector<double> quiet = timed_reads(single, read_req, reads, by_arrival);
            idle.insert(idle.end(), quiet.begin(), quiet.end());
            Load load(served.port, list_req, search_req, load_cpus);
            while (load.connected() < 200 || load.answered() < 400)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // every client under way
            const long before = load.answered();
            const long refused_before = load.refused();
            const double cpu0 = cpu_seconds(served.child.pid()), own0 = cpu_seconds(::getpid());
            const auto t0 = Clock::now();
            const std::vector<double> busy = timed_reads(single, read_req, reads, by_arrival);
            seconds += std::chrono::duration<double>(Clock::now() - t0).count();
            server_cpu += cpu_seconds(served.child.pid()) - cpu0;
            client_cpu += cpu_seconds(::getpid()) - own0;
            loaded.insert(loaded.end(), busy.begin(), busy.end());
            during += load.answered() - before;
            refused += load.refused() - refused_before;
            threads = std::max(threads, threads_of(served.child.pid()));
        }
        std::sort(idle.begin(), idle.end());
        std::sort(loaded.begin(), loaded.end());
        state.counters["idle_p50_us"] = percentile(idle, 50);
        state.counters["idle_p99_us"] = percentile(idle, 99);
        state.counters["loaded_p50_us"] = percentile(loaded, 50);
        state.counters["loaded_p99_us"] = percentile(loaded, 99);
        state.counters["ratio"] = percentile(loaded, 99) / percentile(idle, 99);
        state.counters["others_per_s"] = static_cast<double>(during) / seconds;
        state.counters["refused"] = static_cast<double>(refused);
        state.counters["server_threads"] = threads;
        state.counters["server_cores"] = server_cpu / seconds;
        state.counters["client_cores"] = client_cpu / seconds;
        state.counters["server_cpus"] = static_cast<double>(server_cpus.empty() ? cpus.size() : server_cpus.size());
        state.counters["by_arrival"] = by_arrival ? 1 : 0;
    }
    (void)served.child.kill_and_reap();
    if (!client_cpus.empty()) pin_to(cpus);
}

}  // namespace

BENCHMARK(BM_MeetingReadWhile200ListAndSearch)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppInfo)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Meetings1000)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_AppInfoWhileTenWait)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FoldersWhileTenWait)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
