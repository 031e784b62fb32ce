// The streaming side of an answer on a 200 KB reply: the client's reader
// (think tags, repetition batches) feeding the answer output (citation
// markers, held text, events), per byte, against a plain copy of the same
// pieces into a string and one owned copy per piece. Goal: at most 3x.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/ask/citations.h"
#include "app/events.h"
#include "llm/stream.h"
#include "median.h"

namespace {

using app::bench::median_seconds;

constexpr std::size_t answer_bytes = 200 * 1024;
constexpr int repetitions = 7;

// A Chinese answer with a marker every sentence or so, cut into pieces of
// about 12 bytes on character boundaries, as a provider streams it.
std::vector<std::string> pieces() {
    const std::vector<std::string> sentences{"上线时间定在下周三，由张三负责测试环境",  "预算增加百分之二十，需要财务审批后执行",
                                             "风险是人手不够，李四建议先招两名外包", "客户反馈登录流程太长，决定在一期简化"};
    std::string answer;
    for (std::size_t i = 0; answer.size() < answer_bytes; ++i) {
        answer += sentences[i % sentences.size()];
        answer += i % 3 == 0 ? "【" + std::to_string(i % 40 + 1) + "】。" : "[" + std::to_string(i % 40 + 1) + ", " + std::to_string(i % 7 + 1) + "]。\n";
    }
    std::vector<std::string> out;
    for (std::size_t at = 0; at < answer.size();) {
        std::size_t end = std::min(answer.size(), at + 12);
        while (end < answer.size() && (static_cast<unsigned char>(answer[end]) & 0xC0) == 0x80) ++end;
        out.push_back(answer.substr(at, end - at));
        at = end;
    }
    return out;
}

}  // namespace

int main() {
    const auto stream = pieces();
    std::size_t bytes = 0;
    for (const auto& p : stream) bytes += p.size();
    std::vector<domain::ask::Citation> sources;
    for (std::uint32_t i = 1; i <= 40; ++i)
        sources.push_back({"m" + std::to_string(i % 5), "周会", i, i * 1000, "张三", "原话"});

    std::size_t sink_bytes = 0;
    const double plain = median_seconds(repetitions, [&] {
        std::string answer;
        for (const auto& p : stream) {
            answer += p;
            std::string copy = p;  // the delta's own copy
            sink_bytes += copy.size();
        }
        sink_bytes += answer.size();
    });

    app::events::Events hub;
    auto listener = hub.subscribe();  // a listener that keeps up, as the event stream does
    std::size_t cited = 0;
    const double ours = median_seconds(repetitions, [&] {
        domain::ask::Message message;
        message.id = "a";
        message.thread_id = "t";
        app::ask::Output out(message, hub);
        out.add_sources(sources);
        llm::stream::Reader reader;
        const llm::client::DeltaSink sink = [&](llm::client::Delta d) { out.delta(d); };
        for (const auto& p : stream) {
            if (!reader.push(p, {}, sink)) {
                std::fprintf(stderr, "ask bench: the reader stopped the answer\n");
                std::exit(1);
            }
            while (listener.try_recv()) {
            }
        }
        reader.flush(sink);
        out.finish();
        while (listener.try_recv()) {
        }
        cited = message.citations.size();
    });

    // The two halves on their own.
    const double reader_only = median_seconds(repetitions, [&] {
        llm::stream::Reader reader;
        const llm::client::DeltaSink sink = [&](llm::client::Delta d) { sink_bytes += d.index(); };
        for (const auto& p : stream) (void)reader.push(p, {}, sink);
        reader.flush(sink);
    });
    const double output_only = median_seconds(repetitions, [&] {
        domain::ask::Message message;
        app::ask::Output out(message, hub);
        out.add_sources(sources);
        for (const auto& p : stream) {
            out.delta(llm::client::delta::Text{p});
            while (listener.try_recv()) {
            }
        }
        out.finish();
    });

    // The hub on its own: one delta event per piece, sent and read, as the
    // output must send them; the output cannot cost less than this.
    const double hub_only = median_seconds(repetitions, [&] {
        for (const auto& p : stream) {
            hub.send(domain::event::ServerEvent{domain::event::ServerEvent::AskDelta{"t", "a", p}});
            while (listener.try_recv()) {
            }
        }
    });

    std::printf("answer stream of %zu bytes in %zu pieces, median of %d\n", bytes, stream.size(), repetitions);
    std::printf("  plain copy        %8.2f ns/byte\n", plain * 1e9 / static_cast<double>(bytes));
    std::printf("  reader + output   %8.2f ns/byte (%zu citations)\n", ours * 1e9 / static_cast<double>(bytes), cited);
    std::printf("    reader alone    %8.2f ns/byte\n", reader_only * 1e9 / static_cast<double>(bytes));
    std::printf("    output alone    %8.2f ns/byte\n", output_only * 1e9 / static_cast<double>(bytes));
    std::printf("    events alone    %8.2f ns/byte\n", hub_only * 1e9 / static_cast<double>(bytes));
    std::printf("reader and citations: %.2fx a plain copy (goal <= 3x)\n", ours / plain);
    return sink_bytes == 0;
}
