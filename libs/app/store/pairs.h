#pragma once

// The tokenizer of the line index the question ranking reads ("pairs"): every
// two neighbouring characters of a line, ASCII letters lower-cased, the line
// read up to its first NUL, which is how `LIKE` reads it. A line of one
// character gives that character; a line that is not well-formed UTF-8 gives
// the one token U+0001 (`odd_token`), so such lines can always be found and
// checked the slow way. Any term of two or more characters of well-formed
// UTF-8 that a line holds (as `LIKE` decides it) therefore has all its pairs
// among the line's tokens.

#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace app::store::pairs {

inline constexpr std::string_view odd_token = "\x01";

// Makes the tokenizer known to a connection; the index and the triggers that
// keep it need it on every connection that reads the index or writes lines.
// False when the connection's SQLite has no full-text module.
bool install(sqlite3* db);

// The signature of a full-text tokenizer's xTokenize.
using Tokenize = int (*)(void* tokenizer, void* context, int flags, const char* text, int size,
                         int (*token)(void*, int, const char*, int, int, int));

// Makes a tokenizer without state or arguments known to a connection under
// `name`. False when the connection's SQLite has no full-text module.
bool add_tokenizer(sqlite3* db, const char* name, Tokenize tokenize);

// The tokens of a text as the index stores them, in order (repeats kept).
std::vector<std::string> tokens(std::string_view text);

}  // namespace app::store::pairs
