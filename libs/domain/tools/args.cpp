#include "domain/tools/args.h"

#include "domain/json/read.h"
#include "domain/json/value.h"
#include "domain/text/utf8.h"

// Fields made `defaulted` may be left off the end of the array form; the
// others without a default must be present there (null where null is allowed).

namespace domain::json {

template <>
struct Record<ask::tools::SearchArgs> {
    using T = ask::tools::SearchArgs;
    static constexpr std::string_view name = "SearchArgs";
    static constexpr auto fields() {
        return std::tuple{defaulted("query", &T::query), defaulted("from", &T::from), defaulted("to", &T::to),
                          defaulted("cursor", &T::cursor)};
    }
};
template <>
struct Record<ask::tools::ReadArgs> {
    using T = ask::tools::ReadArgs;
    static constexpr std::string_view name = "ReadArgs";
    static constexpr auto fields() { return std::tuple{field("meeting_id", &T::meeting_id), defaulted("query", &T::query)}; }
};
template <>
struct Record<ask::tools::ActionArgs> {
    using T = ask::tools::ActionArgs;
    static constexpr std::string_view name = "ActionArgs";
    static constexpr auto fields() {
        return std::tuple{defaulted("owner", &T::owner), defaulted("due_from", &T::due_from),
                          defaulted("due_to", &T::due_to), defaulted("done", &T::done)};
    }
};
template <>
struct Record<assist::tools::AddArgs> {
    using T = assist::tools::AddArgs;
    static constexpr std::string_view name = "AddArgs";
    static constexpr auto fields() {
        return std::tuple{defaulted("text", &T::text), field("owner", &T::owner), field("due", &T::due),
                          defaulted("reason", &T::reason), defaulted("refs", &T::refs)};
    }
};
template <>
struct Record<assist::tools::TargetArgs> {
    using T = assist::tools::TargetArgs;
    static constexpr std::string_view name = "TargetArgs";
    static constexpr auto fields() {
        return std::tuple{defaulted("action", &T::action), defaulted("reason", &T::reason), defaulted("refs", &T::refs)};
    }
};
template <>
struct Record<assist::tools::EditArgs> {
    using T = assist::tools::EditArgs;
    static constexpr std::string_view name = "EditArgs";
    static constexpr auto fields() {
        return std::tuple{defaulted("action", &T::action), field("text", &T::text),   field("owner", &T::owner),
                          field("due", &T::due),           defaulted("reason", &T::reason), defaulted("refs", &T::refs)};
    }
};

}  // namespace domain::json

namespace domain::tools {

namespace {

// The callers read these texts (a model, or the user of an MCP client),
// so a fault names the argument and what it should be, in the interface's
// language.
template <class M>
std::string type_name() {
    if constexpr (json::IsOptional<M>::value) return type_name<typename M::value_type>();
    else if constexpr (std::is_same_v<M, std::string>) return "字符串";
    else if constexpr (std::is_same_v<M, bool>) return "布尔值（true 或 false）";
    else return "数组";
}

constexpr std::size_t shown_chars = 40;

std::string found(const json::Value& v) {
    switch (v.type()) {
        case json::Value::value_t::null: return "null";
        case json::Value::value_t::boolean: return v.get<bool>() ? "布尔值 true" : "布尔值 false";
        case json::Value::value_t::number_integer:
        case json::Value::value_t::number_unsigned: return "整数 " + v.dump();
        case json::Value::value_t::number_float: return "小数 " + v.dump();
        case json::Value::value_t::string: {
            const std::string& text = v.get_ref<const std::string&>();
            const json::Value shown = text::char_count(text) <= shown_chars
                                          ? v
                                          : json::Value(std::string(text::first_chars(text, shown_chars)) + "…");
            return "字符串 " + shown.dump(-1, ' ', false, json::Value::error_handler_t::replace);
        }
        case json::Value::value_t::array: return "数组";
        case json::Value::value_t::object: return "对象";
        default: return "无法识别的值";
    }
}

std::string received(const json::Value& v) {
    const std::string what = found(v);
    return (static_cast<unsigned char>(what[0]) < 0x80 ? "收到的是 " : "收到的是") + what;
}

template <class F>
bool may_be_left_out(const F& f) {
    return f.make_default != nullptr || json::IsOptional<typename F::Member>::value;
}

// Why the value of field `f` cannot be read; none when it can (or when it is
// absent and may be).
template <class F>
std::optional<std::string> field_fault(const F& f, const json::Value* value) {
    using M = typename F::Member;
    const std::string key(f.key);
    if (value == nullptr) {
        if (may_be_left_out(f)) return std::nullopt;
        return "缺少 " + key + "（" + type_name<M>() + "）";
    }
    if (value->is_null() && json::IsOptional<M>::value) return std::nullopt;
    if (F::Coder::read(json::to_node(*value), json::Ctx({}, json::Source::value))) return std::nullopt;
    return key + " 应为" + type_name<M>() + "，" + received(*value);
}

template <class T>
std::string fault(const json::Value& args) {
    constexpr auto fields = json::Record<T>::fields();
    constexpr std::size_t count = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
    std::optional<std::string> out;
    if (args.is_object()) {
        std::apply(
            [&](const auto&... f) {
                ((out = out ? out : [&] {
                     const auto it = args.find(std::string(f.key));
                     return field_fault(f, it == args.end() ? nullptr : &*it);
                 }()),
                 ...);
            },
            fields);
    } else if (args.is_array()) {
        // The array form gives the values in the order of the arguments.
        if (args.size() > count)
            return "按位置给出时至多 " + std::to_string(count) + " 个，收到 " + std::to_string(args.size()) + " 个";
        std::size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                ((out = out ? out : [&]() -> std::optional<std::string> {
                     const std::size_t at = i++;
                     if (at < args.size()) return field_fault(f, &args[at]);
                     // Only values with a default may be left off its end.
                     if (f.make_default != nullptr) return std::nullopt;
                     return "按位置给出时缺少第 " + std::to_string(at + 1) + " 个（" + std::string(f.key) + "）";
                 }()),
                 ...);
            },
            fields);
    } else {
        return "整体应为一个对象，" + received(args);
    }
    return out.value_or("参数无法读取");
}

template <class T>
json::Result<T> read_args(const json::Value& args) {
    auto read = json::read_value<T>(args);
    if (!read) return std::unexpected(json::Error{fault<T>(args)});
    return read;
}

}  // namespace

}  // namespace domain::tools

namespace domain::ask::tools {
json::Result<SearchArgs> SearchArgs::from_value(const json::Value& a) { return domain::tools::read_args<SearchArgs>(a); }
json::Result<ReadArgs> ReadArgs::from_value(const json::Value& a) { return domain::tools::read_args<ReadArgs>(a); }
json::Result<ActionArgs> ActionArgs::from_value(const json::Value& a) { return domain::tools::read_args<ActionArgs>(a); }
}  // namespace domain::ask::tools

namespace domain::assist::tools {
json::Result<AddArgs> AddArgs::from_value(const json::Value& a) { return domain::tools::read_args<AddArgs>(a); }
json::Result<TargetArgs> TargetArgs::from_value(const json::Value& a) { return domain::tools::read_args<TargetArgs>(a); }
json::Result<EditArgs> EditArgs::from_value(const json::Value& a) { return domain::tools::read_args<EditArgs>(a); }
}  // namespace domain::assist::tools
