#include "app/minutes/visit.h"

#include <functional>
#include <type_traits>
#include <variant>

#include "domain/text/utf8.h"

namespace app::minutes::visit {

namespace {

using namespace domain::minutes;

bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

void add(std::vector<std::string>& out, const std::string& text) {
    if (!text.empty()) out.push_back(text);
}

void add(std::vector<std::string>& out, const std::optional<std::string>& text) {
    if (text) add(out, *text);
}

void labelled(std::vector<std::string>& out, const char* label, const std::vector<Point>& points) {
    for (const auto& p : points)
        if (!p.text.empty()) out.push_back(std::string(label) + "：" + p.text);
}

void mind(std::vector<std::string>& out, const MindNode& node) {
    add(out, node.label);
    for (const auto& c : node.children) mind(out, c);
}

void block_lines(std::vector<std::string>& out, const Block& block) {
    std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, BlockContent::Conclusions>) {
                labelled(out, "核心结论", b.items);
            } else if constexpr (std::is_same_v<B, BlockContent::Decisions>) {
                labelled(out, "决议", b.items);
            } else if constexpr (std::is_same_v<B, BlockContent::Risks>) {
                labelled(out, "风险", b.items);
            } else if constexpr (std::is_same_v<B, BlockContent::Questions>) {
                labelled(out, "待定问题", b.items);
            } else if constexpr (std::is_same_v<B, BlockContent::Actions>) {
                for (auto& line : action_lines("待办", b.items)) out.push_back(std::move(line));
            } else if constexpr (std::is_same_v<B, BlockContent::Topic>) {
                add(out, b.title);
                add(out, b.summary);
                for (const auto& p : b.points) add(out, p.text);
                for (const auto& g : b.groups) {
                    add(out, g.title);
                    for (const auto& p : g.points) add(out, p.text);
                }
            } else if constexpr (std::is_same_v<B, BlockContent::Quotes>) {
                for (const auto& q : b.items) {
                    add(out, q.speaker);
                    add(out, q.text);
                }
            } else if constexpr (std::is_same_v<B, BlockContent::Timeline>) {
                add(out, b.title);
                for (const auto& i : b.items) {
                    add(out, i.title);
                    add(out, i.detail);
                }
            } else if constexpr (std::is_same_v<B, BlockContent::Comparison>) {
                add(out, b.title);
                for (const auto& c : b.columns) add(out, c);
                for (const auto& r : b.rows) {
                    add(out, r.label);
                    for (const auto& c : r.cells) add(out, c);
                }
                add(out, b.conclusion);
            } else if constexpr (std::is_same_v<B, BlockContent::Chart>) {
                add(out, b.title);
                for (const auto& l : b.labels) add(out, l);
                for (const auto& s : b.series) add(out, s.name);
                add(out, b.note);
            } else if constexpr (std::is_same_v<B, BlockContent::Flow>) {
                add(out, b.title);
                for (const auto& s : b.steps) {
                    add(out, s.title);
                    add(out, s.detail);
                }
            } else if constexpr (std::is_same_v<B, BlockContent::Mindmap>) {
                add(out, b.title);
                mind(out, b.root);
            } else if constexpr (std::is_same_v<B, BlockContent::Fishbone>) {
                add(out, b.problem);
                for (const auto& br : b.branches) {
                    add(out, br.label);
                    for (const auto& c : br.causes) add(out, c.text);
                }
            }
        },
        block.content.value);
}

