/*
 * Walks the blocks of a Minutes with std::visit, choosing a branch by the kind of content.
 * each_text is the shared walk: texts renames through it in place, and plain_text reads through it
 * by way of block_lines, so a change to its order or coverage affects both. labelled_text has a
 * walk of its own, because it joins several members into one line and attaches a reference. refs
 * hands out the reference lists themselves, while move_refs builds a new list and leaves its input
 * alone. No state is kept between calls.
 */
#include "domain/minutes/visit.h"

#include <functional>
#include <type_traits>
#include <variant>

#include "domain/text/utf8.h"

namespace domain::minutes::visit {

namespace {

using namespace domain::minutes;

bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// The kinds whose content is just a list of points under `items`, so each_text and refs can treat
// them in one branch. A kind belongs here only if its entries have both `text` and `refs`.
template <class B>
constexpr bool labelled_kind = std::is_same_v<B, BlockContent::Conclusions> || std::is_same_v<B, BlockContent::Decisions> ||
                               std::is_same_v<B, BlockContent::Risks> || std::is_same_v<B, BlockContent::Questions>;

// False for every kind; the last branch of each chain below names it so that
// a kind added to the variant without a branch of its own fails to compile.
template <class B>
constexpr bool unhandled_kind = false;

// Depth first, a node before its children, so the plain text lists a branch in full before the
// next one. The recursion goes as deep as the tree.
template <class Node, class F>
void mind_texts(Node& node, F& f) {
    f(node.label);
    for (auto& c : node.children) mind_texts(c, f);
}

// Calls f on every text of the block's content (const or not) as the speaker
// rename visits them; optional texts only when set.
template <class Content, class F>
void each_text(Content& content, F&& f) {
    // Passes the held string itself, not a copy, so a rename is written back into the optional.
    auto opt = [&](auto& o) {
        if (o) f(*o);
    };
    std::visit(
        [&](auto& b) {
            using B = std::remove_cvref_t<decltype(b)>;
            // B has const and reference stripped, so the same comparisons hold whether the content
            // came in const (block_lines) or mutable (texts).
            if constexpr (labelled_kind<B>) {
                for (auto& p : b.items) f(p.text);
            } else if constexpr (std::is_same_v<B, BlockContent::Actions>) {
                for (auto& a : b.items) {
                    f(a.text);
                    opt(a.owner);
                }
            } else if constexpr (std::is_same_v<B, BlockContent::Topic>) {
                f(b.title);
                f(b.summary);
                for (auto& p : b.points) f(p.text);
                for (auto& g : b.groups) {
                    f(g.title);
                    for (auto& p : g.points) f(p.text);
                }
            } else if constexpr (std::is_same_v<B, BlockContent::Quotes>) {
                for (auto& q : b.items) {
                    f(q.speaker);
                    f(q.text);
                }
            } else if constexpr (std::is_same_v<B, BlockContent::Timeline>) {
                f(b.title);
                // `when` is not passed on, so it is neither renamed nor part of the plain text;
                // labelled_text adds it by itself.
                for (auto& i : b.items) {
                    f(i.title);
                    opt(i.detail);
                }
            } else if constexpr (std::is_same_v<B, BlockContent::Comparison>) {
                f(b.title);
                for (auto& c : b.columns) f(c);
                for (auto& r : b.rows) {
                    f(r.label);
                    for (auto& c : r.cells) f(c);
                }
                opt(b.conclusion);
            } else if constexpr (std::is_same_v<B, BlockContent::Chart>) {
                f(b.title);
                for (auto& l : b.labels) f(l);
                for (auto& s : b.series) f(s.name);
                opt(b.note);
            } else if constexpr (std::is_same_v<B, BlockContent::Flow>) {
                f(b.title);
                for (auto& s : b.steps) {
                    f(s.title);
                    opt(s.detail);
                }
            } else if constexpr (std::is_same_v<B, BlockContent::Mindmap>) {
                f(b.title);
                mind_texts(b.root, f);
            } else if constexpr (std::is_same_v<B, BlockContent::Fishbone>) {
                f(b.problem);
                for (auto& br : b.branches) {
                    f(br.label);
                    for (auto& c : br.causes) f(c.text);
                }
            } else {
                static_assert(unhandled_kind<B>, "each_text: a block kind without its texts");
            }
        },
        content.value);
}

// An empty result means the kind has no label, and block_lines then writes the bare text. The
// views point at string literals, so they stay valid after the call.
std::string_view label_of(const BlockContent& content) {
    return std::visit(
        [](const auto& b) -> std::string_view {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, BlockContent::Conclusions>) return "核心结论";
            else if constexpr (std::is_same_v<B, BlockContent::Decisions>) return "决议";
            else if constexpr (std::is_same_v<B, BlockContent::Risks>) return "风险";
            else if constexpr (std::is_same_v<B, BlockContent::Questions>) return "待定问题";
            else return {};
        },
        content.value);
}

void block_lines(std::vector<std::string>& out, const Block& block) {
    // Actions skip each_text, which would give text and owner as separate lines and leave out the
    // due date and the done mark; action_lines puts them all on one line.
    if (const auto* actions = std::get_if<BlockContent::Actions>(&block.content.value)) {
        for (auto& line : action_lines("待办", actions->items)) out.push_back(std::move(line));
        return;
    }
    const std::string_view label = label_of(block.content);
    each_text(block.content, [&](const std::string& text) {
        // Tested before the label is added, otherwise an empty point would leave a line holding
        // only its label.
        if (text.empty()) return;
        if (label.empty()) out.push_back(text);
        else out.push_back(std::string(label) + "：" + text);
    });
}

std::optional<std::uint32_t> first_ref(const std::vector<Ref>& refs) {
    if (refs.empty()) return std::nullopt;
    return refs.front().segment_id;
}

}  // namespace

