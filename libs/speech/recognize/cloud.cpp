/*
 * Sends audio to a transcription service over HTTP and turns the reply into timed utterances.
 * Control runs downward: `recognize` builds the WAV and calls `transcribe`, which loops over
 * `send`, and `send` makes one request and sorts its outcome into text or a `Failure`. `send` only
 * labels an error as retryable; the decision to try again is taken in `transcribe`. The
 * constructor works out language, keywords and prompt from the model name, and the later calls are
 * const and just read them.
 */
#include "speech/recognize/cloud.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <tuple>

#include "domain/json/read.h"
#include "domain/text/utf8.h"
#include "speech/audio/samples.h"
#include "speech/audio/wav.h"
#include "speech/recognize/text.h"
#include "support/http/multipart.h"

namespace speech::recognize {
namespace {

struct Reply {
    std::string text;
};

}  // namespace
}  // namespace speech::recognize

// The specialization has to stand outside the speech namespaces and ahead of the
// `read_text<Reply>` call in `send`, which is why the unnamed namespace is closed and opened again
// around it.
template <>
struct domain::json::Record<speech::recognize::Reply> {
    static constexpr std::string_view name = "Reply";
    static constexpr auto fields() { return std::make_tuple(field("text", &speech::recognize::Reply::text)); }
};

