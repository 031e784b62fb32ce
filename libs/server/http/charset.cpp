/*
 * Turns bytes of a declared character set into valid UTF-8 by way of ICU. UTF-8 input skips the
 * converters and is only repaired, and so is input whose conversion fails, which makes that repair
 * the common fallback. Converters are opened per call and closed by their owning pointers, so
 * nothing is shared between calls.
 */
#include "server/http/charset.h"

#include <memory>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include "domain/text/utf8.h"
#include "server/http/multipart.h"

namespace server::http {

namespace {

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

bool is_utf8(std::string_view name) {
    const std::string lower = domain::text::to_lower_ascii(name);
    return lower == "utf-8" || lower == "utf8";
}

// Every malformed sequence becomes U+FFFD, whatever the converter's own
// substitution character would be.
void to_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                    UErrorCode* err) {
    // Higher reasons are notices that a converter is reset, closed or cloned, not bad input, so
    // nothing may be written for them.
    if (reason > UCNV_IRREGULAR) return;
    static const UChar replacement = 0xFFFD;
    *err = U_ZERO_ERROR;
    // The error arrives already set and would end the conversion, hence the reset to U_ZERO_ERROR
    // before this write.
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

std::optional<std::string> convert(std::string_view bytes, const std::string& charset) {
    UErrorCode err = U_ZERO_ERROR;
    Converter from(ucnv_open(charset.c_str(), &err));
    if (U_FAILURE(err) || !from) return std::nullopt;
    ucnv_setToUCallBack(from.get(), to_replacement, nullptr, nullptr, nullptr, &err);
    Converter to(ucnv_open("UTF-8", &err));
    if (U_FAILURE(err) || !to) return std::nullopt;
    // At most three UTF-8 bytes for every byte of the input.
    std::vector<char> out(bytes.size() * 4 + 16);
    // ICU moves this pointer forward as it writes, so its distance from the start is the length of
    // the result; 10 input bytes get room for 56.
    char* target = out.data();
    const char* source = bytes.data();
    // With no pivot buffer given, ICU uses its own, which requires the whole input in one flushing
    // call.
    ucnv_convertEx(to.get(), from.get(), &target, out.data() + out.size(), &source, bytes.data() + bytes.size(),
                   nullptr, nullptr, nullptr, nullptr, true, true, &err);
    if (U_FAILURE(err)) return std::nullopt;
    return domain::text::to_valid(std::string_view(out.data(), static_cast<std::size_t>(target - out.data())));
}

}  // namespace

std::string decode_text(std::string_view bytes, std::optional<std::string_view> content_type) {
    std::optional<std::string> charset;
    if (content_type) charset = multipart::parameter(*content_type, "charset");
    if (charset && !charset->empty() && !is_utf8(*charset)) {
        // An unknown character set gives nullopt here and falls through to reading the bytes as
        // UTF-8.
        if (auto converted = convert(bytes, *charset)) return std::move(*converted);
    }
    return domain::text::to_valid(bytes);
}

}  // namespace server::http