std::optional<std::string> replace_name(std::string_view text, std::string_view old_name, std::string_view new_name) {
    // This also catches an empty old name, for which back() below is undefined and find would
    // match without advancing, so the loop would not end.
    if (domain::text::char_count(old_name) <= 1) {
        if (text == old_name && old_name != new_name) return std::string(new_name);
        return std::nullopt;
    }
    // Keeps numbered names apart: renaming "Speaker 1" to "Anna" in "Speaker 1 and Speaker 12"
    // gives "Anna and Speaker 12", as the second match is followed by the digit 2 and is copied
    // unchanged.
    const bool digit_end = ascii_digit(old_name.back());
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto at = text.find(old_name, i);
        if (at == std::string_view::npos) break;
        const std::size_t after = at + old_name.size();
        out.append(text, i, at - i);
        if (digit_end && after < text.size() && ascii_digit(text[after])) out.append(old_name);
        else out.append(new_name);
        // The search goes on behind the match in the source text, not in `out`, so a new name that
        // contains the old one is not replaced again: "Ann" to "Anna" turns "Ann" into "Anna" and
        // stops.
        i = after;
    }
    // Copies what follows the last match; without any match i is still 0 and the whole text is
    // copied.
    out.append(text.substr(std::min(i, text.size())));
    // Covers no match, only matches kept because of a digit, and a new name equal to the old one.
    if (out == text) return std::nullopt;
    return out;
}

// Keywords are left as they are. Apply it once per rename: where the new name contains the old, a
// second run changes the text again, "Anna" becoming "Annaa" for "Ann" to "Anna".
bool texts(Minutes& minutes, std::string_view old_name, std::string_view new_name) {
    bool changed = false;
    const auto rename = [&](std::string& text) {
        if (auto renamed = replace_name(text, old_name, new_name)) {
            text = std::move(*renamed);
            changed = true;
        }
    };
    rename(minutes.title);
    rename(minutes.tldr);
    for (auto& block : minutes.blocks) each_text(block.content, rename);
    return changed;
}

// Gives exactly one line per item, in the same order, even for an empty text; labelled_text pairs
// lines with items by index and depends on this. With label "待办", text "A", owner "B", due "C" and
// done set, the line is "待办：A，负责人 B，截止 C（已完成）".
std::vector<std::string> action_lines(std::string_view label, const std::vector<ActionItem>& items) {
    std::vector<std::string> out;
    for (const auto& a : items) {
        std::string line = std::string(label) + "：" + a.text;
        if (a.owner) line += "，负责人 " + *a.owner;
        if (a.due) line += "，截止 " + *a.due;
        if (a.done) line += "（已完成）";
        out.push_back(std::move(line));
    }
    return out;
}

std::string plain_text(const Minutes& minutes) {
    std::vector<std::string> lines;
    const auto add = [&](const std::string& text) {
        if (!text.empty()) lines.push_back(text);
    };
    add(minutes.title);
    add(minutes.tldr);
    std::string keywords;
    // The keywords share one line. The right side is evaluated before the append, so the first
    // keyword gets no space in front.
    for (const auto& k : minutes.keywords) keywords += (keywords.empty() ? "" : " ") + k;
    add(keywords);
    for (const auto& b : minutes.blocks) block_lines(lines, b);
    std::string out;
    // Since no empty line gets into `lines`, `out` is empty only before the first one; the result
    // has no leading or trailing line break.
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
}

