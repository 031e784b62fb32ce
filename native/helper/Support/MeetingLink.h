#pragma once

// Finds the join link of an online meeting in a calendar event's texts.
// Seven services are recognised by their meeting hosts and the shape of the
// path; Microsoft Outlook's Safe Links redirects are looked through to the
// link they carry. Pure text logic; safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace helper::meeting_link {

// Searches the texts in order (absent ones are skipped), each from left to
// right, and returns the first meeting link found.
std::optional<std::string> find(std::span<const std::optional<std::string>> texts);

// The meeting link a candidate stands for: the candidate itself after
// clean-up ("&amp;" as "&", trailing punctuation removed), or the target of a
// Safe Links redirect; nothing when it is not a meeting link.
std::optional<std::string> recognize(std::string_view candidate);

// Every link-shaped piece of `text`, in order (the candidate pattern).
std::vector<std::string> candidates(std::string_view text);

// One row of the service table.
struct Service {
    std::string_view name;
    std::vector<std::string_view> hosts;
};

// The services, in the order they are tried.
const std::vector<Service>& services();

// Outlook's Safe Links redirect host.
inline constexpr std::string_view safe_links_host = "safelinks.protection.outlook.com";

}  // namespace helper::meeting_link
