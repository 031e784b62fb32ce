/*
 * Coerces parsed JSON of any shape into text, sentence numbers or decimals, with an empty result
 * where a value has no reading. The json::Value overloads convert to a node and then run the Node
 * code, so a rule is changed in one place. Lists are handled by recursion or element by element.
 */
#include "domain/minutes/draft.h"

#include <charconv>
#include <limits>

#include "domain/json/number.h"
#include "domain/json/value.h"
#include "domain/text/utf8.h"

namespace domain::minutes::draft {

using json::Node;
using Kind = json::Node::Kind;

std::string to_text(const Node& value) {
    switch (value.kind()) {
        case Kind::string: return std::string(text::trim(value.as_string()));
        case Kind::unsigned_int: return std::to_string(value.as_unsigned());
        case Kind::signed_int: return std::to_string(value.as_signed());
        case Kind::floating: return json::format_double(value.as_float());
        // Nested lists flatten into one text, and an element without text still leaves its
        // separator: ["a", null, ["b", 2]] gives "a、、b、2".
        case Kind::array: {
            std::string out;
            bool first = true;
            for (const auto& item : value.items()) {
                if (!first) out += "、";
                first = false;
                out += to_text(item);
            }
            return out;
        }
        default: return {};
    }
}

std::string to_text(const json::Value& value) {
    return to_text(json::to_node(value));
}

std::vector<std::string> texts(const Node& value) {
    std::vector<std::string> out;
    if (value.is_null()) return out;
    if (!value.is_array()) {
        out.push_back(to_text(value));
        return out;
    }
    out.reserve(value.items().size());
    for (const auto& item : value.items()) out.push_back(to_text(item));
    return out;
}

std::vector<std::string> texts(const json::Value& value) {
    return texts(json::to_node(value));
}

const Node* member(const Node& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto& members = object.items();
    // Searched from the back so that the last of several equal keys is found first.
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->key() == key) return &*it;
    return nullptr;
}

Node bare_record(const Node& value) {
    Node out = Node::make_object();
    // The key is stored on the node itself, so each member needs its own copy of the value.
    for (const char* key : {"label", "text", "title"}) {
        Node field = value;
        field.set_key(key);
        out.items().push_back(std::move(field));
    }
    return out;
}

namespace refs {

std::vector<std::uint32_t> read(const Node& value) {
    switch (value.kind()) {
        case Kind::unsigned_int: {
            // Checked before narrowing: 4294967296 gives nothing, where a bare cast would turn it
            // into sentence 0.
            const auto n = value.as_unsigned();
            if (n <= std::numeric_limits<std::uint32_t>::max()) return {static_cast<std::uint32_t>(n)};
            return {};
        }
        case Kind::signed_int: {
            // Values built in code hold non-negative integers as signed ones.
            const auto n = value.as_signed();
            if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return {static_cast<std::uint32_t>(n)};
            return {};
        }
        case Kind::string: return read_list(value.as_string());
        // Recursion flattens mixed lists in order: [1, "2-4", [5]] gives 1, 2, 4, 5.
        case Kind::array: {
            std::vector<std::uint32_t> out;
            for (const auto& v : value.items()) {
                auto more = read(v);
                out.insert(out.end(), more.begin(), more.end());
            }
            return out;
        }
        default: return {};
    }
}

std::vector<std::uint32_t> read(const json::Value& value) {
    return read(json::to_node(value));
}

std::vector<std::uint32_t> read_list(std::string_view text) {
    std::vector<std::uint32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        // A byte scan is enough for UTF-8, as the bytes of a multi-byte character are never ASCII
        // digits.
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        std::uint64_t n = 0;
        bool too_big = false;
        // The run is consumed to its end even once it is too big; stopping early would read its
        // tail as another number. Since n is at most 4294967295 before each step, n * 10 + 9 fits
        // in 64 bits.
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            if (!too_big) {
                n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
                too_big = n > std::numeric_limits<std::uint32_t>::max();
            }
        }
        if (!too_big) out.push_back(static_cast<std::uint32_t>(n));
    }
    return out;
}

std::vector<std::uint32_t> read_nested(const std::vector<json::Value>& values) {
    std::vector<std::uint32_t> out;
    for (const auto& v : values) {
        auto more = read(json::to_node(v));
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

}  // namespace refs

namespace {

// A decimal number made of an optional leading "-", digits and at most one
// ".", with at least one digit.
std::optional<double> parse_decimal(std::string_view s) {
    // i stays at the first character after an optional minus; the zero for a leading point is
    // inserted there.
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    bool digit = false;
    bool point = false;
    for (std::size_t k = i; k < s.size(); ++k) {
        if (s[k] == '.') {
            if (point) return std::nullopt;
            point = true;
        } else if (s[k] >= '0' && s[k] <= '9') {
            digit = true;
        } else {
            return std::nullopt;  // a minus inside
        }
    }
    // Refuses "", "-", "." and "-.", which also makes text.back() and text[i] below valid.
    if (!digit) return std::nullopt;
    double out = 0;
    // from_chars takes neither "5." nor ".5" in every form; spell them out.
    std::string text(s);
    // "5." becomes "5.0" and "-.5" becomes "-0.5".
    if (text.back() == '.') text += '0';
    if (text[i] == '.') text.insert(i, 1, '0');
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // A value out of range for a double ends here as well, as does a parse that stops before the
    // end.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
}

}  // namespace

std::vector<std::optional<double>> numbers(const Node& value) {
    std::vector<std::optional<double>> out;
    if (!value.is_array()) return out;
    out.reserve(value.items().size());
    // Each element yields exactly one slot, so a value keeps its position in the list even when
    // its neighbours cannot be read.
    for (const auto& item : value.items()) {
        if (item.is_number()) {
            out.emplace_back(item.as_double());
        } else if (item.is_string()) {
            std::string kept;
            // Dropping the other characters removes units and separators, but a kept minus or
            // point can still spoil the number: "3-5" has a minus inside and gives an empty slot.
            for (char c : item.as_string()) {
                if ((c >= '0' && c <= '9') || c == '-' || c == '.') kept += c;
            }
            out.push_back(parse_decimal(kept));
        } else {
            out.emplace_back();
        }
    }
    return out;
}

std::vector<std::optional<double>> numbers(const json::Value& value) {
    return numbers(json::to_node(value));
}

}  // namespace domain::minutes::draft