namespace speech::recognize {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view diarize_model = "gpt-4o-transcribe-diarize";
constexpr int max_attempts = 3;
constexpr std::chrono::seconds longest_retry_after{20};
// A transcription of 60 s is a few kilobytes; a reply far beyond that is not one.
constexpr std::size_t reply_limit = 16 << 20;

SpeechError cloud_error(bool retryable, std::string message) {
    return SpeechError::cloud(retryable, std::move(message));
}

SpeechError unreadable_reply() {
    return cloud_error(false, "无法解析云端响应：地址或模型可能不支持语音识别");
}

// The status errors of the service, by status code.
SpeechError status_error(int status) {
    // Exact codes are tested before the 500 range, and whatever is left is a refusal that a repeat
    // would not change: 503 is retryable, 400 is not. The caller passes no 2xx status.
    const std::string code = std::to_string(status);
    if (status == 401 || status == 403) return cloud_error(false, "云端识别 API 密钥无效或无权限");
    if (status == 402) return cloud_error(false, "云端识别的账户余额不足");
    if (status == 404) return cloud_error(false, "云端识别地址或模型名无效");
    if (status == 429) return cloud_error(true, "云端识别请求过于频繁或额度已用尽");
    if (status >= 500) return cloud_error(true, "云端识别服务暂时不可用（" + code + "）");
    return cloud_error(false, "云端识别拒绝请求（" + code + "）");
}

// Retry-After as whole seconds ("+"? digits), at most 20 s; anything else
// (an HTTP date included) gives no delay.
std::optional<std::chrono::milliseconds> retry_after(const support::http::ResponseHead& head) {
    auto value = head.header("retry-after");
    if (!value) return std::nullopt;
    std::string_view digits = *value;
    // `std::from_chars` does not accept a leading plus sign, so it is removed first. A lone "+"
    // then leaves nothing and gives no delay.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // The text is known to be all digits here, so a number too large for 64 bits is still a
    // request for a long wait and gets the cap.
    if (ec == std::errc::result_out_of_range) return longest_retry_after;
    // "7" gives 7000 ms, "120" is cut to 20000 ms.
    return std::min<std::chrono::milliseconds>(std::chrono::seconds(seconds), longest_retry_after);
}

// A header value the request can carry: no control characters but tab.
bool header_value(std::string_view text) {
    return std::ranges::none_of(text, [](char c) {
        // `char` may be signed; without the cast the bytes of non-ASCII text would be negative and
        // count as control characters.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

// Letters and digits of any script.
bool alphanumeric(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(cp);
    // The alphabetic property leaves out decimal digits and signs such as a superscript two, so
    // the number categories are asked for separately.
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A base ending in "v1//" becomes "v1", so the path appended in `send` follows exactly one slash.
std::string trim_trailing_slashes(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

}  // namespace

// Carries the server's requested delay beside the error from `send` to `transcribe`. An empty
// `retry_after` selects the recognizer's own growing delay.
struct CloudRecognizer::Failure {
    SpeechError error;
    std::optional<std::chrono::milliseconds> retry_after;
};

CloudRecognizer::CloudRecognizer(CloudSpeechConfig config, const RecognizeOptions& options, const Clock& clock)
    : m_config(std::move(config)), m_http(10s, 60s), m_clock(clock) {
    // Must be set before the language is chosen below, which depends on it. The test is on the
    // prefix, so "gpt-4o-transcribe" does not match.
    m_transcribe_fields = m_config.model.starts_with("gpt-transcribe");

    // For "auto" or an empty language `m_language` stays unset, and `send` then leaves the
    // language field out.
    if (!options.language.empty() && options.language != "auto") {
        m_language = options.language == "yue" && !m_transcribe_fields ? "zh" : options.language;
    }

    if (m_config.model == diarize_model) return;  // takes neither keywords nor a prompt
    if (m_transcribe_fields) {
        // Each keyword travels as a form field of its own.
        for (const std::string& term : options.keywords) {
            // A term with an angle bracket or a line break is dropped whole, not cleaned up.
            if (term.find_first_of("<>\r\n") == std::string::npos) m_keywords.push_back(term);
        }
        return;
    }
    // The list is kept beside the joined prompt because `only_keywords` compares the reply with
    // the single terms. Without keywords `m_prompt` stays unset, which also turns off the echo
    // check in `recognize`.
    m_keywords = options.keywords;
    if (!m_keywords.empty()) {
        std::string prompt;
        for (const std::string& term : m_keywords) {
            if (!prompt.empty()) prompt += "、";
            prompt += term;
        }
        m_prompt = std::move(prompt);
    }
}

// Makes one attempt. Problems found before sending return early; afterwards the response head, if
// there was one, decides before the transport result does.
std::expected<std::string, CloudRecognizer::Failure> CloudRecognizer::send(
    const std::string& wav, const std::optional<std::string>& prompt, const CancelFlag* cancel) const {
    const auto fail = [](SpeechError error, std::optional<std::chrono::milliseconds> delay = std::nullopt) {
        return std::unexpected(Failure{std::move(error), delay});
    };

    support::http::MultipartForm form;
    // Once one field fails, `built` short-circuits the later additions, so a single check after
    // the last field is enough.
    bool built = form.add_file("file", "audio.wav", "audio/wav", wav) && form.add_text("model", m_config.model);
    if (m_transcribe_fields) {
        if (m_language) built = built && form.add_text("languages[]", *m_language);
        for (const std::string& keyword : m_keywords) built = built && form.add_text("keywords[]", keyword);
    } else {
        built = built && form.add_text("response_format", "json");
        if (m_config.model == diarize_model) built = built && form.add_text("chunking_strategy", "auto");
        if (m_language) built = built && form.add_text("language", *m_language);
    }
    if (prompt) built = built && form.add_text("prompt", *prompt);
    if (!built) return fail(cloud_error(true, "云端识别出错"));

    auto client = m_http.client();
    if (!client) return fail(std::move(client.error()));

    support::http::Request request{.method = support::http::Method::post,
                                   .url = trim_trailing_slashes(m_config.base_url) + "/audio/transcriptions"};
    request.headers.push_back({"Content-Type", form.content_type()});
    if (m_config.api_key && !m_config.api_key->empty()) {
        // Never logged: nothing in this library writes request headers anywhere.
        if (!header_value(*m_config.api_key)) return fail(cloud_error(false, "云端识别地址无效"));
        request.headers.push_back({"Authorization", "Bearer " + *m_config.api_key});
    }
    request.body = form.body();

    std::optional<support::http::ResponseHead> head;
    std::string body;
    bool too_long = false;
    const auto on_head = [&](const support::http::ResponseHead& h) {
        // Stored before the status is judged, because the code after the stream needs the head
        // even when this callback declines the body.
        head = h;
        return h.status >= 200 && h.status <= 299;  // an error reply is judged by its head alone
    };
    const auto on_body = [&](std::string_view piece) {
        // Tested before appending, so `body` never grows past the limit; a reply of exactly 16 MiB
        // still fits.
        if (body.size() + piece.size() > reply_limit) {
            too_long = true;
            return false;
        }
        body.append(piece);
        return true;
    };
    const auto done = (*client)->stream(http::Http::prepare(std::move(request)), on_head, on_body, cancel);

    // Comes before any look at `done`: declining the body of an error reply ends the stream early,
    // and the status, not that early end, is what the user should be told.
    if (head && (head->status < 200 || head->status > 299)) return fail(status_error(head->status), retry_after(*head));
    if (head) {
        if (!done || too_long) return fail(unreadable_reply());
        auto reply = domain::json::read_text<Reply>(body);
        if (!reply) return fail(unreadable_reply());
        return std::move(reply->text);
    }
    // Without a head no status exists, so the transport error is sorted instead. Of these three
    // outcomes only the last is retryable.
    if (done.error().kind == support::http::ErrorKind::cancelled) return fail(SpeechError::cancelled());
    if (done.error().kind == support::http::ErrorKind::invalid_request) return fail(cloud_error(false, "云端识别地址无效"));
    return fail(cloud_error(true, "云端识别失败：" + http::network_message(done.error())));
}

Result<std::string> CloudRecognizer::transcribe(const std::string& wav, const std::optional<std::string>& prompt,
                                                const CancelFlag* cancel) const {
    for (int attempt = 1;; ++attempt) {
        if (cancel && cancel->cancelled()) return std::unexpected(SpeechError::cancelled());
        auto text = send(wav, prompt, cancel);
        if (text) return std::move(*text);
        Failure& failure = text.error();
        const bool again = failure.error.kind() == ErrorKind::Cloud && failure.error.retryable();
        // Tested before the sleep, so the third failure returns at once instead of waiting for an
        // attempt that will not come.
        if (!again || attempt == max_attempts) return std::unexpected(std::move(failure.error));
        // The server's delay replaces the computed one and is not added to it. Without it the
        // waits are 1000 ms after the first attempt and 2000 ms after the second.
        if (m_clock.sleep(failure.retry_after.value_or(m_retry_delay * attempt), cancel)) {
            return std::unexpected(SpeechError::cancelled());
        }
    }
}

// Cuts the text into runs of letters and digits and requires each run to equal a keyword exactly,
// case included. With the keywords Kafka and Redis, "Kafka、Redis。" is true and "Kafka starts" is
// false.
bool CloudRecognizer::only_keywords(std::string_view text) const {
    const auto chars = domain::text::decode_all(text);
    std::size_t words = 0;
    std::size_t i = 0;
    while (i < chars.size()) {
        if (!alphanumeric(chars[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < chars.size() && alphanumeric(chars[end])) ++end;
        const std::vector<char32_t> word(chars.begin() + static_cast<std::ptrdiff_t>(i),
                                         chars.begin() + static_cast<std::ptrdiff_t>(end));
        if (std::ranges::find(m_keywords, domain::text::encode(word)) == m_keywords.end()) return false;
        ++words;
        i = end;
    }
    // Empty text or bare punctuation has no words and is not taken for an echo.
    return words > 0;
}

Result<std::vector<Utterance>> CloudRecognizer::recognize(std::span<const float> samples, std::uint32_t offset_ms,
                                                          std::span<const SampleRange> spans,
                                                          const CancelFlag* cancel) const {
    const std::string wav = audio::wav::wav_bytes(samples);
    std::string text = SPEECH_TRY(transcribe(wav, m_prompt, cancel));
    if (m_prompt && only_keywords(text)) {
        // The service may echo the prompt back over silence; ask once more
        // without it, and keep nothing if it echoes the vocabulary again.
        text = SPEECH_TRY(transcribe(wav, std::nullopt, cancel));
        if (only_keywords(text)) text.clear();
    }
    std::vector<text::TimeSpan> ms;
    ms.reserve(spans.size());
    for (const SampleRange& s : spans) {
        // The spans count from the start of `samples`; adding the offset turns them into track
        // times.
        ms.push_back({offset_ms + audio::samples_to_ms(s.start), offset_ms + audio::samples_to_ms(s.end)});
    }
    return text::distribute(text, ms);
}

}  // namespace speech::recognize
