/*
 * Matches the parsed host of a URL against a fixed list of spellings; an unparsable URL is not
 * local.
 */
#include "llm/loopback.h"

#include "support/http/url.h"

namespace llm::local {

bool is_local(std::string_view url) {
    const auto parsed = support::http::parse_url(url);
    if (!parsed) return false;
    const auto& h = parsed->host;
    return h == "localhost" || h == "127.0.0.1" || h == "0.0.0.0" || h == "[::1]" || h == "::1";
}

}  // namespace llm::local
