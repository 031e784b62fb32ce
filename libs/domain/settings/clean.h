#pragma once

// Normalising what the user types into the settings: terms, names, folders,
// addresses, and the hint shown in place of a stored key.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ask/records.h"

namespace domain::settings {

inline constexpr std::size_t max_term_chars = 60;
inline constexpr std::size_t max_terms = 500;

inline constexpr std::string_view folder_outside_vault = "文件夹须位于 Obsidian 仓库内，不能包含「..」";
inline constexpr std::string_view mcp_scope_refused = "外部客户端的范围只能是全部会议或某个文件夹";

// `text` without Unicode White_Space at either end.
std::string_view trim_space(std::string_view text);

// Each term's whitespace runs collapsed to one space and its ends trimmed;
// empty terms, terms over 60 characters (Unicode scalar values) and exact
// repeats dropped; at most the first 500 kept, in input order.
std::vector<std::string> clean_vocabulary(std::span<const std::string> terms);

// The user's name cleaned as a one-term vocabulary; "" when it was dropped.
std::string clean_user_name(std::string_view name);

// A vault path that is blank after trimming means no vault; any other is
// kept as typed.
std::optional<std::string> clean_vault(const std::optional<std::string>& vault);

// The folder split at "/", pieces trimmed, empty and "." pieces dropped,
// joined again with "/". A ".." piece is refused with `folder_outside_vault`.
std::expected<std::string, std::string_view> clean_obsidian_folder(std::string_view folder);

// Outside clients may see all meetings or one folder, never a single meeting
// (refused with `mcp_scope_refused`).
std::expected<void, std::string_view> check_mcp_scope(const ask::AskScope& scope);

// The last 4 characters of a key of at least 12 characters, else none. The
// key is not trimmed.
std::optional<std::string> key_hint(std::string_view key);

// An address in the form used to compare and store it: Unicode whitespace
// trimmed at both ends, then every trailing "/" removed.
std::string trim_url(std::string_view url);

// The display name for a service known only by its address: the text after
// the first "://" (all of it without one) and after any "user:password@",
// up to the first "/" or ":"; "自定义" when that is empty.
std::string name_from_url(std::string_view url);

}  // namespace domain::settings
