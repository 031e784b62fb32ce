/*
 * Keeps a live outline of a running meeting by sending new transcript lines to a language model
 * and merging its answer. On each timer pass run_loop hands Task::check to the blocking pool;
 * check lets Outline::next build a request inside one `visit`, calls the model outside it, and
 * gives the reply to Outline::apply in a second `visit`. next changes nothing, and apply moves
 * `next_line` on only when it accepts a reply, so lines from a failed round are sent again. The
 * last three topics stay open to change; older ones go to the model by title alone.
 */
#include "app/recording/outline.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/core/core.h"
#include "app/core/runtime.h"
#include "app/llm/service.h"
#include "app/log.h"
#include "app/prompt_text.h"
#include "app/settings/service.h"
#include "app/time.h"
#include "domain/json/read.h"
#include "domain/meeting/transcript.h"
#include "domain/text/utf8.h"

namespace app::recording::outline {

// The model's answer as read from its reply; also the form in which the
// prompt shows the editable part of the outline.
struct DraftTopic {
    std::string title;
    std::vector<std::string> points;
    // Id of the line the topic starts at; apply turns it into a time through the request's
    // line_starts.
    std::optional<std::uint32_t> from;
};
struct Draft {
    std::string summary;
    std::vector<DraftTopic> topics;
    std::vector<std::string> actions;
};

}  // namespace app::recording::outline

namespace domain::json {

// Used in both directions: current_text writes a Draft into the prompt and apply reads one from
// the reply. The keys must match the JSON sample in prompt_template, and the specialisations must
// stand before the first use that needs them.
template <>
struct Record<app::recording::outline::DraftTopic> {
    using T = app::recording::outline::DraftTopic;
    static constexpr std::string_view name = "DraftTopic";
    static constexpr auto fields() {
        return std::tuple{field("title", &T::title), field("points", &T::points), field("from", &T::from)};
    }
};
template <>
struct Record<app::recording::outline::Draft> {
    using T = app::recording::outline::Draft;
    static constexpr std::string_view name = "Draft";
    static constexpr auto fields() {
        return std::tuple{field("summary", &T::summary), field("topics", &T::topics), field("actions", &T::actions)};
    }
};

}  // namespace domain::json

