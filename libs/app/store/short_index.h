#pragma once

// The index of one- and two-character search terms: every character of a
// transcript line or doc text and every two neighbouring ones, letter case
// folded as search folds it (tokenizer "folded"), in the full-text tables
// segment_short_fts and doc_short_fts. Search asks it for the rows that may
// hold a short term and checks each of them as the scan would, so it only
// has to find every row the scan finds: text that is not well-formed UTF-8
// gives the one token U+0001 (`odd_token`) and is always checked.
//
// An archive that had lines before the index existed gets them indexed
// after start-up, a batch at a time (`fill_step`); until its table is
// filled, search scans as it did before (`ready`). The table "index_fill"
// holds, per index, the range of source rowids still to be indexed; the
// triggers leave rows in that range to the filling.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/error.h"

struct sqlite3;

namespace app::store {
class Connection;
class Db;
}  // namespace app::store

namespace app::store::short_index {

inline constexpr std::string_view odd_token = "\x01";
inline constexpr std::string_view lines_index = "segment_short_fts";
inline constexpr std::string_view docs_index = "doc_short_fts";

// Makes the tokenizer known to a connection; every connection that reads the
// index or writes lines or docs needs it. False without the full-text module.
bool install(sqlite3* db);

// The tokens of a text as the index stores them, in order (repeats kept).
std::vector<std::string> tokens(std::string_view text);

// The full-text query for the rows that may hold `folded_term` (folded as
// search folds terms); none for a term the index cannot answer for (empty,
// more than two characters, not well-formed UTF-8 or holding NUL).
std::optional<std::string> query_for(std::string_view folded_term);

// Whether the index `name` (lines_index or docs_index) holds every row.
Result<bool> ready(Connection& conn, std::string_view name);

// Indexes up to `batch` rows still waiting, in one transaction. True while
// rows remain to be indexed.
Result<bool> fill_step(Db& db, std::int64_t batch = 4000);

// Fills the indexes on a thread of its own until they are full or it is
// destroyed; a failing step is logged and the filling stops until the next
// start.
class Filler {
public:
    explicit Filler(std::shared_ptr<Db> db);
    ~Filler();
    Filler(const Filler&) = delete;
    Filler& operator=(const Filler&) = delete;

    // Whether the thread has finished (filled, failed or stopped).
    bool finished() const { return m_finished.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

}  // namespace app::store::short_index
