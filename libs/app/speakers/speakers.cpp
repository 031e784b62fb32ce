/*
 * Builds the text that asks a language model to name speakers, and filters the guesses that come
 * back. The request shows each unnamed speaker's label and each sentence's segment id; the check
 * maps those labels and ids back to speaker indexes and segments, so both steps need the same
 * transcript. No state is kept between the two calls.
 */
#include "app/speakers/speakers.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/prompt_text.h"
#include "domain/text/utf8.h"

namespace app::speakers {

namespace {

namespace text = domain::text;
using domain::meeting::Transcript;

constexpr std::size_t transcript_limit = 15000;
constexpr std::size_t name_limit = 20;

// The names in double braces must match the pairs that `prompt` passes to fill, and the JSON keys
// asked for correspond to the fields of Guess.
constexpr std::string_view request_template =
    "任务：判断会议转写中尚未命名的说话人各自是谁。\n"
    "\n"
    "# 转写\n"
    "\n"
    "每句一行，格式为「[句子编号] 说话人：内容」。\n"
    "\n"
    "{{transcript}}\n"
    "\n"
    "# 参考信息\n"
    "\n"
    "- 尚未命名的说话人：{{speakers}}\n"
    "- 日程上的参会人：{{attendees}}\n"
    "- 录音者本人：{{user_name}}\n"
    "\n"
    "# 判断\n"
    "\n"
    "根据转写内容判断每位尚未命名的说话人是谁，依据和推理方式自行把握。需要考虑的背景：\n"
    "\n"
    "- 说话人由程序按声音区分，可能有误：同一个人偶尔被分成两位，两个人偶尔被并成一位。\n"
    "- 结果会作为改名建议交给用户确认，确认后转写和纪要中的称呼随之改变。猜错的代价高于漏猜，没有把握的说话人不写。\n"
    "- 参会人名单和录音者本人只说明谁可能在场，不能单独作为判断依据。\n"
    "- name 用转写中出现的称呼，能与参会人或录音者对应时用全名。一个名字只对应一位说话人。\n"
    "\n"
    "# 输出\n"
    "\n"
    "只输出一个 JSON 对象，不加代码块标记，不附说明文字：\n"
    "{\"guesses\":[{\"speaker\":\"说话人 2\",\"name\":\"……\",\"reason\":\"……\",\"evidence\":12}]}\n"
    "\n"
    "- speaker：照抄「尚未命名的说话人」中的称呼。\n"
    "- evidence：最能说明问题的那一句的编号。\n"
    "- reason：一句话说明依据，25 字以内，供用户确认时参考。\n"
    "\n"
    "一个都判断不了时输出 {\"guesses\":[]}。\n";

// Lets labels match when the model changes the spacing: "说话人2" and "说话人 2" both become "说话人2".
std::string without_space(std::string_view s) {
    std::string out;
    for (const auto c : text::decode_all(s))
        if (!text::is_white_space(c)) text::append_utf8(out, c);
    return out;
}

}  // namespace

std::string prompt(const Transcript& transcript, const std::vector<std::string>& attendees, std::string_view user_name) {
    std::vector<std::string> unnamed;
    for (const auto& s : transcript.speakers)
        if (!s.named) unnamed.push_back(s.name);

    std::string lines;
    std::size_t chars = 0;
    for (const auto& seg : transcript.segments) {
        // Tested before a line is added, so the line that crosses the limit is kept whole: at
        // 14990 characters a 40-character line still goes in, and the loop stops at 15030.
        if (chars > transcript_limit) break;
        const auto line =
            fmt::format("[{}] {}：{}\n", seg.id, prompt_text::speaker_name(transcript.speakers, seg.speaker), seg.text);
        // Counted in characters, because a Chinese character takes three bytes in UTF-8.
        chars += text::char_count(line);
        lines += line;
    }

    const auto speakers = prompt_text::join(unnamed, "、");
    const auto people = attendees.empty() ? std::string("（无）") : prompt_text::join(attendees, "、");
    const std::string user = user_name.empty() ? std::string("（未填写）") : std::string(user_name);
    return prompt_text::fill(request_template,
                         {{"transcript", lines}, {"speakers", speakers}, {"attendees", people}, {"user_name", user}});
}

std::vector<SpeakerGuess> verified(std::vector<Guess> guesses, const Transcript& transcript) {
    std::vector<SpeakerGuess> out;
    for (auto& g : guesses) {
        // Trimmed before the cut, so leading blanks do not use up the 20 characters.
        const std::string name(text::first_chars(text::trim(g.name), name_limit));
        const auto label = without_space(g.speaker);
        // Named speakers are left out of the search, so a guess can never rename someone who
        // already has a name.
        const auto target = std::find_if(transcript.speakers.begin(), transcript.speakers.end(),
                                         [&](const auto& s) { return !s.named && without_space(s.name) == label; });
        if (target == transcript.speakers.end()) continue;
        // A name such as "说话人 3" would only swap one generic label for another.
        if (name.empty() || name.starts_with("说话人")) continue;
        if (std::any_of(transcript.speakers.begin(), transcript.speakers.end(),
                        [&](const auto& s) { return s.named && s.name == name; }))
            continue;
        // Only accepted guesses are in `out`, so a guess rejected above does not block a later one
        // for the same speaker.
        if (std::any_of(out.begin(), out.end(),
                        [&](const SpeakerGuess& a) { return a.index == target->index || a.name == name; }))
            continue;
        // A missing or unknown sentence number costs the suggestion its reference, not its place
        // in the result.
        std::optional<domain::minutes::Ref> evidence;
        if (g.evidence) {
            const auto seg = std::find_if(transcript.segments.begin(), transcript.segments.end(),
                                          [&](const auto& s) { return s.id == *g.evidence; });
            if (seg != transcript.segments.end()) evidence = domain::minutes::Ref{seg->id, seg->start_ms};
        }
        out.push_back({target->index, name, std::string(text::trim(g.reason)), evidence});
    }
    return out;
}

}  // namespace app::speakers
