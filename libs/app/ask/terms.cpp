/*
 * Cuts a question into search terms and scores texts by the terms they contain. The question is
 * shortened, stripped of stop words and case-folded, then walked character by character and split
 * wherever the kind of character changes. The resulting terms are weighed by how rare they are in
 * a collection, and a text's score is the sum of the weights found in it.
 */
#include "app/ask/terms.h"

#include <unicode/uchar.h>

#include <cmath>

#include "app/store/search.h"
#include "domain/text/utf8.h"
#include "support/regex.h"

namespace app::ask::terms {

namespace {

constexpr std::size_t read_chars = 120;

// Longer phrases are listed first: alternatives are tried left to right.
const support::Regex& stop_words() {
    // 会议 has to come before 会, or removing 会 alone would leave 议 behind as a stray character.
    static const support::Regex pattern(
        "(?i)什么时候|为什么|怎么样|怎么|什么|哪些|哪个|哪里|哪场|多少|是不是|有没有|能不能|有哪些|请问|帮我|告诉我|"
        "列出|总结一下|总结|整理一下|关于|一下|会议|纪要|开会|会上|我们|他们|大家|你们|目前|现在|最近|上次|这次|今天|"
        "昨天|前天|上周|这周|本周|上个月|这个月|本月|讨论|提到|说到|说过|谈到|说了|的|了|吗|呢|吧|啊|是|有|在|和|跟|"
        "与|把|被|就|都|也|还|要|会|我|你|他|她|它|谁|这|那|几|个|"
        "\\b(?:what|when|where|who|why|how|did|does|is|are|was|were|the|a|an|of|to|in|on|about|meetings?|we|our|it|"
        "and|or)\\b");
    return pattern;
}

bool is_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool is_word(char32_t c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    if (c < 0xAA) return false;
    const auto u = static_cast<UChar32>(c);
    return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_getNumericValue(u) != U_NO_NUMERIC_VALUE;
}

enum class Run { none, ideographs, word };

}  // namespace

std::string lower(std::string_view text) { return store::search::fold(text); }

TermSet extract(std::string_view text) {
    const std::string head(domain::text::first_chars(text, read_chars));
    // A stop word becomes a space so that its neighbours do not fuse: 预算的进度 yields 预算 and 进度 but
    // not 算进.
    const std::string cleaned = lower(stop_words().replace_all(head, [](const support::RegexMatch&) { return " "; }));

    TermSet out;
    std::vector<char32_t> run;
    Run kind = Run::none;
    const auto close = [&] {
        if (kind == Run::ideographs) {
            // 预算表 gives 预算 and 算表; a lone ideograph gives no term.
            for (std::size_t i = 0; i + 1 < run.size(); ++i) out.insert(domain::text::encode({run[i], run[i + 1]}));
        } else if (kind == Run::word && run.size() >= 2) {
            out.insert(domain::text::encode(run));
        }
        run.clear();
        kind = Run::none;
    };
    for (char32_t c : domain::text::decode_all(cleaned)) {
        const Run next = is_ideograph(c) ? Run::ideographs : is_word(c) ? Run::word : Run::none;
        if (next != kind) close();
        kind = next;
        if (next != Run::none) run.push_back(c);
    }
    // The last run has no following character to end it, so it is closed here.
    close();
    return out;
}

double weight(std::size_t documents, std::size_t holding) {
    const double n = static_cast<double>(documents);
    // With 9 documents, a term in one of them weighs ln(10/2 + 1) = 1.79 and a term in all 9
    // weighs ln 2 = 0.69, so even a term found everywhere adds to a score.
    return std::log((n + 1) / (static_cast<double>(holding) + 1) + 1);
}

std::map<std::string, double> weights(const TermSet& terms, const std::vector<std::string>& documents) {
    std::map<std::string, double> out;
    for (const std::string& term : terms) {
        std::size_t df = 0;
        for (const std::string& doc : documents)
            if (doc.find(term) != std::string::npos) ++df;
        out.emplace(term, weight(documents.size(), df));
    }
    return out;
}

double score(const std::map<std::string, double>& weights, std::string_view text) {
    double sum = 0;
    for (const auto& [term, weight] : weights)
        if (text.find(term) != std::string_view::npos) sum += weight;
    return sum;
}

}  // namespace app::ask::terms
