#include "app/minutes/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "domain/text/utf8.h"
#include "support/regex.h"

namespace app::minutes::numbers {

namespace {

double scale_of(std::string_view unit) {
    if (unit == "k" || unit == "K" || unit == "千") return 1000;
    if (unit == "w" || unit == "W" || unit == "万") return 10000;
    if (unit == "m" || unit == "M") return 1000000;
    if (unit == "百") return 100;
    if (unit == "亿") return 100000000;
    return 0;
}

}  // namespace

std::string annotate(std::string_view text) {
    return std::string(text);
}

std::vector<double> values(std::string_view text) {
    static const support::Regex number(R"(([0-9][0-9,]*(?:\.[0-9]+)?)\s*(个亿|[万亿千百kKwWmM])?)");
    std::vector<double> out;
    for (const auto& m : number.find_all(text)) {
        std::string digits;
        for (char c : m.group(1))
            if (c != ',') digits.push_back(c);
        double v = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec != std::errc() || end != digits.data() + digits.size()) continue;
        out.push_back(v);
        if (m.has(2)) {
            const std::string_view unit = m.group(2) == "个亿" ? std::string_view("亿") : m.group(2);
            out.push_back(v * scale_of(unit));
        }
    }
    return out;
}

bool matches(const std::optional<std::string>& unit, const std::vector<double>& values, double x) {
    double factor = 1;
    if (unit) {
        for (const char32_t c : domain::text::decode_all(*unit)) {
            if (c == U'百') factor *= 100;
            else if (c == U'千') factor *= 1000;
            else if (c == U'万') factor *= 10000;
            else if (c == U'亿') factor *= 100000000;
        }
    }
    const double a = std::fabs(x);
    const double b = a * factor;
    const auto close = [](double c, double v) { return std::fabs(c - v) <= std::max({std::fabs(c), v, 1.0}) * 0.000001; };
    return std::any_of(values.begin(), values.end(), [&](double c) { return close(c, a) || close(c, b); });
}

}  // namespace app::minutes::numbers
