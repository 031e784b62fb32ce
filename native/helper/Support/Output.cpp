/*
 * Turns a JSON value, ready JSON text or an error message into one line on standard output. The
 * senders meet in send_text(), which joins text and line feed before writing and ignores a failed
 * write.
 */
#include "Support/Output.h"

#include <cmath>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "domain/json/writer.h"
#include "support/process/process.h"

namespace helper::output {

namespace {

// Looks through arrays and object values down to their leaves, because JSON has no form for
// infinity or NaN.
bool all_finite(const domain::json::Value& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& item : value) {
            if (!all_finite(item)) return false;
        }
    }
    return true;
}

}  // namespace

bool write_all(int fd, std::string_view bytes) { return ::support::process::write_all(fd, bytes).has_value(); }

void send_text(std::string_view json_text) {
    std::string line;
    line.reserve(json_text.size() + 1);
    line += json_text;
    line += '\n';
    write_all(STDOUT_FILENO, line);
}

void send(const domain::json::Value& value) {
    if (!all_finite(value)) return;
    send_text(domain::json::write_value(value));
}

void send_failure(std::string_view message) {
    domain::json::Writer out;
    out.begin_object();
    out.key("error");
    out.string(message);
    out.end_object();
    send_text(out.text());
}

}  // namespace helper::output
