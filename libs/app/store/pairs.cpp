/*
 * Cuts text into overlapping two-character tokens and registers that cutting with SQLite's FTS5.
 * each_pair_token does the work for both the FTS5 callback and tokens(), so the two agree on the
 * same text. add_tokenizer fetches the connection's FTS5 interface and hands it a generic method
 * table, with the actual tokenize function travelling as context.
 */
#include "app/store/pairs.h"

#include <sqlite3.h>

#include <cstring>

#include "domain/text/utf8.h"

namespace app::store::pairs {

namespace {

// Calls `emit(token, start, end)` for each token of `text`, byte offsets into
// it; stops at the first non-zero result and returns it.
template <class Emit>
int each_pair_token(std::string_view text, Emit&& emit) {
    if (const void* nul = std::memchr(text.data(), 0, text.size()))
        text = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
    if (text.empty()) return 0;
    // ASCII lower-casing changes no lengths, so offsets found in the lowered copy also fit the
    // original text.
    const std::string lowered = domain::text::to_lower_ascii(text);
    // Start of each character, and one past the last.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < lowered.size();) {
        const auto [c, len] = domain::text::decode(lowered, i);
        // No pair has been emitted yet at this point, so a malformed line yields this one token
        // and nothing else.
        if (c == 0xfffd && len == 1) return emit(odd_token, 0, text.size());  // U+FFFD itself takes 3 bytes
        starts.push_back(i);
        i += len;
    }
    starts.push_back(lowered.size());
    const std::string_view all(lowered);
    if (starts.size() == 2) return emit(all, 0, all.size());
    // For "会议A" starts is 0, 3, 6, 7, which gives bytes 0 to 6 and then 3 to 7, the second as
    // "议a".
    for (std::size_t i = 0; i + 2 < starts.size(); ++i)
        if (const int rc = emit(all.substr(starts[i], starts[i + 2] - starts[i]), starts[i], starts[i + 2])) return rc;
    return 0;
}

// ---- the full-text module's tokenizer interface ----

int pairs_tokenize(void*, void* context, int, const char* text, int size,
             int (*token)(void*, int, const char*, int, int, int)) {
    if (size <= 0 || !text) return SQLITE_OK;
    return each_pair_token(std::string_view(text, static_cast<std::size_t>(size)),
                      [&](std::string_view t, std::size_t start, std::size_t end) {
                          return token(context, 0, t.data(), static_cast<int>(t.size()), static_cast<int>(start),
                                       static_cast<int>(end));
                      });
}

// FTS5 gives out its interface through a bound pointer that the step fills in; without the module
// the prepare fails and api stays null.
fts5_api* fts5_of(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(st);
    }
    sqlite3_finalize(st);
    return api;
}

}  // namespace

bool add_tokenizer(sqlite3* db, const char* name, Tokenize tokenize) {
    fts5_api* api = fts5_of(db);
    if (!api) return false;
    // The tokenizer keeps no state: the instance is its xTokenize.
    struct Methods {
        static int create(void* context, const char**, int, Fts5Tokenizer** out) {
            *out = static_cast<Fts5Tokenizer*>(context);
            return SQLITE_OK;
        }
        static void destroy(Fts5Tokenizer*) {}
        static int tokenize(Fts5Tokenizer* self, void* context, int flags, const char* text, int size,
                            int (*token)(void*, int, const char*, int, int, int)) {
            return (*reinterpret_cast<Tokenize*>(self))(nullptr, context, flags, text, size, token);
        }
    };
    // One table serves every tokenizer name, because the function to run comes from the context.
    static fts5_tokenizer methods{Methods::create, Methods::destroy, Methods::tokenize};
    // This lives on the heap because FTS5 keeps the pointer after the call; the deleter below
    // frees it.
    auto* held = new Tokenize(tokenize);
    return api->xCreateTokenizer(api, name, held, &methods, [](void* p) { delete static_cast<Tokenize*>(p); }) ==
           SQLITE_OK;
}

bool install(sqlite3* db) { return add_tokenizer(db, "pairs", pairs_tokenize); }

std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> out;
    each_pair_token(text, [&](std::string_view t, std::size_t, std::size_t) {
        // The view points into a buffer local to each_pair_token, so the token is copied.
        out.emplace_back(t);
        return 0;
    });
    return out;
}

}  // namespace app::store::pairs
