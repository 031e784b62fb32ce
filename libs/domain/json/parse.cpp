// Text to node tree or parsed value, through nlohmann's SAX reader so that we
// keep member order, limit the depth and know where each value ended.

#include <algorithm>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "domain/json/node.h"
#include "domain/json/writer.h"
#include "domain/text/utf8.h"

namespace domain::json {

namespace {

// A character iterator that publishes how far the reader has got, so that the
// SAX callbacks know the byte offset of the token just read.
struct TrackingIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    const char** sink = nullptr;

    reference operator*() const { return *p; }
    TrackingIterator& operator++() {
        *sink = ++p;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const TrackingIterator& other) const { return p == other.p; }
};

// Shared by both builders: position, depth and failure texts.
class SaxBase {
public:
    explicit SaxBase(std::string_view text) : m_text(text), m_pos(text.data()) {}

    std::uint32_t offset() const { return static_cast<std::uint32_t>(m_pos - m_text.data()); }

    // Numbers end where the reader saw the first character after them.
    std::uint32_t number_end() const {
        std::uint32_t end = offset();
        while (end > 0 && !is_number_char(m_text[end - 1])) --end;
        return end;
    }
    static bool is_number_char(char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    }

    bool enter() {
        if (++m_depth > max_depth) {
            m_error = with_position("recursion limit exceeded", m_text, offset());
            m_error_offset = offset();
            return false;
        }
        return true;
    }
    void leave() { --m_depth; }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        std::string_view what = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while ..."
        if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
        std::string message;
        if (what.find("unexpected end of input") != std::string_view::npos) {
            message = m_depth == 0 ? "EOF while parsing a value" : "EOF while parsing a list or object";
        } else if (what.find("expected end of input") != std::string_view::npos) {
            message = "trailing characters";
        } else {
            // The library quotes what it read, which may be bytes that are
            // not UTF-8; the message is shown and sent as JSON text.
            message = text::to_valid(what);
        }
        // nlohmann's position counts the offending character, as our columns do.
        m_error = with_position(message, m_text, position);
        m_error_offset = position;
        return false;
    }
    std::size_t error_offset() const { return m_error_offset; }

    const char** sink() { return &m_pos; }
    std::string take_error() { return std::move(m_error); }

protected:
    std::string_view m_text;
    const char* m_pos;
    int m_depth = 0;
    std::string m_error;
    std::size_t m_error_offset = 0;
};

// The scratch stack of the node builders on this thread, kept between reads:
// a large document's stack is megabytes, and a buffer that size given back
// to the system after every read is faulted in again, page by page, on the
// next. Beyond `kept_scratch` bytes it is given back all the same.
class ScratchLease {
public:
    ScratchLease() : m_nodes(std::exchange(spare(), {})) { m_nodes.clear(); }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    ~ScratchLease() {
        m_nodes.clear();
        if (m_nodes.capacity() * sizeof(Node) <= kept_scratch) spare() = std::move(m_nodes);
    }
    std::vector<Node>& nodes() { return m_nodes; }

private:
    static constexpr std::size_t kept_scratch = 32u << 20;
    static std::vector<Node>& spare() {
        thread_local std::vector<Node> nodes;
        return nodes;
    }
    std::vector<Node> m_nodes;
};

// Children are collected on one scratch stack and moved into their parent in
// one exact-size allocation when the container closes, so that no vector of
// nodes ever grows by reallocation. Values the shape passes over are skipped
// as they stream by: nothing is stored and their depth is not limited.
class NodeBuilder : public SaxBase {
public:
    NodeBuilder(std::string_view text, const Shape* shape) : SaxBase(text), m_root_shape(shape) {}

