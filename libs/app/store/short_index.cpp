#include "app/store/short_index.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstring>

#include "app/log.h"
#include "app/store/db.h"
#include "app/store/pairs.h"
#include "app/store/search.h"
#include "domain/text/utf8.h"

namespace app::store::short_index {

namespace {

constexpr std::string_view target = "kelvary::store";

// Calls `emit(token)` for each token of a stored text; stops at the first
// non-zero result and returns it. The text is read up to its first NUL, as
// the scan reads it.
template <class Emit>
int each_token(std::string_view text, Emit&& emit) {
    if (const void* nul = std::memchr(text.data(), 0, text.size()))
        text = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
    if (text.empty()) return 0;
    if (!domain::text::is_valid(text)) return emit(odd_token);
    // Folding keeps one character for one, so the folded text's characters
    // are the text's, folded.
    const std::string folded = search::fold(text);
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < folded.size(); i += domain::text::decode(folded, i).second) starts.push_back(i);
    starts.push_back(folded.size());
    const std::string_view all(folded);
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        if (const int rc = emit(all.substr(starts[i], starts[i + 1] - starts[i]))) return rc;
        if (i + 2 < starts.size())
            if (const int rc = emit(all.substr(starts[i], starts[i + 2] - starts[i]))) return rc;
    }
    return 0;
}

int folded_tokenize(void*, void* context, int flags, const char* text, int size,
                    int (*token)(void*, int, const char*, int, int, int)) {
    if (size <= 0 || !text) return SQLITE_OK;
    // A query's phrase is one token as query_for built it.
    if (flags & FTS5_TOKENIZE_QUERY) return token(context, 0, text, size, 0, size);
    return each_token(std::string_view(text, static_cast<std::size_t>(size)), [&](std::string_view t) {
        return token(context, 0, t.data(), static_cast<int>(t.size()), 0, size);
    });
}

// The index and the table whose rows it indexes.
struct Indexed {
    std::string_view index;
    std::string_view source;
};
constexpr Indexed indexes[] = {{lines_index, "segment"}, {docs_index, "doc"}};

}  // namespace

bool install(sqlite3* db) { return pairs::add_tokenizer(db, "folded", folded_tokenize); }

std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> out;
    each_token(text, [&](std::string_view t) {
        out.emplace_back(t);
        return 0;
    });
    return out;
}

std::optional<std::string> query_for(std::string_view folded_term) {
    if (folded_term.empty() || folded_term.find('\0') != std::string_view::npos ||
        !domain::text::is_valid(folded_term) || domain::text::char_count(folded_term) > 2)
        return std::nullopt;
    // Fold again as the index folded the text (folding twice changes nothing
    // for a folded term, but a caller's term need not be).
    return search::fts_phrase(search::fold(folded_term)) + " OR " + search::fts_phrase(odd_token);
}

Result<bool> ready(Connection& conn, std::string_view name) {
    const auto waiting = APP_TRY(conn.query_row("SELECT count(*) FROM index_fill WHERE name = ?1",
                                                [](const Row& r) { return r.get<std::int64_t>(0); }, name));
    return waiting.value_or(0) == 0;
}

Result<bool> fill_step(Db& db, std::int64_t batch) {
    const bool stepped = APP_TRY(db.transaction([&](Tx& tx) -> Result<bool> {
        for (const auto& [index, source] : indexes) {
            struct Range {
                std::int64_t next, top;
            };
            const auto range = APP_TRY(tx->query_row(
                "SELECT next, top FROM index_fill WHERE name = ?1",
                [](const Row& r) -> Result<Range> { return Range{APP_TRY(r.get<std::int64_t>(0)), APP_TRY(r.get<std::int64_t>(1))}; },
                index));
            if (!range) continue;
            const std::int64_t end = range->top - range->next < batch ? range->top : range->next + batch - 1;
            APP_TRY(tx->execute("INSERT INTO " + std::string(index) + "(rowid, text) SELECT rowid, text FROM " +
                                    std::string(source) + " WHERE rowid BETWEEN ?1 AND ?2",
                                range->next, end));
            if (end >= range->top) {
                APP_TRY(tx->execute("DELETE FROM index_fill WHERE name = ?1", index));
                log::info(target, "短词索引已建好", {{"index", std::string(index)}});
            } else {
                APP_TRY(tx->execute("UPDATE index_fill SET next = ?2 WHERE name = ?1", index, end + 1));
            }
            return true;
        }
        return false;
    }));
    if (!stepped) return false;
    return db.read([](Connection& c) -> Result<bool> {
        return APP_TRY(c.query_row("SELECT count(*) FROM index_fill", [](const Row& r) { return r.get<std::int64_t>(0); }))
                   .value_or(0) > 0;
    });
}

Filler::Filler(std::shared_ptr<Db> db) {
    m_thread = std::thread([this, db = std::move(db)] {
        // Background work: whatever else wants the processor comes first.
        errno = 0;
        const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        if (errno == 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(base + 10, 19));
        while (!m_stop.load()) {
            auto more = fill_step(*db);
            if (!more) {
                log::warn(target, "短词索引未能建完，下次启动时继续", {{"error", more.error().debug()}});
                break;
            }
            if (!*more) break;
            // Writers queue on the same mutex: let them in between batches.
            std::this_thread::yield();
        }
        m_finished.store(true);
    });
}

Filler::~Filler() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace app::store::short_index
