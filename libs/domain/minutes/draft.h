#pragma once

// Lenient value rules for what a language model writes while it drafts
// minutes: each takes one parsed value of any shape and never fails. The
// rules work on the nodes the line reader parses (a key given twice counts
// with its last value); the json::Value forms give the same results.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/json/node.h"

namespace domain::minutes::draft {

// A string without the Unicode white space at its ends; a number as its JSON
// text (integers plain, other numbers shortest round-trip, "12.0" for a whole
// float); a list as its elements' texts joined by "、"; anything else "".
std::string to_text(const json::Node& value);
std::string to_text(const json::Value& value);

// null: none; a list: one text per element, empty ones kept; anything else:
// one text (a string is never split).
std::vector<std::string> texts(const json::Node& value);
std::vector<std::string> texts(const json::Value& value);

namespace refs {

// Sentence numbers (u32), in the order found, repeats kept: an integer in
// range gives itself, a string its runs of ASCII digits, a list its elements'
// numbers; anything else nothing.
std::vector<std::uint32_t> read(const json::Node& value);
std::vector<std::uint32_t> read(const json::Value& value);

// Every maximal run of ASCII digits, in order; runs above 4294967295 are left
// out; every other character (full-width digits too) separates runs.
std::vector<std::uint32_t> read_list(std::string_view text);

// The numbers of each element by `read`, one after another.
std::vector<std::uint32_t> read_nested(const std::vector<json::Value>& values);

}  // namespace refs

// One slot per element of a list (nothing for a value that is not a list):
// a number's value; a string's ASCII digits, "-" and "." read as a decimal
// number ("1,234.5" gives 1234.5, "30%" gives 30), empty when that fails;
// anything else empty.
std::vector<std::optional<double>> numbers(const json::Node& value);
std::vector<std::optional<double>> numbers(const json::Value& value);

// The value of an object's member `key` (the last one when the key is given
// twice); nullptr when there is none or `object` is no object.
const json::Node* member(const json::Node& object, std::string_view key);

// An object whose `text`, `title` and `label` all hold `value`: what a bare
// string stands for in a list of records.
json::Node bare_record(const json::Node& value);

// The records that `read` makes of the elements of a list (nothing for a
// value that is not a list). A bare string element stands for an object whose
// `text`, `title` and `label` all hold it; elements that do not read are
// dropped, the others kept in order.
template <class T>
std::vector<T> list(const json::Value& value, std::optional<T> (*read)(const json::Value&)) {
    std::vector<T> out;
    if (!value.is_array()) return out;
    for (const auto& element : value) {
        std::optional<T> record;
        if (element.is_string()) {
            record = read(json::Value{{"text", element}, {"title", element}, {"label", element}});
        } else {
            record = read(element);
        }
        if (record) out.push_back(std::move(*record));
    }
    return out;
}

template <class T>
std::vector<T> list(const json::Node& value, std::optional<T> (*read)(const json::Node&)) {
    std::vector<T> out;
    if (!value.is_array()) return out;
    for (const auto& element : value.items()) {
        std::optional<T> record = element.is_string() ? read(bare_record(element)) : read(element);
        if (record) out.push_back(std::move(*record));
    }
    return out;
}

}  // namespace domain::minutes::draft