    bool null() { return scalar([&] { return Node::make_null(offset()); }); }
    bool boolean(bool v) { return scalar([&] { return Node::make_bool(v, offset()); }); }
    bool number_integer(std::int64_t v) { return scalar([&] { return Node::make_signed(v, number_end()); }); }
    bool number_unsigned(std::uint64_t v) { return scalar([&] { return Node::make_unsigned(v, number_end()); }); }
    bool number_float(double v, const std::string&) { return scalar([&] { return Node::make_float(v, number_end()); }); }
    // Copy rather than move: moving would take the lexer's buffer, which then
    // has to grow again, char by char, for every following string.
    bool string(std::string& v) { return scalar([&] { return Node::make_string(v, offset()); }); }
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool key(std::string& k) {
        if (m_skip > 0) return true;
        m_key = k;
        m_has_key = true;
        return true;
    }
    bool start_object(std::size_t) { return open(Node::Kind::object); }
    bool start_array(std::size_t) { return open(Node::Kind::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    Node take_root() { return m_scratch.empty() ? Node::make_null() : std::move(m_scratch.front()); }

private:
    // The shape of the value about to be read, or nullptr to pass it over.
    const Shape* next_shape() {
        if (m_shapes.empty()) return m_root_shape;
        const Shape* parent = m_shapes.back();
        return m_has_key ? parent->member(m_key) : parent->item();
    }
    template <class Make>
    bool scalar(Make&& make) {
        if (m_skip > 0) return true;
        if (next_shape() == nullptr) {
            m_has_key = false;
            return true;
        }
        add(make());
        return true;
    }
    void add(Node node) {
        if (m_has_key) {
            node.set_key(m_key);
            m_has_key = false;
        }
        m_scratch.push_back(std::move(node));
    }
    bool open(Node::Kind kind) {
        if (m_skip > 0) {
            ++m_skip;
            return true;
        }
        const Shape* shape = next_shape();
        if (shape == nullptr) {
            m_has_key = false;
            m_skip = 1;
            return true;
        }
        if (!enter()) return false;
        add(kind == Node::Kind::object ? Node::make_object(offset()) : Node::make_array(offset()));
        m_open.push_back(m_scratch.size());  // children start after the container
        m_shapes.push_back(shape);
        return true;
    }
    bool close() {
        if (m_skip > 0) {
            --m_skip;
            return true;
        }
        const std::size_t first = m_open.back();
        m_open.pop_back();
        m_shapes.pop_back();
        Node& container = m_scratch[first - 1];
        auto& items = container.items();
        items.reserve(m_scratch.size() - first);
        std::move(m_scratch.begin() + static_cast<std::ptrdiff_t>(first), m_scratch.end(), std::back_inserter(items));
        m_scratch.resize(first);
        container.set_end(offset());
        leave();
        return true;
    }

    const Shape* m_root_shape;
    ScratchLease m_lease;
    std::vector<Node>& m_scratch = m_lease.nodes();
    std::vector<std::size_t> m_open;
    std::vector<const Shape*> m_shapes;
    std::size_t m_skip = 0;  // depth inside a value being passed over
    std::string m_key;
    bool m_has_key = false;
};

class ValueBuilder : public SaxBase {
public:
    using SaxBase::SaxBase;

    bool null() { return add(nullptr) != nullptr; }
    bool boolean(bool v) { return add(v) != nullptr; }
    bool number_integer(std::int64_t v) { return add(v) != nullptr; }
    bool number_unsigned(std::uint64_t v) { return add(v) != nullptr; }
    bool number_float(double v, const std::string&) { return add(v) != nullptr; }
    bool string(std::string& v) { return add(v) != nullptr; }  // copy: see NodeBuilder
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool key(std::string& k) {
        m_key = k;
        return true;
    }
    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    Value take_root() { return std::move(m_root); }

private:
    Value* add(Value v) {
        if (m_stack.empty()) {
            m_root = std::move(v);
            return &m_root;
        }
        Value* parent = m_stack.back();
        if (parent->is_object()) {
            Value& slot = (*parent)[m_key];  // a repeated key replaces the earlier value
            slot = std::move(v);
            return &slot;
        }
        parent->push_back(std::move(v));
        return &parent->back();
    }
    bool open(Value v) {
        if (!enter()) return false;
        m_stack.push_back(add(std::move(v)));
        return true;
    }
    bool close() {
        m_stack.pop_back();
        leave();
        return true;
    }

    Value m_root;
    std::vector<Value*> m_stack;
    std::string m_key;
};

template <class Builder, class... Args>
auto run(std::string_view text, Args... args) -> Result<decltype(std::declval<Builder>().take_root())> {
    // Only white space may surround the value; the library would skip a
    // byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(Error{with_position("expected value", text, 1)});
    // The library takes a NUL byte for the end of its input, and a NUL is
    // never valid JSON, so the text is read up to it and the NUL refused.
    const std::size_t nul = text.find('\0');
    const std::size_t length = nul == std::string_view::npos ? text.size() : nul;
    Builder builder(text, args...);
    TrackingIterator first{text.data(), builder.sink()};
    TrackingIterator last{text.data() + length, builder.sink()};
    const bool read = nlohmann::json::sax_parse(first, last, &builder);
    if (nul != std::string_view::npos) {
        if (read) return std::unexpected(Error{with_position("trailing characters", text, nul + 1)});
        if (builder.error_offset() >= nul) return std::unexpected(Error{with_position("unexpected NUL byte", text, nul + 1)});
    }
    if (!read) return std::unexpected(Error{builder.take_error()});
    return builder.take_root();
}

void write_value_to(Writer& out, const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded: out.null(); break;
        case Value::value_t::boolean: out.boolean(value.get<bool>()); break;
        case Value::value_t::number_unsigned: out.number(value.get<std::uint64_t>()); break;
        case Value::value_t::number_integer: out.number(value.get<std::int64_t>()); break;
        case Value::value_t::number_float: out.number(value.get<double>()); break;
        case Value::value_t::string: out.string(value.get_ref<const std::string&>()); break;
        case Value::value_t::binary: out.null(); break;
        case Value::value_t::array:
            out.begin_array();
            for (const auto& item : value) write_value_to(out, item);
            out.end_array();
            break;
        case Value::value_t::object:
            out.begin_object();
            for (const auto& [k, v] : value.items()) {
                out.key(k);
                write_value_to(out, v);
            }
            out.end_object();
            break;
    }
}

}  // namespace