// Every renamable text of a block, mutable.
template <class F>
void each_text(Block& block, F&& fn) {
    const auto opt = [&](std::optional<std::string>& t) {
        if (t) fn(*t);
    };
    const auto points = [&](std::vector<Point>& ps) {
        for (auto& p : ps) fn(p.text);
    };
    std::visit(
        [&](auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, BlockContent::Conclusions> || std::is_same_v<B, BlockContent::Decisions> ||
                          std::is_same_v<B, BlockContent::Risks> || std::is_same_v<B, BlockContent::Questions>) {
                points(b.items);
            } else if constexpr (std::is_same_v<B, BlockContent::Actions>) {
                for (auto& a : b.items) {
                    fn(a.text);
                    opt(a.owner);
                }
            } else if constexpr (std::is_same_v<B, BlockContent::Topic>) {
                fn(b.title);
                fn(b.summary);
                points(b.points);
                for (auto& g : b.groups) {
                    fn(g.title);
                    points(g.points);
                }
            } else if constexpr (std::is_same_v<B, BlockContent::Quotes>) {
                for (auto& q : b.items) {
                    fn(q.speaker);
                    fn(q.text);
                }
            } else if constexpr (std::is_same_v<B, BlockContent::Timeline>) {
                fn(b.title);
                for (auto& i : b.items) {
                    fn(i.title);
                    opt(i.detail);
                }
            } else if constexpr (std::is_same_v<B, BlockContent::Comparison>) {
                fn(b.title);
                for (auto& c : b.columns) fn(c);
                for (auto& r : b.rows) {
                    fn(r.label);
                    for (auto& c : r.cells) fn(c);
                }
                opt(b.conclusion);
            } else if constexpr (std::is_same_v<B, BlockContent::Chart>) {
                fn(b.title);
                for (auto& l : b.labels) fn(l);
                for (auto& series : b.series) fn(series.name);
                opt(b.note);
            } else if constexpr (std::is_same_v<B, BlockContent::Flow>) {
                fn(b.title);
                for (auto& step : b.steps) {
                    fn(step.title);
                    opt(step.detail);
                }
            } else if constexpr (std::is_same_v<B, BlockContent::Mindmap>) {
                fn(b.title);
                std::function<void(MindNode&)> node = [&](MindNode& n) {
                    fn(n.label);
                    for (auto& c : n.children) node(c);
                };
                node(b.root);
            } else if constexpr (std::is_same_v<B, BlockContent::Fishbone>) {
                fn(b.problem);
                for (auto& br : b.branches) {
                    fn(br.label);
                    points(br.causes);
                }
            }
        },
        block.content.value);
}

}  // namespace

bool texts(Minutes& minutes, std::string_view old_name, std::string_view new_name) {
    bool changed = false;
    const auto rename = [&](std::string& text) {
        if (auto next = replace_name(text, old_name, new_name)) {
            text = std::move(*next);
            changed = true;
        }
    };
    rename(minutes.title);
    rename(minutes.tldr);
    for (auto& b : minutes.blocks) each_text(b, rename);
    return changed;
}

void refs(std::vector<Block>& blocks, const std::function<void(std::vector<Ref>&)>& fn) {
    const auto points = [&](std::vector<Point>& ps) {
        for (auto& p : ps) fn(p.refs);
    };
    for (auto& block : blocks) {
        std::visit(
            [&](auto& b) {
                using B = std::decay_t<decltype(b)>;
                if constexpr (std::is_same_v<B, BlockContent::Conclusions> ||
                              std::is_same_v<B, BlockContent::Decisions> || std::is_same_v<B, BlockContent::Risks> ||
                              std::is_same_v<B, BlockContent::Questions>) {
                    points(b.items);
                } else if constexpr (std::is_same_v<B, BlockContent::Topic>) {
                    points(b.points);
                    for (auto& g : b.groups) points(g.points);
                } else if constexpr (std::is_same_v<B, BlockContent::Actions> ||
                                     std::is_same_v<B, BlockContent::Quotes> ||
                                     std::is_same_v<B, BlockContent::Timeline> ||
                                     std::is_same_v<B, BlockContent::Comparison>) {
                    if constexpr (std::is_same_v<B, BlockContent::Comparison>)
                        for (auto& r : b.rows) fn(r.refs);
                    else
                        for (auto& i : b.items) fn(i.refs);
                } else if constexpr (std::is_same_v<B, BlockContent::Chart>) {
                    fn(b.refs);
                } else if constexpr (std::is_same_v<B, BlockContent::Flow>) {
                    for (auto& s : b.steps) fn(s.refs);
                } else if constexpr (std::is_same_v<B, BlockContent::Fishbone>) {
                    for (auto& br : b.branches) points(br.causes);
                }
            },
            block.content.value);
    }
}

std::optional<std::string> replace_name(std::string_view text, std::string_view old_name, std::string_view new_name) {
    if (domain::text::char_count(old_name) <= 1) {
        if (text == old_name && old_name != new_name) return std::string(new_name);
        return std::nullopt;
    }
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
        i = after;
    }
    out.append(text.substr(std::min(i, text.size())));
    if (out == text) return std::nullopt;
    return out;
}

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
    add(lines, minutes.title);
    add(lines, minutes.tldr);
    std::string keywords;
    for (const auto& k : minutes.keywords) keywords += (keywords.empty() ? "" : " ") + k;
    add(lines, keywords);
    for (const auto& b : minutes.blocks) block_lines(lines, b);
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
}

}  // namespace app::minutes::visit
