/*
 * Opens the default microphone or the default sink's monitor as a recording stream and turns what
 * it delivers into timed float blocks. open() takes one Connection through connect(),
 * read_default() and start_stream() in that order, then gives it to a PulseSource, whose
 * destruction ends the capture. libpulse runs the callbacks on the loop's own thread with the loop
 * lock held; calls from outside take that lock, and wait() releases it while the loop thread
 * works. The DefaultDevice read before the stream started is the snapshot that is_stale() compares
 * against.
 */
#include "Capture/PulseAudio.h"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Capture/Clock.h"

namespace helper::capture::pulse {

namespace {

constexpr const char* no_microphone = "未检测到麦克风，连接后自动开始录制";
constexpr const char* no_output = "未检测到输出设备，连接后自动开始录制";
constexpr const char* not_ready = "音频设备未就绪";
// libpulse counts time in microseconds: 3 s for the connect and for the stream start, 2 s for each
// query.
constexpr pa_usec_t connect_timeout = 3'000'000;
constexpr pa_usec_t query_timeout = 2'000'000;
// Blocks of about 20 ms keep the timeline alignment fine-grained.
constexpr double fragment_seconds = 0.02;

// Callers pass PulseAudio's error codes negated, and the message shows that number.
Error failed(const char* what, int status) {
    return helper_error(std::string(what) + "失败（" + std::to_string(status) + "）");
}

// The device a source was opened on; a different reading means stale.
struct DefaultDevice {
    std::string device;   // the default sink or source
    std::string capture;  // the source actually recorded (a sink's monitor for system audio)
    std::uint32_t rate = 0;
    bool operator==(const DefaultDevice&) const = default;
};

class Connection {
  public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ~Connection() {
        if (!m_loop) return;
        pa_threaded_mainloop_lock(m_loop);
        if (m_stream) {
            // Callbacks are cleared first, so that the disconnects below cannot report a change to
            // an owner that is itself ending this connection.
            pa_stream_set_state_callback(m_stream, nullptr, nullptr);
            pa_stream_set_read_callback(m_stream, nullptr, nullptr);
            pa_stream_disconnect(m_stream);
            pa_stream_unref(m_stream);
        }
        if (m_context) {
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
        }
        // The lock must be released before the stop, which waits for the loop thread; that thread
        // needs the lock to finish.
        pa_threaded_mainloop_unlock(m_loop);
        // After stop() no callback of ours runs any more.
        pa_threaded_mainloop_stop(m_loop);
        if (m_context) pa_context_unref(m_context);
        pa_threaded_mainloop_free(m_loop);
    }

    // Connects without spawning a server. False when no server answers.
    bool connect() {
        m_loop = pa_threaded_mainloop_new();
        if (!m_loop) return false;
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Kelvary");
        if (!m_context) return false;
        // Set before the connect so that no state change is missed; the wait below relies on its
        // signal.
        pa_context_set_state_callback(m_context, &Connection::on_context_state, this);
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        if (pa_threaded_mainloop_start(m_loop) < 0) return false;
        Lock lock(m_loop);
        wait(
            [this] {
                // A refused connection ends the wait at once instead of using up the 3 s.
                return !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)) ||
                       pa_context_get_state(m_context) == PA_CONTEXT_READY;
            },
            connect_timeout);
        return pa_context_get_state(m_context) == PA_CONTEXT_READY;
    }

    // Reads the default device of a kind. Takes the loop's lock.
    Result<DefaultDevice> read_default(SourceKind kind) {
        Lock lock(m_loop);
        return read_default_locked(kind);
    }

