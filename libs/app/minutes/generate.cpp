/*
 * Produces minutes by one of two routes chosen in run: a single writing pass over the whole
 * transcript, or generate, which extracts notes part by part and merges them in a writing pass.
 * Both end in write, where a fresh Sink turns the streamed answer into checked blocks and passes
 * each change to the Context callbacks. Extraction requests bypass the Sink, so they show only as
 * stage texts. Failures go through with_retry first; what it hands back is then answered with a
 * smaller budget, less reasoning or an error. load has to run beforehand, since the Writer carries
 * the material.
 */
#include "app/minutes/generate.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <unordered_set>

#include "app/log.h"
#include "app/minutes/wording.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/store/transcripts.h"
#include "app/time.h"
#include "domain/id/id.h"
#include "domain/settings/settings.h"
#include "domain/text/utf8.h"

namespace app::minutes::generate {

namespace {

namespace dm = domain::minutes;

constexpr std::string_view log_target = "minutes";
using domain::event::ServerEvent;
using domain::minutes::generate::Draft;
using ::llm::LlmError;
using ::llm::LlmErrorKind;
using ::llm::client::Delta;
using ::llm::client::Request;

// Retries after the first attempt, so a request is sent up to three times for transient failures.
constexpr int max_retries = 2;
constexpr std::size_t max_charts = 5;
constexpr std::size_t max_keywords = 8;
constexpr std::size_t max_parts = 60;
// Floor for the halving in generate. Once a budget is down to it, a request that is still too long
// is reported as an error, which is what ends those loops.
constexpr std::uint64_t least_budget = 2000;
// run splits at size - size / 2, and 4001 is the smallest size for which that, 2001, is still
// above least_budget.
constexpr std::uint64_t least_fallback_size = 4001;
constexpr std::uint64_t extract_overhead = 15;

// Calling an empty std::function throws, so the callback is tested first and callers here need
// not.
void report(const Context& context, std::string_view stage, std::optional<double> progress = std::nullopt) {
    if (context.report) context.report(stage, progress);
}

// Shares no kind with too_long: sending the same oversized request again would not help, so
// with_retry returns those failures at once and the callers shrink something instead.
bool retryable(LlmErrorKind kind) {
    return kind == LlmErrorKind::rate_limited || kind == LlmErrorKind::timeout ||
           kind == LlmErrorKind::connection_lost || kind == LlmErrorKind::overloaded;
}

bool too_long(LlmErrorKind kind) {
    return kind == LlmErrorKind::context_too_long || kind == LlmErrorKind::output_truncated;
}

template <class T>
std::size_t count_of(const std::vector<dm::Block>& blocks) {
    return static_cast<std::size_t>(std::count_if(blocks.begin(), blocks.end(), [](const dm::Block& b) {
        return std::holds_alternative<T>(b.content.value);
    }));
}

// Keeps the items `keep(i)` says, for i over the positions of `extracts`
// that `eligible` selects, spread evenly: k of m stay.
void thin(std::vector<Extract>& extracts, std::uint64_t k, std::uint64_t m,
          const std::function<bool(const Extract&)>& eligible) {
    // Item b stays when the rounded-down share b * k / m steps up at it, which happens exactly k
    // times for k <= m. With k = 2 and m = 5 the third and fifth eligible items stay. m must be
    // the number of eligible items; items that are not eligible pass through in place without
    // being counted.
    std::vector<Extract> out;
    out.reserve(extracts.size());
    std::uint64_t b = 0;
    for (auto& e : extracts) {
        if (!eligible(e)) {
            out.push_back(std::move(e));
            continue;
        }
        if (b * k / m < (b + 1) * k / m) out.push_back(std::move(e));
        ++b;
    }
    extracts = std::move(out);
}

std::uint64_t cost(const Extract& e) {
    return domain::text::char_count(e.text) + extract_overhead;
}

std::uint64_t total_cost(const std::vector<Extract>& extracts) {
    std::uint64_t total = 0;
    for (const auto& e : extracts) total += cost(e);
    return total;
}

AppError from_llm(const LlmError& error) {
    return AppError::from_llm(error);
}

}  // namespace

// ---- the writer and the sink ---------------------------------------------------

Minutes Writer::finish(Minutes draft) const {
    // The creation time set when the draft opened is replaced, so finished minutes carry the
    // moment of completion.
    if (draft.title.empty()) draft.title = material.title;
    draft.created_at = time::now_ms();
    return draft;
}

Sink::Sink(const Context& context, const Material& material, Minutes draft)
    : m_context(&context), m_material(&material), m_checker(material.segments, material.speakers),
      m_draft(std::move(draft)) {}

Sink Sink::start(const Context& context, const Material& material, std::string model,
                 std::optional<std::string> effort, bool announce) {
    // The identifier is new for each pass, so blocks from an abandoned attempt are not mixed with
    // those of the next.
    Minutes draft;
    draft.id = domain::id::new_id();
    draft.meeting_id = material.meeting_id;
    draft.created_at = time::now_ms();
    draft.model = std::move(model);
    draft.effort = std::move(effort);
    Sink sink(context, material, std::move(draft));
    if (announce) report(context, "读取转写");
    if (context.set_draft) context.set_draft(sink.m_draft);
    if (context.send) context.send(ServerEvent{ServerEvent::MinutesStarted{material.meeting_id}});
    return sink;
}

bool Sink::has_topic() const {
    return count_of<dm::BlockContent::Topic>(m_draft.blocks) > 0;
}

// The scanner is a member because a block may be spread over several deltas; one push can yield
// none, one or several blocks.
void Sink::receive(const Delta& delta) {
    if (const auto* text = std::get_if<::llm::client::delta::Text>(&delta)) {
        for (const auto& block : m_scanner.push(text->text)) handle(block);
    } else if (const auto* chars = std::get_if<::llm::client::delta::ReasoningChars>(&delta)) {
        report(*m_context, fmt::format("深度思考（{} 字）", chars->count));
    }
}

// A line that cannot be read or fails the checks is dropped and the stream goes on, so one bad
// block does not cost the whole pass.
void Sink::handle(const std::string& block_text) {
    auto draft = Draft::from_json(block_text);
    if (!draft) {
        log::debug(log_target, "丢弃一行无法解析的输出", {{"error", draft.error().message}});
        return;
    }
    // A head is not stored as a block. A later head replaces the title, summary line and keywords
    // of an earlier one, which is why the keywords are cleared first.
    if (const auto* head = std::get_if<Draft::Head>(&draft->value)) {
        m_draft.title = check::clean(head->title);
        m_draft.tldr = check::clean(head->tldr);
        m_draft.keywords.clear();
        for (const auto& k : head->keywords) {
            // Only keywords that survive cleaning are in the list, so empty ones do not use up the
            // limit.
            if (m_draft.keywords.size() == max_keywords) break;
            auto cleaned = check::clean(k);
            if (!cleaned.empty()) m_draft.keywords.push_back(std::move(cleaned));
        }
        changed(ServerEvent{ServerEvent::MinutesHead{m_draft.meeting_id, m_draft.title, m_draft.tldr, m_draft.keywords}});
        return;
    }
    // The limits are tested before the block is added, so the first conclusions block and the
    // first mind map win and a sixth chart is dropped.
    auto block = m_checker.block(*draft);
    const auto& blocks = m_draft.blocks;
    if (block) {
        const auto& v = block->content.value;
        if ((std::holds_alternative<dm::BlockContent::Conclusions>(v) && count_of<dm::BlockContent::Conclusions>(blocks)) ||
            (std::holds_alternative<dm::BlockContent::Mindmap>(v) && count_of<dm::BlockContent::Mindmap>(blocks)) ||
            (std::holds_alternative<dm::BlockContent::Chart>(v) && count_of<dm::BlockContent::Chart>(blocks) >= max_charts))
            block.reset();
    }
    if (!block) {
        log::debug(log_target, "丢弃一块未通过核对的内容");
        return;
    }
    // The draft takes a copy because the event below moves the block away; swapping the two lines
    // would store an emptied block. Adding first also makes the count in the stage text include
    // this block.
    m_draft.blocks.push_back(*block);
    changed(ServerEvent{ServerEvent::MinutesBlock{m_draft.meeting_id, std::move(*block)}});
}

// The live draft is updated before the event goes out, so a receiver that reads the draft on the
// event finds the change in it.
void Sink::changed(ServerEvent event) {
    report(*m_context, fmt::format("已生成 {} 块", m_draft.blocks.size()));
    if (m_context->set_draft) m_context->set_draft(m_draft);
    if (m_context->send) m_context->send(std::move(event));
}

// ---- loading -------------------------------------------------------------------

Result<Material> load(store::Db& db, const domain::settings::Settings& settings, std::string_view meeting_id,
                      const std::optional<std::string>& instruction) {
    Material m;
    m.user_name = settings.user_name;
    m.vocabulary = settings.vocabulary;
    m.language = settings.minutes.language;
    // The standing instruction comes before the one given with the request, and blank ones are
    // left out.
    for (const std::string_view given : {std::string_view(settings.minutes.instruction),
                                         instruction ? std::string_view(*instruction) : std::string_view()}) {
        const auto trimmed = domain::text::trim(given);
        if (!trimmed.empty()) m.instructions.emplace_back(trimmed);
    }
    // A failure of any of the three lookups leaves the callback through APP_TRY before the
    // material takes anything from them, and load returns that error.
    APP_TRY(db.read([&](store::Connection& conn) -> Result<void> {
        auto extra = APP_TRY(store::meetings::extra(conn, meeting_id));
        auto meeting = APP_TRY(store::meetings::get(conn, meeting_id));
        auto transcript = APP_TRY(store::transcripts::get(conn, meeting_id));
        m.meeting_id = std::move(meeting.id);
        m.title = std::move(meeting.title);
        m.started_at = meeting.started_at;
        m.duration_ms = meeting.duration_ms;
        m.title_locked = extra.title_locked;
        m.notes = std::move(extra.notes);
        m.marks = std::move(extra.marks);
        m.attendees = std::move(extra.attendees);
        m.segments = std::move(transcript.segments);
        m.speakers = std::move(transcript.speakers);
        return {};
    }));
    return m;
}

// ---- control -------------------------------------------------------------------

AppError wrong_format() {
    return AppError::unavailable("模型输出格式不符");
}

// The counters belong to the caller and last as long as its Retries object. Failures that are not
// transient come back unchanged without a pause.
std::optional<LlmError> with_retry(const LlmError& failure, Retries& retries, const Context& context) {
    if (!retryable(failure.kind()) || retries.count >= max_retries) return failure;
    // A model that did not answer in time is tried once more, not twice:
    // each wait is a whole time limit.
    const bool hang = failure.kind() == LlmErrorKind::timeout;
    // A second time-out ends the retries even if one is left. A time-out followed by a lost
    // connection still gets both.
    if (hang && retries.hangs >= 1) return failure;
    if (hang) ++retries.hangs;
    // The new count is also the pause factor: 3 s before the first retry, 6 s before the second.
    const int counter = ++retries.count;
    report(context, fmt::format("{}，正在重试（{}/{}）", hang ? "模型无响应" : "连接中断", counter, max_retries));
    const std::chrono::milliseconds pause = std::chrono::seconds(3) * counter;
    const bool cancelled = context.wait ? context.wait(pause) : context.cancel.wait_for(pause);
    // The token is asked again because a custom `wait` may return false although cancellation
    // arrived in the meantime.
    if (cancelled || context.cancel.cancelled()) return LlmError::cancelled();
    return std::nullopt;
}

std::expected<Minutes, WriteFailure> write(const Writer& writer, const std::optional<std::string>& effort,
                                           std::string_view prompt) {
    const Context& context = *writer.context;
    // Declared outside the loop, so the retry count and both flags cover all passes of this call.
    // Without that, each new pass would reset its limits and the loop might not end.
    Retries retries;
    bool topic_retried = false;
    bool limit_raised = false;
    for (bool first = true;; first = false) {
        Request request = Request::make(std::string(wording::system), std::string(prompt));
        request.effort = effort;
        // A pass made again keeps the stage that says why.
        Sink sink = Sink::start(context, writer.material, writer.model, effort, first);
        auto answer = writer.client->run(request, [&](Delta d) { sink.receive(d); }, nullptr, context.cancel);
        if (answer) {
            // An answer that arrived completely can still be useless: without a topic block the
            // pass is repeated once with the same prompt, and this does not count as a retry.
            if (sink.has_topic()) return writer.finish(sink.take_draft());
            if (!topic_retried) {
                topic_retried = true;
                log::info(log_target, "模型的回答中没有议题，重新生成");
                continue;
            }
            return std::unexpected(WriteFailure{WrongFormat{}});
        }
        const LlmError& error = answer.error();
        // If the limit cannot be raised, or the answer is cut off again afterwards, control falls
        // to with_retry, which returns a truncation unchanged and so ends the pass.
        if (error.kind() == LlmErrorKind::output_truncated && !limit_raised) {
            limit_raised = true;
            if (writer.client->raise_output_limit()) continue;
        }
        if (auto failure = with_retry(error, retries, context)) return std::unexpected(WriteFailure{std::move(*failure)});
    }
}

std::vector<Extract> read_extracts(const std::vector<std::string>& blocks, const check::Checker& checker) {
    std::vector<Extract> out;
    for (const auto& text : blocks) {
        auto e = Extract::from_json(text);
        if (!e) {
            log::debug(log_target, "丢弃一行无法解析的摘录", {{"error", e.error().message}});
            continue;
        }
        // The references are replaced by the segment numbers the checker accepted, so later steps
        // see no unchecked ones. An extract left with none cannot be traced to the transcript and
        // is skipped.
        std::vector<std::uint32_t> numbers;
        for (const auto& r : checker.refs(e->refs)) numbers.push_back(r.segment_id);
        if (domain::text::trim(e->text).empty() || numbers.empty()) continue;
        e->refs = std::move(numbers);
        out.push_back(std::move(*e));
    }
    return out;
}

// Each stage runs only if the one before left too much. Within the budget, the extracts come back
// untouched.
std::vector<Extract> fit(std::vector<Extract> extracts, std::uint64_t budget) {
    if (total_cost(extracts) > budget)
        std::erase_if(extracts, [](const Extract& e) { return e.type == "view"; });
    const auto is_fact = [](const Extract& e) { return e.type == "fact"; };
    std::uint64_t facts = 0, fact_count = 0;
    for (const auto& e : extracts)
        if (is_fact(e)) {
            facts += cost(e);
            ++fact_count;
        }
    const std::uint64_t total = total_cost(extracts);
    const std::uint64_t excess = total > budget ? total - budget : 0;
    // Facts give up at most half of their cost here. With a budget of 1000, 8 facts costing 800
    // and other extracts costing 600, the excess is 400 and so is the cut, and keep is 400 * 8 /
    // 800 = 4.
    const std::uint64_t cut = std::min(facts / 2, excess);
    if (cut > 0) {
        const std::uint64_t keep = (facts - cut) * fact_count / (facts < 2 ? 1 : facts);
        thin(extracts, keep, fact_count, is_fact);
    }
    const std::uint64_t after = total_cost(extracts);
    if (after > budget) {
        // The share is taken by number, whatever the type: 100 extracts costing 5000 against a
        // budget of 2000 leave 40. The divisor is above the budget here and so not zero.
        const std::uint64_t keep = budget * extracts.size() / after;
        thin(extracts, keep, extracts.size(), [](const Extract&) { return true; });
    }
    return extracts;
}

Result<Minutes> generate(const Writer& writer, std::uint64_t budget) {
    const Context& context = *writer.context;
    const Material& material = writer.material;
    const check::Checker checker(material.segments, material.speakers);
    std::uint64_t b = budget;
    std::vector<Extract> extracts;

    // A part that is too long restarts the whole extraction with a smaller budget, because the
    // part boundaries move and the earlier extracts and topics no longer match them. Smaller parts
    // also mean more of them, so a restart can run into max_parts.
    for (bool restart = true; restart;) {
        restart = false;
        extracts.clear();
        std::vector<std::string> topics;
        std::unordered_set<std::string> topic_seen;
        const auto parts = material.split(b);
        if (parts.size() > max_parts) return std::unexpected(from_llm(LlmError::context_too_long()));
        const std::size_t n = parts.size();
        for (std::size_t i = 1; i <= n && !restart; ++i) {
            // Dividing by n + 1 keeps a share of the bar for the merge: four parts report 0, 0.2,
            // 0.4 and 0.6.
            report(context, fmt::format("读取转写 {}/{}", i, n),
                   static_cast<double>(i - 1) / static_cast<double>(n + 1));
            // Topics found so far go into the prompt of the next part, so parts must be read in
            // order, one after the other.
            Request request = Request::make(std::string(wording::system), material.extract(parts[i - 1], i, n, topics));
            request.effort = "off";
            // Each part gets its own retries, so trouble with an early part does not use up those
            // of a later one.
            Retries retries;
            for (;;) {
                auto answer = writer.client->run(request, {}, nullptr, context.cancel);
                if (answer) {
                    scanner::Scanner scanner;
                    for (auto& e : read_extracts(scanner.push(*answer), checker)) {
                        const std::string topic(domain::text::trim(e.topic));
                        if (!topic.empty() && topic_seen.insert(topic).second) topics.push_back(topic);
                        extracts.push_back(std::move(e));
                    }
                    break;
                }
                auto failure = with_retry(answer.error(), retries, context);
                if (!failure) continue;
                // Halving stops at the floor: 5000 becomes 2500, then 2000, and a further failure
                // is returned.
                if (too_long(failure->kind()) && b > least_budget) {
                    b = std::max(b / 2, least_budget);
                    log::info(log_target, "分段仍然过长，缩小分段后重来", {{"budget", std::to_string(b)}});
                    restart = true;
                    break;
                }
                return std::unexpected(from_llm(*failure));
            }
        }
    }
    // Reached when no part gave a usable extract; there would be nothing to merge.
    if (extracts.empty()) return std::unexpected(wrong_format());

    report(context, "合并纪要");
    std::uint64_t merge_budget = b;
    std::optional<std::string> effort = writer.effort;
    for (;;) {
        // fit works on a copy, so a smaller merge budget selects again from the full set and not
        // from an already thinned one. The parts are not read again.
        const std::string prompt = material.merge(fit(extracts, merge_budget));
        auto written = write(writer, effort, prompt);
        if (written) return std::move(*written);
        if (std::holds_alternative<WrongFormat>(written.error())) return std::unexpected(wrong_format());
        const LlmError& error = std::get<LlmError>(written.error());
        // Reasoning is switched off once for a truncated answer. An unset effort also differs from
        // "off" and takes this path; a second truncation is returned as an error.
        if (error.kind() == LlmErrorKind::output_truncated && effort != "off") {
            effort = "off";
            continue;
        }
        if (error.kind() == LlmErrorKind::context_too_long && merge_budget >= least_budget + 1) {
            merge_budget = std::max(merge_budget / 2, least_budget);
            continue;
        }
        return std::unexpected(from_llm(error));
    }
}

// A size equal to the budget still goes through in one pass. If that pass proves too long, the
// split uses half the size rounded up, so 9001 characters give a budget of 4501. Shorter meetings
// report the failure directly.
Result<Minutes> run(const Writer& writer, std::uint64_t budget) {
    const std::uint64_t size = writer.material.chars();
    if (size > budget) return generate(writer, budget);
    auto written = write(writer, writer.effort, prompt::whole_meeting(writer.material));
    if (written) return std::move(*written);
    if (std::holds_alternative<WrongFormat>(written.error())) return std::unexpected(wrong_format());
    const LlmError& error = std::get<LlmError>(written.error());
    if (too_long(error.kind()) && size >= least_fallback_size) {
        log::info(log_target, "整场转写过长，改为分段生成", {{"size", std::to_string(size)}});
        return generate(writer, size - size / 2);
    }
    return std::unexpected(from_llm(error));
}

}  // namespace app::minutes::generate