std::string with_position(std::string_view message, std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = line_start == std::string_view::npos ? offset : offset - line_start - 1;
    std::string out(message);
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

const Shape* keep_all() {
    static const Shape all{[](std::string_view) { return keep_all(); }, [] { return keep_all(); }};
    return &all;
}

Result<Node> parse_node(std::string_view text) { return run<NodeBuilder>(text, keep_all()); }

Result<Node> parse_node(std::string_view text, const Shape* shape) { return run<NodeBuilder>(text, shape); }

Result<Value> parse_value(std::string_view text) { return run<ValueBuilder>(text); }

double Node::as_double() const {
    switch (m_kind) {
        case Kind::unsigned_int: return static_cast<double>(m_u);
        case Kind::signed_int: return static_cast<double>(m_i);
        case Kind::floating: return m_f;
        default: return 0;
    }
}

const Node* Node::find(std::string_view key) const {
    for (const Node& member : m_items) {
        if (member.key() == key) return &member;
    }
    return nullptr;
}

Node to_node(const Value& value) {
    switch (value.type()) {
        case Value::value_t::boolean: return Node::make_bool(value.get<bool>());
        case Value::value_t::number_unsigned: return Node::make_unsigned(value.get<std::uint64_t>());
        case Value::value_t::number_integer: {
            // Values built in code hold non-negative integers as signed ones.
            const auto v = value.get<std::int64_t>();
            return v >= 0 ? Node::make_unsigned(static_cast<std::uint64_t>(v)) : Node::make_signed(v);
        }
        case Value::value_t::number_float: return Node::make_float(value.get<double>());
        case Value::value_t::string: return Node::make_string(value.get<std::string>());
        case Value::value_t::array: {
            Node node = Node::make_array();
            node.items().reserve(value.size());
            for (const auto& item : value) node.items().push_back(to_node(item));
            return node;
        }
        case Value::value_t::object: {
            Node node = Node::make_object();
            node.items().reserve(value.size());
            for (const auto& [k, v] : value.items()) {
                node.items().push_back(to_node(v));
                node.items().back().set_key(k);
            }
            return node;
        }
        default: return Node::make_null();
    }
}

void write_value(Writer& out, const Value& value) { write_value_to(out, value); }

std::string write_value(const Value& value) {
    Writer out;
    write_value_to(out, value);
    return out.take();
}

}  // namespace domain::json