    Result<void> start_stream(const DefaultDevice& device, InvalidationCallback invalidation,
                              DataCallback data) {
        Lock lock(m_loop);
        // on_read() uses these on the loop thread, so they are set before the stream exists.
        m_invalidation = std::move(invalidation);
        m_data = std::move(data);
        m_rate = device.rate;
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, device.rate, 1};
        m_stream = pa_stream_new(m_context, "Kelvary", &spec, nullptr);
        if (!m_stream) return std::unexpected(failed("打开音频设备", -pa_context_errno(m_context)));
        pa_stream_set_state_callback(m_stream, &Connection::on_stream_state, this);
        pa_stream_set_read_callback(m_stream, &Connection::on_read, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // At 48000 Hz this is 960 frames of 4 bytes, 3840 bytes; the cast drops a fraction of a
        // frame before the bytes are counted.
        attr.fragsize = static_cast<std::uint32_t>(device.rate * fragment_seconds) * sizeof(float);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        // DONT_MOVE keeps the server from shifting the stream to another device, whose name and
        // rate would not match the snapshot; ADJUST_LATENCY lets fragsize guide the device's
        // latency.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(m_stream, device.capture.c_str(), &attr, flags) < 0) {
            return std::unexpected(failed("打开音频设备", -pa_context_errno(m_context)));
        }
        wait([this] { return pa_stream_get_state(m_stream) != PA_STREAM_CREATING; }, connect_timeout);
        if (pa_stream_get_state(m_stream) != PA_STREAM_READY) {
            // Still creating means the wait ran out, so the timeout code stands in for the
            // context's last error.
            const int status = pa_stream_get_state(m_stream) == PA_STREAM_CREATING
                                   ? -PA_ERR_TIMEOUT
                                   : -pa_context_errno(m_context);
            return std::unexpected(failed("启动音频设备", status));
        }
        // Device changes: the default sink or source, or a device coming or going.
        pa_context_set_subscribe_callback(m_context, &Connection::on_event, this);
        const auto mask = static_cast<pa_subscription_mask_t>(
            PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE);
        // libpulse carries the request on after our reference is dropped, so the open does not
        // wait for the answer.
        if (auto* op = pa_context_subscribe(m_context, mask, nullptr, nullptr)) pa_operation_unref(op);
        // Set last: until now a broken stream or context is reported through the return value, not
        // through the invalidation callback.
        m_running = true;
        return {};
    }

    // Stale when the connection or the stream broke, or the default device
    // reads differently now (another device, gone, or another rate).
    bool is_stale(SourceKind kind, const DefaultDevice& snapshot) {
        Lock lock(m_loop);
        // m_broken is never cleared, so a connection that broke once stays stale.
        if (m_broken || pa_context_get_state(m_context) != PA_CONTEXT_READY) return true;
        if (pa_stream_get_state(m_stream) != PA_STREAM_READY) return true;
        // This asks the server again and may wait for two queries, up to 2 s each.
        auto now = read_default_locked(kind);
        // A failed reading counts as stale too, as does the same device going from 48000 to 44100
        // Hz.
        return !now || !(*now == snapshot);
    }

  private:
    // For callers outside the loop thread; callbacks already run with the lock held and must not
    // take it this way.
    struct Lock {
        explicit Lock(pa_threaded_mainloop* loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
        ~Lock() { pa_threaded_mainloop_unlock(m_loop); }
        pa_threaded_mainloop* m_loop;
    };

    struct Deadline {
        pa_threaded_mainloop* loop;
        bool passed = false;
    };

    // Waits with the lock held until done() or the timeout; every wait is bounded.
    template <class Done>
    void wait(Done done, pa_usec_t timeout) {
        // pa_threaded_mainloop_wait() has no timeout of its own, so a timer event sets passed and
        // signals the loop. Waiting releases the lock, which lets the loop thread run callbacks; a
        // wake-up only makes done() be tested again, so a signal meant for something else does no
        // harm.
        Deadline deadline{m_loop};
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
        timeval when{};
        pa_gettimeofday(&when);
        pa_timeval_add(&when, timeout);
        pa_time_event* event = api->time_new(
            api, &when,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
                auto* d = static_cast<Deadline*>(user);
                d->passed = true;
                pa_threaded_mainloop_signal(d->loop, 0);
            },
            &deadline);
        while (!done() && !deadline.passed) pa_threaded_mainloop_wait(m_loop);
        // The deadline lives on this stack frame, so the timer must be gone before the return.
        api->time_free(event);
    }

    // Runs one query and waits for it; false on timeout or failure.
    bool finish(pa_operation* op) {
        if (!op) return false;
        wait([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, query_timeout);
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        // A cancelled operation calls back no more, which matters because its Query is on the
        // caller's stack.
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
        return done;
    }

    // Answer of one query, filled on the loop thread. Strings are copied because libpulse's info
    // structures last only for the callback.
    struct Query {
        pa_threaded_mainloop* loop;
        bool found = false;
        std::string name;
        std::string monitor;                          // a sink's monitor source
        std::uint32_t monitor_of = PA_INVALID_INDEX;  // a source that is a monitor
        std::uint32_t rate = 0;
        std::string default_sink;
        std::string default_source;
    };

    Result<DefaultDevice> read_default_locked(SourceKind kind) {
        const char* none = kind == SourceKind::system ? no_output : no_microphone;
        if (pa_context_get_state(m_context) != PA_CONTEXT_READY) return std::unexpected(helper_error(none));

        Query server{m_loop};
        auto* op = pa_context_get_server_info(
            m_context,
            [](pa_context*, const pa_server_info* info, void* user) {
                auto* q = static_cast<Query*>(user);
                if (info) {
                    q->default_sink = info->default_sink_name ? info->default_sink_name : "";
                    q->default_source = info->default_source_name ? info->default_source_name : "";
                }
                // The waiter goes on only once this thread gives up the lock, by when libpulse has
                // marked the operation done.
                pa_threaded_mainloop_signal(q->loop, 0);
            },
            &server);
        if (!finish(op)) return std::unexpected(failed("读取音频设备信息", -pa_context_errno(m_context)));

        Query device{m_loop};
        if (kind == SourceKind::system) {
            if (server.default_sink.empty() || server.default_sink == "auto_null") {
                return std::unexpected(helper_error(none));
            }
            op = pa_context_get_sink_info_by_name(
                m_context, server.default_sink.c_str(),
                [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                    auto* q = static_cast<Query*>(user);
                    // One call brings the sink with eol 0; a further one marks the end or an error
                    // with eol non-zero and no info. For an unknown name found stays false.
                    if (info && eol == 0) {
                        q->found = true;
                        q->name = info->name;
                        q->monitor = info->monitor_source_name ? info->monitor_source_name : "";
                        q->rate = info->sample_spec.rate;
                    }
                    pa_threaded_mainloop_signal(q->loop, 0);
                },
                &device);
        } else {
            if (server.default_source.empty()) return std::unexpected(helper_error(none));
            op = pa_context_get_source_info_by_name(
                m_context, server.default_source.c_str(),
                [](pa_context*, const pa_source_info* info, int eol, void* user) {
                    auto* q = static_cast<Query*>(user);
                    if (info && eol == 0) {
                        q->found = true;
                        q->name = info->name;
                        q->monitor_of = info->monitor_of_sink;
                        q->rate = info->sample_spec.rate;
                    }
                    pa_threaded_mainloop_signal(q->loop, 0);
                },
                &device);
        }
        // A default that names a vanished device reads as no device.
        if (!finish(op) && pa_context_errno(m_context) != PA_ERR_NOENTITY) {
            return std::unexpected(failed("读取音频设备信息", -pa_context_errno(m_context)));
        }
        if (!device.found) return std::unexpected(helper_error(none));
        // The server may name a sink's monitor as the default source, for example with no
        // microphone attached; monitor_of then holds that sink's index.
        if (kind == SourceKind::microphone && device.monitor_of != PA_INVALID_INDEX) {
            return std::unexpected(helper_error(none));  // a monitor is not a microphone
        }
        if (kind == SourceKind::system && device.monitor.empty()) return std::unexpected(helper_error(none));
        // A rate of 0 would break the stream's sample spec and the division in on_read().
        if (device.rate == 0) return std::unexpected(helper_error(not_ready));
        // For system audio, device is the sink and capture its monitor; for a microphone both are
        // the source's name.
        return DefaultDevice{device.name, kind == SourceKind::system ? device.monitor : device.name,
                             device.rate};
    }

    // Runs on the loop thread with the lock held, so the callback must not destroy this connection
    // or call is_stale().
    void notify_change() {
        if (m_running && m_invalidation) m_invalidation();
    }

    static void on_context_state(pa_context* context, void* user) {
        auto* self = static_cast<Connection*>(user);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
            self->m_broken = true;
            self->notify_change();
        }
        pa_threaded_mainloop_signal(self->m_loop, 0);
    }

    static void on_stream_state(pa_stream* stream, void* user) {
        auto* self = static_cast<Connection*>(user);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
            self->m_broken = true;
            self->notify_change();
        }
        pa_threaded_mainloop_signal(self->m_loop, 0);
    }

    static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* user) {
        static_cast<Connection*>(user)->notify_change();
    }

    static void on_read(pa_stream* stream, std::size_t, void* user) {
        auto* self = static_cast<Connection*>(user);
        const void* bytes = nullptr;
        std::size_t length = 0;
        while (pa_stream_readable_size(stream) > 0) {
            // Zero length means the buffer is empty, and then there is nothing to drop.
            if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) return;
            // A hole (no data for this stretch) is skipped; the timeline fills it.
            if (bytes && self->m_data) {
                const std::size_t count = length / sizeof(float);
                // The peeked memory is libpulse's and ends with the drop, so the block is copied;
                // the next block overwrites m_samples, which keeps its capacity.
                self->m_samples.assign(static_cast<const float*>(bytes),
                                       static_cast<const float*>(bytes) + count);
                // The block's end is taken as now: 960 frames at 48000 Hz read at 100.00 s began
                // at 99.98 s.
                const double first =
                    SystemClock::instance().host_time() - static_cast<double>(count) / self->m_rate;
                if (count > 0) self->m_data(self->m_samples, first);
            }
            // Needed after a hole as well, or the loop would peek at it for ever.
            pa_stream_drop(stream);
        }
    }

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    InvalidationCallback m_invalidation;
    DataCallback m_data;
    double m_rate = 0;
    std::vector<float> m_samples;
    bool m_running = false;
    bool m_broken = false;
};

