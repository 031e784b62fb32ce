#include "domain/json/number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace domain::json {

void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits in scientific form, e.g. "-1.2345e-07".
    char sci[40];
    auto [end, ec] = std::to_chars(sci, sci + sizeof sci - 1, value, std::chars_format::scientific);
    (void)ec;
    *end = '\0';
    const char* p = sci;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[20];
    int length = 0;
    const char* e = p;
    for (; e != end && *e != 'e'; ++e) {
        if (*e != '.') digits[length++] = *e;
    }
    const int exp10 = std::atoi(e + 1);  // value = 0.d1d2.. * 10^(exp10 + 1)
    const int k = exp10 - length + 1;    // value = digits * 10^k
    const int kk = length + k;           // position of the decimal point

    if (k >= 0 && kk <= 16) {
        out.append(digits, length);
        out.append(k, '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, kk);
        out += '.';
        out.append(digits + kk, length - kk);
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(-kk, '0');
        out.append(digits, length);
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits + 1, length - 1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

std::string format_double(double value) {
    std::string out;
    append_double(out, value);
    return out;
}

std::string format_float(float value) {
    if (!std::isfinite(value)) return "null";
    // The shortest float digits name a decimal of at most 9 significant
    // digits; the double nearest to it prints back as the same digits.
    char buf[40];
    // Scientific form: the plain form writes large floats' integer digits in
    // full (123456792 instead of the shortest 1.2345679e8).
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, value, std::chars_format::scientific);
    (void)ec;
    *end = '\0';
    return format_double(std::strtod(buf, nullptr));
}

}  // namespace domain::json
