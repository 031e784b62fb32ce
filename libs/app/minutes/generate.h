#pragma once

// Minutes generation: one language-model run from a meeting's transcript to
// a finished, checked minutes version (not yet stored: publishing is
// minutes::service::publish, inside the caller's transaction).
//
// How the summarize job drives it:
//
//   generate::Context ctx;                       // cancel, report, set_draft, send
//   ctx.cancel = job_cancel;
//   ctx.report = [&](std::string_view stage, std::optional<double> p) { job.report(stage, p); };
//   ctx.set_draft = [&](const Minutes& m) { drafts.set(m); };
//   ctx.send = [&](ServerEvent e) { events.send(std::move(e)); };
//   auto material = generate::load(db, settings.get(), meeting_id, instruction);   // Result
//   generate::Writer writer{model, effort, &ctx, client, std::move(*material)};
//   auto minutes = generate::run(writer, llm::local::context_length(*client));     // Result<Minutes>
//   drafts.clear(meeting_id);                    // always, whatever the outcome
//   if (minutes) db.transaction([&](Tx& tx) { return service::publish(tx, *minutes); });
//
// Blocks as they complete: every accepted block of a writing pass goes, in
// stream order and on the calling thread, to `send` as "minutesBlock" (the
// head as "minutesHead"), after a copy of the whole draft went to
// `set_draft`. Each writing pass starts with "minutesStarted" and an empty
// draft under a new identifier; a redone pass starts over the same way.
//
// Threads: everything runs on the calling thread, which blocks on the model
// (requests one at a time). The callbacks are called on that thread.
//
// Cancellation: `ctx.cancel` ends a running request within about 100 ms and
// cuts the pause before a retry short; the result is then AppError Cancelled.
//
// Errors (AppError): the model service's failure as AppError::from_llm (its
// Chinese text: not configured, unavailable, cancelled); Unavailable
// "模型输出格式不符" when the answers hold no usable minutes (no topic twice, no
// extract from any part); Unavailable "内容超出模型的上下文长度" when a meeting
// needs 61 parts or more; the store's errors from `load`. Transient failures
// (rate limited, time-out, connection lost, busy) are retried twice per
// request, after 3 s and 6 s.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/error.h"
#include "app/minutes/check.h"
#include "app/minutes/prompt.h"
#include "app/minutes/scanner.h"
#include "domain/event/event.h"
#include "domain/minutes/minutes.h"
#include "llm/client.h"
#include "llm/delta.h"
#include "support/cancel.h"

namespace domain::settings {
struct Settings;
}

namespace app::store {
class Db;
}

namespace app::minutes::generate {

using domain::minutes::Minutes;
using prompt::Extract;
using prompt::Material;

// What a generation reports to and learns cancellation from; filled by the
// caller (the summarize job from its job context, the app's live drafts and
// its event channel). Every callback may be left empty.
struct Context {
    support::CancelToken cancel;
    // A stage text and, for the parts of a long meeting, a progress 0..1.
    std::function<void(std::string_view stage, std::optional<double> progress)> report;
    // A copy of the live draft of the meeting, replacing the earlier one.
    std::function<void(const Minutes& draft)> set_draft;
    // "minutesStarted", "minutesHead" and "minutesBlock".
    std::function<void(domain::event::ServerEvent event)> send;
    // The pause before a retry; true when cancelled meanwhile. Empty: waits on
    // `cancel`.
    std::function<bool(std::chrono::milliseconds pause)> wait;
};

// The context of one generation, borrowed by every pass.
struct Writer {
    std::string model;                  // recorded in the minutes
    std::optional<std::string> effort;  // reasoning effort of the writing requests
    const Context* context = nullptr;   // borrowed; must outlive the generation
    std::shared_ptr<::llm::client::Client> client;
    Material material;

    // The pass's draft as finished minutes: the meeting's title when the
    // model wrote none, and the creation time now.
    Minutes finish(Minutes draft) const;
};

// The receiver of one writing pass: cuts the streamed text into blocks,
// lets a head set the title, summary line and keywords, lets the checker
// accept every other block, keeps at most one conclusions block, one mind
// map and five charts, and reports each change. Used by one thread.
class Sink {
public:
    // Opens an empty draft under a new identifier: stage "读取转写" (unless
    // `announce` is false: a pass made again keeps the stage that says why),
    // the live draft, "minutesStarted". `context` and `material` must outlive
    // the sink.
    static Sink start(const Context& context, const Material& material, std::string model,
                      std::optional<std::string> effort, bool announce = true);

    // One streamed delta, in stream order. Text is cut into blocks; the
    // reasoning total becomes the stage "深度思考（N 字）"; everything else is
    // ignored. Unusable lines are dropped with a debug record.
    void receive(const ::llm::client::Delta& delta);

    const Minutes& draft() const { return m_draft; }
    Minutes take_draft() { return std::move(m_draft); }
    // Whether the draft holds a topic block.
    bool has_topic() const;

private:
    Sink(const Context& context, const Material& material, Minutes draft);
    void handle(const std::string& block_text);
    void changed(domain::event::ServerEvent event);

    const Context* m_context;
    const Material* m_material;
    check::Checker m_checker;
    scanner::Scanner m_scanner;
    Minutes m_draft;
};

// Reads a meeting's material: the settings' user name, vocabulary, minutes
// language and instruction; the meeting, its extra fields and its current
// transcript in one store read. `instruction` is the request's own.
Result<Material> load(store::Db& db, const domain::settings::Settings& settings, std::string_view meeting_id,
                      const std::optional<std::string>& instruction);

// The outcome of a writing pass that did not finish: no topic twice, or the
// model service's failure.
struct WrongFormat {
    bool operator==(const WrongFormat&) const = default;
};
using WriteFailure = std::variant<WrongFormat, ::llm::LlmError>;

// One writing pass over `prompt`: redone once when the answer holds no topic,
// once after raising the client's output limit when it was cut off, and after
// transient failures (with_retry).
std::expected<Minutes, WriteFailure> write(const Writer& writer, const std::optional<std::string>& effort,
                                           std::string_view prompt);

// The long-meeting path: split into parts within `budget` characters,
// extract each part, fit the extracts and merge them in a writing pass.
Result<Minutes> generate(const Writer& writer, std::uint64_t budget);

// The whole generation as the summarize job runs it: one writing pass over
// the whole meeting when it fits `budget` characters (the long path when that
// pass is too long or cut off and the meeting has at least 4001
// characters), else the long path.
Result<Minutes> run(const Writer& writer, std::uint64_t budget);

// The retries of one request so far: at most two, of which at most one
// after a time-out.
struct Retries {
    int count = 0;
    int hangs = 0;
};

// After a failed request: none when the request is to be sent again (after
// the stage text, "连接中断，正在重试（1/2）" or for a time-out
// "模型无响应，正在重试（1/2）", and the pause), else the failure to report
// (cancelled when the pause was cut short).
std::optional<::llm::LlmError> with_retry(const ::llm::LlmError& failure, Retries& retries, const Context& context);

// The extracts that fit `budget` characters (each costs its text's
// characters plus 15): views go first, then facts are thinned evenly, then
// all extracts; order kept.
std::vector<Extract> fit(std::vector<Extract> extracts, std::uint64_t budget);

// The extracts of one extraction answer's blocks, references checked; blocks
// that do not read and extracts without text or references are skipped.
std::vector<Extract> read_extracts(const std::vector<std::string>& blocks, const check::Checker& checker);

// Unavailable "模型输出格式不符".
AppError wrong_format();

}  // namespace app::minutes::generate