std::vector<Labelled> labelled_text(const Block& block) {
    std::vector<Labelled> out;
    const auto points = [&](std::string_view label, const std::vector<Point>& items) {
        // The label is put in front as it stands, so callers include the colon, or pass "" for
        // none.
        for (const auto& p : items) out.push_back({std::string(label) + p.text, first_ref(p.refs)});
    };
    std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, BlockContent::Conclusions>) {
                points("核心结论：", b.items);
            } else if constexpr (std::is_same_v<B, BlockContent::Decisions>) {
                points("决议：", b.items);
            } else if constexpr (std::is_same_v<B, BlockContent::Risks>) {
                points("风险：", b.items);
            } else if constexpr (std::is_same_v<B, BlockContent::Questions>) {
                points("待定：", b.items);
            } else if constexpr (std::is_same_v<B, BlockContent::Topic>) {
                // The heading line joins title and summary and carries no sentence number; the
                // points after it bring their own.
                out.push_back({"议题「" + b.title + "」：" + b.summary, std::nullopt});
                points("", b.points);
                // The group's title serves as the label, so each point can be understood apart
                // from its group.
                for (const auto& g : b.groups) points(g.title + "：", g.points);
            } else if constexpr (std::is_same_v<B, BlockContent::Actions>) {
                auto lines = action_lines("待办", b.items);
                // Moving a line out is fine here, as the reference is taken from the item at the
                // same index and not from the line.
                for (std::size_t i = 0; i < lines.size(); ++i)
                    out.push_back({std::move(lines[i]), first_ref(b.items[i].refs)});
            } else if constexpr (std::is_same_v<B, BlockContent::Timeline>) {
                for (const auto& i : b.items) out.push_back({"时间点：" + i.when + " " + i.title, first_ref(i.refs)});
            } else if constexpr (std::is_same_v<B, BlockContent::Comparison>) {
                for (const auto& r : b.rows) {
                    std::string text = b.title + "（" + r.label + "）";
                    // A row may have more or fewer cells than there are columns; only complete
                    // pairs are written. Title "T", row "r", columns "A", "B", "C" and cells "1",
                    // "2" give "T（r）A：1；B：2".
                    const std::size_t n = std::min(b.columns.size(), r.cells.size());
                    for (std::size_t i = 0; i < n; ++i) {
                        if (i) text += "；";
                        text += b.columns[i] + "：" + r.cells[i];
                    }
                    out.push_back({std::move(text), first_ref(r.refs)});
                }
                if (b.conclusion) out.push_back({b.title + "的结论：" + *b.conclusion, std::nullopt});
            } else if constexpr (std::is_same_v<B, BlockContent::Fishbone>) {
                // One line per cause, naming the problem but not the branch it hangs on.
                for (const auto& br : b.branches)
                    for (const auto& c : br.causes)
                        out.push_back({"「" + b.problem + "」的原因：" + c.text, first_ref(c.refs)});
            } else if constexpr (std::is_same_v<B, BlockContent::Quotes> || std::is_same_v<B, BlockContent::Chart> ||
                                 std::is_same_v<B, BlockContent::Flow> || std::is_same_v<B, BlockContent::Mindmap>) {
                // Not searched as labelled lines: their text is in the plain text.
            } else {
                static_assert(unhandled_kind<B>, "labelled_text: a block kind without its lines");
            }
        },
        block.content.value);
    return out;
}

// fn receives the block's own list and may change or replace it in place. It is called for empty
// lists as well.
void refs(std::vector<Block>& blocks, const std::function<void(std::vector<Ref>&)>& fn) {
    for (auto& block : blocks) {
        std::visit(
            [&](auto& b) {
                using B = std::decay_t<decltype(b)>;
                if constexpr (labelled_kind<B> || std::is_same_v<B, BlockContent::Actions> ||
                              std::is_same_v<B, BlockContent::Quotes> || std::is_same_v<B, BlockContent::Timeline>) {
                    for (auto& i : b.items) fn(i.refs);
                } else if constexpr (std::is_same_v<B, BlockContent::Topic>) {
                    for (auto& p : b.points) fn(p.refs);
                    for (auto& g : b.groups)
                        for (auto& p : g.points) fn(p.refs);
                } else if constexpr (std::is_same_v<B, BlockContent::Comparison>) {
                    for (auto& r : b.rows) fn(r.refs);
                } else if constexpr (std::is_same_v<B, BlockContent::Chart>) {
                    fn(b.refs);
                } else if constexpr (std::is_same_v<B, BlockContent::Flow>) {
                    for (auto& s : b.steps) fn(s.refs);
                } else if constexpr (std::is_same_v<B, BlockContent::Fishbone>) {
                    for (auto& br : b.branches)
                        for (auto& c : br.causes) fn(c.refs);
                } else if constexpr (std::is_same_v<B, BlockContent::Mindmap>) {
                    // A mind map's nodes carry no references.
                } else {
                    static_assert(unhandled_kind<B>, "refs: a block kind without its references");
                }
            },
            block.content.value);
    }
}

std::vector<Ref> move_refs(const std::vector<Ref>& refs, const std::vector<domain::meeting::Segment>& segments) {
    std::vector<Ref> out;
    // Needed before back() below, which is undefined on an empty vector.
    if (segments.empty()) return out;
    out.reserve(refs.size());
    for (const auto& r : refs) {
        const domain::meeting::Segment* to = &segments.back();
        // The first match wins, so the segments must come in transcript order. The comparison is
        // strict: with ends at 1000, 2000 and 3000, a start of 1000 goes to the second segment,
        // and a start of 5000 matches none and keeps the last.
        for (const auto& s : segments)
            if (s.end_ms > r.start_ms) {
                to = &s;
                break;
            }
        // The result has one entry per input reference in the same order; two that land on the
        // same segment are not merged.
        out.push_back({to->id, r.start_ms});
    }
    return out;
}

}  // namespace domain::minutes::visit