namespace app::recording::outline {

namespace {

namespace asio = boost::asio;
using domain::text::trim;

constexpr std::string_view target = "recording::outline";
// Topics that stay editable; the older ones are settled.
constexpr std::size_t open_topics = 3;
constexpr std::size_t first_request_chars = 300;
constexpr std::size_t later_request_chars = 120;

// prompt_text::fill scans this whole text, so the JSON sample must not contain "{{" with a later
// "}}": the part between would be taken as a placeholder name and vanish.
constexpr std::string_view prompt_template =
    "任务：会议正在进行，实时整理要点，供参会者随时浏览、了解进展。\n"
    "\n"
    "# 输入\n"
    "\n"
    "会议日期：{{date}}\n"
    "{{glossary}}\n"
    "已定稿的议题（不再输出）：\n"
    "{{settled}}\n"
    "\n"
    "正在整理的部分（可修改、合并、改名）：\n"
    "{{current}}\n"
    "\n"
    "此后新说的话，每句一行，格式为「[句子编号] 说话人：内容」：\n"
    "{{lines}}\n"
    "\n"
    "# 规则\n"
    "\n"
    "- 只写会上说过的内容，不用自身知识补充。转写由实时语音识别生成，识别错误的专有名词按上下文改正，术语表中的写法优先。\n"
    "- 说话人照写转写中的称呼；会上叫出了姓名的用姓名。不推测性别。\n"
    "- 参会者每隔几分钟看一眼，已经读过的议题频繁改名、拆分会让人找不到，因此议题宜保持稳定：新内容属于已有议题就并入，"
    "确实换了话题才新开。新内容没有实质信息时，原样输出正在整理的部分。\n"
    "- {{language}}\n"
    "\n"
    "# 输出\n"
    "\n"
    "更新后的「正在整理的部分」。只输出一个 JSON 对象，不加代码块标记，不附说明文字：\n"
    "{\"summary\":\"……\",\"topics\":[{\"title\":\"……\",\"points\":[\"……\"],\"from\":12}],\"actions\":[\"……\"]}\n"
    "\n"
    "- summary：一句话概括整场会议到目前为止的进展和当前所谈的内容，显示在要点顶部。不能为空。\n"
    "- topics：正在整理的议题和新出现的议题，按先后排列，至少一个，每个议题至少一条要点。\n"
    "  - title、points：要点在录音界面的侧栏中显示，宜简短，写具体的数字和结论。\n"
    "  - from：该议题开始处的句子编号；已有议题的 from 保持不变。\n"
    "- actions：整场会议到目前为止提到的待办，写清谁、做什么、何时之前，会上没说的部分不写。保留已有的，按新内容增改；"
    "没有则为空数组。\n";

constexpr std::string_view glossary_template =
    "本场会议可能出现的人名、项目名和术语（转写中同音或近音的写法按此改正）：{{words}}。\n";

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// "2026-03-02（周一）" on the local clock.
std::string date_text(std::int64_t now_ms) {
    static constexpr std::string_view weekdays[] = {"周日", "周一", "周二", "周三", "周四", "周五", "周六"};
    const time::LocalTime t = time::local(now_ms);
    std::string year = std::to_string(t.year);
    while (year.size() < 4) year.insert(year.begin(), '0');
    return year + "-" + two_digits(t.month) + "-" + two_digits(t.day) + "（" +
           std::string(weekdays[static_cast<std::size_t>(t.weekday) % 7]) + "）";
}

std::string speaker_name(const std::optional<std::uint32_t>& speaker) {
    if (!speaker) return "有人";
    return domain::meeting::default_speaker_name(*speaker);
}

// Worked out from the size each time rather than stored: 5 topics give 2 settled, 3 or fewer give
// 0. The settled ones are the front of the list.
std::size_t settled_count(const LiveOutline& shown) {
    return shown.topics.size() > open_topics ? shown.topics.size() - open_topics : 0;
}

std::string settled_text(const LiveOutline& shown) {
    const std::size_t settled = settled_count(shown);
    if (settled == 0) return "（无）";
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < settled; ++i) rows.push_back("- " + shown.topics[i].title);
    return prompt_text::join(rows, "\n");
}

std::string current_text(const LiveOutline& shown, const std::vector<LiveLine>& lines) {
    if (!shown.updated_at) return "（还没有内容）";
    Draft current{shown.summary, {}, shown.actions};
    for (std::size_t i = settled_count(shown); i < shown.topics.size(); ++i) {
        const OutlineTopic& topic = shown.topics[i];
        std::optional<std::uint32_t> from;
        const auto it = std::find_if(lines.begin(), lines.end(),
                                     [&](const LiveLine& l) { return l.start_ms >= topic.start_ms; });
        if (it != lines.end()) from = it->id;
        current.topics.push_back({topic.title, topic.points, from});
    }
    return domain::json::write_text(current);
}

// The rule ends with a line break of its own; the template gives the line's.
std::string language_text(std::string_view code, std::string_view sample) {
    std::string rule(prompt_text::language_rule(code, sample));
    while (!rule.empty() && rule.back() == '\n') rule.pop_back();
    return rule;
}

}  // namespace

// ---- the outline ----------------------------------------------------------------------

std::optional<Request> Outline::next(const std::vector<LiveLine>& lines, std::uint64_t seconds,
                                     const std::vector<std::string>& vocabulary, std::string_view language,
                                     std::int64_t now_ms) const {
    std::vector<const LiveLine*> fresh;
    std::size_t chars = 0;
    for (const LiveLine& line : lines) {
        if (line.id < next_line || trim(line.text).empty()) continue;
        fresh.push_back(&line);
        chars += domain::text::char_count(line.text);
    }
    if (fresh.empty()) return std::nullopt;
    // The first outline needs 300 characters but no wait. `later` does not ask whether an outline
    // exists: a slow start with 150 characters also gets its first one once after_update_s has
    // passed.
    const bool first = !shown.updated_at && chars >= first_request_chars;
    const bool later = seconds >= after_update_s && chars >= later_request_chars;
    if (!first && !later) return std::nullopt;

    std::string glossary;
    if (!vocabulary.empty()) {
        const std::string words = prompt_text::join(vocabulary, "、");
        glossary = prompt_text::fill(glossary_template, {{"words", words}});
    }
    std::vector<std::string> rows;
    std::string sample;
    for (const LiveLine* line : fresh) {
        rows.push_back("[" + std::to_string(line->id) + "] " + speaker_name(line->speaker) + "：" +
                       std::string(trim(line->text)));
        sample += line->text;
    }
    const std::string date = date_text(now_ms);
    const std::string settled = settled_text(shown);
    const std::string current = current_text(shown, lines);
    const std::string new_lines = prompt_text::join(rows, "\n");
    const std::string rule = language_text(language, sample);

    Request request;
    request.prompt = prompt_text::fill(prompt_template, {{"date", date},
                                                     {"glossary", glossary},
                                                     {"settled", settled},
                                                     {"current", current},
                                                     {"lines", new_lines},
                                                     {"language", rule}});
    // Older lines go in too, because the model is told to repeat the `from` of topics that began
    // before the new lines.
    for (const LiveLine& line : lines) request.line_starts.emplace(line.id, line.start_ms);
    // Relies on ids rising through `lines`, so that lines added while the model works are picked
    // up by the next request.
    request.next_line = fresh.back()->id + 1;
    return request;
}

