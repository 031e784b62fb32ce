#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/json/error.h"

namespace domain::json {

// The parsed value of the system: nlohmann's tree, whose objects keep their
// keys sorted and let a repeated key replace the earlier value.
using Value = nlohmann::json;

// A JSON value as the strict record readers see it: objects keep every member
// in document order, repeats included, so that a reader can refuse a key given
// twice; each node remembers where its text ended, for the error position.
class Node {
public:
    enum class Kind : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, string, array, object };

    Node() : m_u(0) {}
    static Node make_null(std::uint32_t end = 0) { return Node(Kind::null, end); }
    static Node make_bool(bool v, std::uint32_t end = 0) { Node n(Kind::boolean, end); n.m_b = v; return n; }
    static Node make_unsigned(std::uint64_t v, std::uint32_t end = 0) { Node n(Kind::unsigned_int, end); n.m_u = v; return n; }
    static Node make_signed(std::int64_t v, std::uint32_t end = 0) { Node n(Kind::signed_int, end); n.m_i = v; return n; }
    static Node make_float(double v, std::uint32_t end = 0) { Node n(Kind::floating, end); n.m_f = v; return n; }
    static Node make_string(std::string v, std::uint32_t end = 0) { Node n(Kind::string, end); n.m_text = std::move(v); return n; }
    static Node make_array(std::uint32_t end = 0) { return Node(Kind::array, end); }
    static Node make_object(std::uint32_t end = 0) { return Node(Kind::object, end); }

    Kind kind() const { return m_kind; }
    bool is_null() const { return m_kind == Kind::null; }
    bool is_string() const { return m_kind == Kind::string; }
    bool is_array() const { return m_kind == Kind::array; }
    bool is_object() const { return m_kind == Kind::object; }
    bool is_number() const { return m_kind == Kind::unsigned_int || m_kind == Kind::signed_int || m_kind == Kind::floating; }

    bool as_bool() const { return m_b; }
    std::uint64_t as_unsigned() const { return m_u; }
    std::int64_t as_signed() const { return m_i; }
    double as_float() const { return m_f; }
    // Any number as a double.
    double as_double() const;
    const std::string& as_string() const { return m_text; }
    // Moves the string out, leaving the node's text empty.
    std::string take_string() { return std::move(m_text); }

    // Array elements, or object member values in document order.
    const std::vector<Node>& items() const { return m_items; }
    std::vector<Node>& items() { return m_items; }
    // The key of an object member (empty for array elements and the root).
    const std::string& key() const { return m_key; }
    void set_key(std::string key) { m_key = std::move(key); }
    // Byte offset just past this value in the text it was read from.
    std::uint32_t end() const { return m_end; }
    void set_end(std::uint32_t end) { m_end = end; }

    // The first member with this key, or nullptr.
    const Node* find(std::string_view key) const;

private:
    Node(Kind kind, std::uint32_t end) : m_kind(kind), m_end(end), m_u(0) {}

    Kind m_kind = Kind::null;
    std::uint32_t m_end = 0;
    union {
        bool m_b;
        std::uint64_t m_u;
        std::int64_t m_i;
        double m_f;
    };
    std::string m_text;
    std::string m_key;
    std::vector<Node> m_items;
};

// Lists and objects may nest this deep; one more level is refused.
inline constexpr int max_depth = 127;

// Which parts of a document a reader looks at. Values it passes over are
// skipped while parsing: never stored, and free to nest to any depth.
struct Shape {
    // The shape of an object member's value, or nullptr to pass it over.
    const Shape* (*member)(std::string_view key);
    // The shape of each array item, or nullptr to pass them over.
    const Shape* (*item)();
};

// The shape that keeps every value.
const Shape* keep_all();

// Parses a whole text holding exactly one JSON value (whitespace around it is
// allowed). Failures read "<what> at line <l> column <c>": "EOF while parsing
// a value", "trailing characters", "recursion limit exceeded", or a syntax
// failure in the JSON library's words.
Result<Node> parse_node(std::string_view text);

// The same, keeping only the values `shape` looks at.
Result<Node> parse_node(std::string_view text, const Shape* shape);

// The same text read into the parsed value (sorted keys, later repeats win).
Result<Value> parse_value(std::string_view text);

// A parsed value as a node tree (no positions; members in key order).
Node to_node(const Value& value);

// Writes a parsed value compactly, keys in their sorted order, numbers and
// strings as the record writers do.
std::string write_value(const Value& value);
void write_value(class Writer& out, const Value& value);

// "<message> at line <l> column <c>" for a byte offset into `text`.
std::string with_position(std::string_view message, std::string_view text, std::size_t offset);

}  // namespace domain::json