// Owns the connection, so destroying the source stops the loop thread and ends the callbacks.
class PulseSource final : public AudioSource {
  public:
    PulseSource(SourceKind kind, DefaultDevice device, std::unique_ptr<Connection> connection)
        : m_kind(kind), m_device(std::move(device)), m_connection(std::move(connection)) {}
    double sample_rate() const override { return m_device.rate; }
    bool is_stale() override { return m_connection->is_stale(m_kind, m_device); }

  private:
    SourceKind m_kind;
    DefaultDevice m_device;
    std::unique_ptr<Connection> m_connection;
};

Result<std::unique_ptr<AudioSource>> open(SourceKind kind, InvalidationCallback invalidation,
                                          DataCallback data) {
    auto connection = std::make_unique<Connection>();
    if (!connection->connect()) {
        return std::unexpected(helper_error(kind == SourceKind::system ? no_output : no_microphone));
    }
    auto device = connection->read_default(kind);
    if (!device) return std::unexpected(device.error());
    if (auto started = connection->start_stream(*device, std::move(invalidation), std::move(data));
        !started) {
        return std::unexpected(started.error());
    }
    return std::make_unique<PulseSource>(kind, std::move(*device), std::move(connection));
}

}  // namespace

Result<std::unique_ptr<AudioSource>> open_microphone(InvalidationCallback invalidation, DataCallback data) {
    return open(SourceKind::microphone, std::move(invalidation), std::move(data));
}

Result<std::unique_ptr<AudioSource>> open_system_audio(InvalidationCallback invalidation, DataCallback data) {
    return open(SourceKind::system, std::move(invalidation), std::move(data));
}

}  // namespace helper::capture::pulse

namespace helper::capture {

AudioSystem AudioSystem::live() {
    AudioSystem audio;
    // No permission gate exists here: missing devices show as notices.
    audio.prepare = [](SourceKind) {};
    // Opening waits on the server: up to 3 s to connect, 2 s for each of two queries and 3 s for
    // the stream, 10 s in all.
    audio.open_may_wait = true;
    audio.open = [](SourceKind kind, InvalidationCallback invalidation, DataCallback data) {
        return kind == SourceKind::system ? pulse::open_system_audio(std::move(invalidation), std::move(data))
                                          : pulse::open_microphone(std::move(invalidation), std::move(data));
    };
    return audio;
}

}  // namespace helper::capture