bool Outline::apply(const Request& request, std::string_view reply, std::int64_t now_ms) {
    // Cuts from the first "{" to the last "}", which drops code fences or remarks around the
    // object.
    const auto open = reply.find('{');
    if (open == std::string_view::npos) return false;
    const auto close = reply.rfind('}');
    if (close == std::string_view::npos || close < open) return false;
    auto draft = domain::json::read_text<Draft>(reply.substr(open, close - open + 1));
    if (!draft) {
        log::debug(target, "要点回复无法读取", {{"error", draft.error().message}});
        return false;
    }

    const std::size_t settled = settled_count(shown);
    // Start time for a topic whose `from` is missing or unknown: that of the last settled topic,
    // or 0 when there is none. It does not limit a `from` that was found.
    const std::uint32_t lower = settled == 0 ? 0 : shown.topics[settled - 1].start_ms;
    std::vector<OutlineTopic> made;
    for (DraftTopic& topic : draft->topics) {
        const std::string title(trim(topic.title));
        if (title.empty() || topic.points.empty()) continue;
        const auto same = [&](const OutlineTopic& t) { return t.title == title; };
        // A settled topic that the model repeats under the same title is skipped, or it would
        // appear twice.
        if (std::any_of(shown.topics.begin(), shown.topics.begin() + static_cast<std::ptrdiff_t>(settled), same))
            continue;
        std::uint32_t start = lower;
        if (topic.from) {
            if (const auto it = request.line_starts.find(*topic.from); it != request.line_starts.end())
                start = it->second;
        }
        made.push_back({title, std::move(topic.points), start});
    }
    const std::string summary(trim(draft->summary));
    // Up to here `shown` and next_line are untouched, so a rejected reply leaves the old outline
    // as it was.
    if (made.empty() || summary.empty()) return false;

    shown.summary = summary;
    // Drops the open topics and puts the reply's in their place. With 5 topics shown, 2 stay; 4
    // new ones make 6, so 3 count as settled in the next round.
    shown.topics.resize(settled);
    for (auto& topic : made) shown.topics.push_back(std::move(topic));
    shown.actions.clear();
    for (auto& action : draft->actions)
        if (!trim(action).empty()) shown.actions.push_back(std::move(action));
    shown.updated_at = now_ms;
    next_line = request.next_line;
    return true;
}

// ---- the task -------------------------------------------------------------------------

struct Task::Timer {
    explicit Timer(const asio::any_io_executor& strand) : timer(strand) {}
    asio::steady_timer timer;
};

Task::Task(Options options) : m_options(std::move(options)) { m_last = steady_now(); }

Task::~Task() = default;

std::shared_ptr<Task> Task::create(Options options) { return std::shared_ptr<Task>(new Task(std::move(options))); }

namespace {

asio::awaitable<bool> checked(std::shared_ptr<Task> task) { co_return task->check(); }

// Takes its arguments by value, since references could dangle once the coroutine suspends. The
// model call in check blocks, so it runs on the pool and not on the strand. The next wait starts
// after the check has returned, so this loop never has two checks running at once.
asio::awaitable<void> run_loop(std::shared_ptr<Task> task, std::shared_ptr<asio::steady_timer> timer,
                               asio::thread_pool::executor_type pool, std::chrono::milliseconds period) {
    for (;;) {
        timer->expires_after(period);
        // Whether the wait ran out or was cancelled makes no difference: stopped() decides.
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        if (task->stopped()) co_return;
        const bool go_on = co_await asio::co_spawn(pool, checked(task), asio::use_awaitable);
        if (!go_on) co_return;
    }
}

}  // namespace

std::shared_ptr<Task> Task::start(const std::shared_ptr<core::Runtime>& runtime, Options options) {
    auto task = create(std::move(options));
    task->loop(runtime);
    return task;
}

void Task::loop(std::shared_ptr<core::Runtime> runtime) {
    const asio::any_io_executor strand = asio::make_strand(runtime->io());
    auto timer = std::make_shared<Timer>(strand);
    {
        std::lock_guard lock(m_timer_mutex);
        m_timer = timer;
    }
    // The loop holds the task; stop() ends it within one wait.
    std::shared_ptr<asio::steady_timer> wait(timer, &timer->timer);
    // `wait` shares ownership of the whole Timer while pointing at the steady_timer inside it.
    // shared_from_this needs the task to be owned by a shared_ptr, as create arranges.
    asio::co_spawn(strand, run_loop(shared_from_this(), std::move(wait), runtime->blocking_pool().get_executor(),
                                    m_options.period),
                   [](const std::exception_ptr& failure) { log::error_from(target, "要点任务异常退出", failure); });
}

void Task::stop() {
    // Comes before the timer: a loop woken first could find stopped() false and start another
    // check.
    m_options.cancel.cancel();
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard lock(m_timer_mutex);
        timer = m_timer;
    }
    // A steady_timer must not be used from two threads at once, so the cancel runs on the timer's
    // own strand, and the lambda keeps the Timer alive until then. `timer` is null when loop has
    // not set it.
    if (timer) asio::post(timer->timer.get_executor(), [timer] { timer->timer.cancel(); });
}

bool Task::stopped() const { return m_options.cancel.cancelled(); }

std::chrono::steady_clock::time_point Task::steady_now() const {
    return m_options.clock.steady ? m_options.clock.steady() : std::chrono::steady_clock::now();
}

std::int64_t Task::unix_now() const { return m_options.clock.unix_ms ? m_options.clock.unix_ms() : time::now_ms(); }

namespace {

// Whole seconds from `since` to `now`; 0 when the clock reads earlier.
std::uint64_t whole_seconds(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
    if (now < since) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

}  // namespace

// Returns false to end the loop and true to wait for the next pass. Settings are read afresh each
// time, so switching the outline off skips the work but lets it resume later.
bool Task::check() {
    if (stopped()) return false;
    const auto& core = *m_options.core;
    const auto settings = core.settings()->get();
    if (!settings.minutes.live_outline || !core.llm()->is_configured(llm::Scene::quick)) return true;
    if (m_retry && whole_seconds(m_last, steady_now()) < after_retry_s) return true;

    std::optional<Request> request;
    const bool active = m_options.visit([&](View& view) {
        auto lines = view.lines ? view.lines() : std::nullopt;
        if (!lines) return;
        // A retry has already waited after_retry_s; passing after_update_s meets the time test in
        // next without a second wait. The character threshold still applies.
        const std::uint64_t seconds = m_retry ? after_update_s : whole_seconds(m_last, steady_now());
        request = view.outline.next(*lines, seconds, settings.vocabulary, settings.minutes.language, unix_now());
    });
    if (!active) return false;
    if (!request) return true;

    auto resolved = core.llm()->resolve(llm::Scene::quick, std::nullopt);
    if (!resolved) return true;
    auto ask = ::llm::client::Request::make("", request->prompt);
    ask.effort = resolved->effort;
    // Blocks until the model call ends, so it stays outside both visits. The token is the one
    // stop() cancels.
    const auto reply = resolved->client->run(ask, nullptr, nullptr, m_options.cancel);
    m_last = steady_now();

    // A reply that comes back after the recording was taken changes nothing.
    if (stopped()) return false;
    bool changed = false;
    LiveOutline copy;
    const bool still = m_options.visit([&](View& view) {
        if (reply) {
            changed = view.outline.apply(*request, *reply, unix_now());
        } else {
            log::warn(target, update_failed, {{"error", reply.error().message()}});
        }
        copy = view.outline.shown;
    });
    if (!still) return false;
    // A failed call and an unusable reply both lead to a retry, timed from the end of the call.
    m_retry = !changed;
    if (changed && m_options.send)
        m_options.send(domain::event::ServerEvent{domain::event::ServerEvent::LiveOutline{std::move(copy)}});
    return true;
}

}  // namespace app::recording::outline
