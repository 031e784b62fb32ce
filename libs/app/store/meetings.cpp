#include "app/store/meetings.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

#include "app/store/transcripts.h"
#include "domain/json/read.h"
#include "domain/json/writer.h"
#include "domain/text/utf8.h"
#include "support/process/fd.h"
#include "support/unnamed_file.h"

namespace app::store::meetings {

namespace {

using domain::meeting::MeetingSource;
using domain::meeting::MeetingStatus;
using domain::meeting::MeetingSummary;

#define SUMMARY_SELECT                                                                                     \
    "SELECT m.id, m.title, m.started_at, m.duration_ms, m.status, m.error, m.source, m.folder_id, "        \
    "m.audio IS NOT NULL, m.trashed_at, n.id IS NOT NULL, n.tldr, "                                       \
    "(SELECT COUNT(*) FROM action a WHERE a.meeting_id = m.id AND a.done = 0), "                          \
    "EXISTS (SELECT 1 FROM meeting_lines l WHERE l.meeting_id = m.id) "                                    \
    "FROM meeting m LEFT JOIN minutes n ON n.id = m.current_minutes_id"

template <class T>
Result<T> json_column(const std::string& text, std::string_view what) {
    auto v = domain::json::read_text<T>(text);
    if (!v) return std::unexpected(unreadable(what, text));
    return std::move(*v);
}

Result<MeetingSummary> read_row(const Row& r) {
    MeetingSummary s;
    s.id = APP_TRY(r.get<std::string>(0));
    s.title = APP_TRY(r.get<std::string>(1));
    s.started_at = APP_TRY(r.get<std::int64_t>(2));
    s.duration_ms = APP_TRY(r.get<std::uint32_t>(3));
    s.status = APP_TRY(enum_of<MeetingStatus>(APP_TRY(r.get<std::string>(4)), "status"));
    s.error = APP_TRY(r.get<std::optional<std::string>>(5));
    s.source = APP_TRY(enum_of<MeetingSource>(APP_TRY(r.get<std::string>(6)), "source"));
    s.folder_id = APP_TRY(r.get<std::optional<std::string>>(7));
    s.has_audio = APP_TRY(r.get<bool>(8));
    s.trashed_at = APP_TRY(r.get<std::optional<std::int64_t>>(9));
    s.has_minutes = APP_TRY(r.get<bool>(10));
    s.tldr = APP_TRY(r.get<std::optional<std::string>>(11));
    if (s.tldr && s.tldr->empty()) s.tldr.reset();
    s.open_action_count = APP_TRY(r.get<std::uint32_t>(12));
    s.has_transcript = APP_TRY(r.get<bool>(13));
    return s;
}

Result<std::vector<std::string>> ids(Connection& conn, std::string_view sql, auto... args) {
    return conn.query_all(sql, [](const Row& r) { return r.get<std::string>(0); }, args...);
}

}  // namespace

std::string_view status_text(MeetingStatus status) {
    return domain::json::Enum<MeetingStatus>::names[static_cast<std::size_t>(status)];
}

Result<MeetingSummary> get(Connection& conn, std::string_view id) {
    auto row = APP_TRY(conn.query_row(SUMMARY_SELECT " WHERE m.id = ?1", read_row, id));
    if (!row) return std::unexpected(AppError::not_found("会议不存在或已删除"));
    row->speakers = APP_TRY(transcripts::speakers(conn, id));
    return std::move(*row);
}

// The filter's conditions over `m`, binding ?1 to ?5 (FILTER_ARGS).
#define LIST_WHERE                                                                                        \
    " WHERE (m.trashed_at IS NOT NULL) = ?1 AND (?2 IS NULL OR m.folder_id = ?2)"                          \
    " AND (?3 = 0 OR EXISTS (SELECT 1 FROM action a WHERE a.meeting_id = m.id AND a.done = 0))"           \
    " AND (?4 IS NULL OR m.started_at >= ?4) AND (?5 IS NULL OR m.id <> ?5)"
#define FILTER_ARGS(f) (f).trashed ? 1 : 0, (f).folder_id, (f).open_actions ? 1 : 0, (f).since, (f).except
#define LIST_ORDER " ORDER BY m.started_at DESC, m.id DESC"

Result<std::vector<MeetingSummary>> list(Connection& conn, const ListFilter& filter) {
    auto rows = APP_TRY(conn.query_all(SUMMARY_SELECT LIST_WHERE LIST_ORDER, read_row, FILTER_ARGS(filter)));
    std::unordered_map<std::string, std::vector<domain::meeting::Speaker>> groups;
    auto st = APP_TRY(conn.prepare("SELECT meeting_id, idx, name FROM speaker ORDER BY meeting_id, idx"));
    APP_TRY(st.for_each([&](const Row& r) -> Result<void> {
        auto meeting = APP_TRY(r.get<std::string>(0));
        const auto idx = APP_TRY(r.get<std::uint32_t>(1));
        const auto name = APP_TRY(r.get<std::optional<std::string>>(2));
        groups[std::move(meeting)].push_back(transcripts::speaker_of(idx, name));
        return {};
    }));
    for (auto& s : rows) {
        auto it = groups.find(s.id);
        if (it != groups.end()) s.speakers = std::move(it->second);
    }
    return rows;
}

namespace {

// KiB of page cache a read that takes each page about once may use (the
// outline's scan of every meeting, a window of the list, the start's look
// for unfinished and long-trashed meetings): a larger cache holds only pages
// it is done with, and grows the process with the archive up to each
// connection's whole cache.
constexpr int scan_cache_kib = 256;

// The connection's page cache held to `kib` while this lives, then given
// back its own size. Shrinking the cache frees the pages beyond it.
class SmallCache {
public:
    SmallCache(Connection& conn, int kib) : m_conn(conn) {
        m_before = conn.query_row("PRAGMA cache_size", [](const Row& r) { return r.get<std::int64_t>(0); })
                       .value_or(std::nullopt);
        if (m_before) (void)conn.execute_batch("PRAGMA cache_size = -" + std::to_string(kib));
    }
    ~SmallCache() {
        if (m_before) (void)m_conn.execute_batch("PRAGMA cache_size = " + std::to_string(*m_before));
    }
    SmallCache(const SmallCache&) = delete;
    SmallCache& operator=(const SmallCache&) = delete;

private:
    Connection& m_conn;
    std::optional<std::int64_t> m_before;
};

}  // namespace

Result<std::vector<MeetingSummary>> window(Connection& conn, const ListFilter& filter, std::uint32_t limit,
                                           const std::optional<Cursor>& after) {
    // A window's rows are read once: their pages are of no use to the next
    // window, a screen further on or a jump away.
    const SmallCache cache(conn, scan_cache_kib);
    // The cursor's bound on the start time alone lets the start-time index
    // find the window's first row.
    auto rows = after ? APP_TRY(conn.query_all(SUMMARY_SELECT LIST_WHERE
                                               " AND m.started_at <= ?6 AND (m.started_at < ?6 OR m.id < ?7)"
                                               LIST_ORDER " LIMIT ?8",
                                               read_row, FILTER_ARGS(filter), after->started_at, after->id,
                                               std::int64_t{limit}))
                      : APP_TRY(conn.query_all(SUMMARY_SELECT LIST_WHERE LIST_ORDER " LIMIT ?6", read_row,
                                               FILTER_ARGS(filter), std::int64_t{limit}));
    for (auto& s : rows) s.speakers = APP_TRY(transcripts::speakers(conn, s.id));
    return rows;
}

// The outline's rows in the list's order, each with its id inline: those of
// the form this program gives (a UUID in lower-case hex) as the 16 bytes
// they spell, which order as their text does; others in `texts`. Past
// `held_rows` meetings the rows are sorted in runs that go to an unnamed
// file beside the database, merged there, and read back a block at a time,
// so what the outline holds does not grow with the archive.
struct OutlineText::Rows {
    static constexpr std::size_t uuid_size = 36;
    // 25 bytes a meeting, unaligned: the sort moves each row whole and finds
    // a packed id without a second look-up.
    struct [[gnu::packed]] Row {
        std::int64_t started_at;
        char id[16];  // packed: the UUID's bytes; else where its text is in `texts`, and its size
        std::uint8_t packed : 1;
        std::uint8_t lined : 1;
    };
    static_assert(sizeof(Row) == 25);
    static constexpr std::size_t held_rows = 4096;
    static constexpr std::size_t block_rows = 1024;  // read back at a time

    std::uint64_t total = 0;
    std::uint64_t with_actions = 0;
    std::string texts;  // the ids of other forms, end to end
    // In memory: every row, in order once sorted. Spilled: the rows being
    // gathered, then the block read back, whose first row is `first`.
    std::vector<Row> rows;
    support::process::Fd fd;
    struct Run {
        std::uint64_t at, count;
    };
    std::vector<Run> runs;
    std::uint64_t file_end = 0;
    std::uint64_t sorted_at = 0, count = 0;  // the merged rows in the file
    std::size_t first = 0;

    void add(std::int64_t started_at, std::string_view id, bool lined);
    // The id's text, spelt into `room` when packed.
    std::string_view id(const Row& r, char (&room)[uuid_size]) const;
    bool before(const Row& a, const Row& b) const;

    bool spilled() const { return !runs.empty(); }
    std::size_t size() const { return spilled() ? static_cast<std::size_t>(count) : rows.size(); }
    // Row `i` in the list's order, valid until the next call; reading in
    // ascending order reads the file once. Null when it cannot be read.
    const Row* at(std::size_t i);
};

namespace {

using OutlineRows = OutlineText::Rows;

// Where the 32 hex digits of a UUID's text are.
constexpr std::array<std::uint8_t, 32> hex_places = {0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 14, 15, 16, 17,
                                                     19, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35};

// Each character's value as a lower-case hex digit, or -1.
constexpr auto hex_values = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    return t;
}();

int hex_value(char c) { return hex_values[static_cast<unsigned char>(c)]; }

// The 16 bytes of a UUID in lower-case hex ("8-4-4-4-12"); false for any other text.
bool pack_uuid(std::string_view id, char* out) {
    if (id.size() != OutlineRows::uuid_size || id[8] != '-' || id[13] != '-' || id[18] != '-' || id[23] != '-')
        return false;
    int bad = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        const int high = hex_value(id[hex_places[2 * i]]);
        const int low = hex_value(id[hex_places[2 * i + 1]]);
        bad |= high | low;  // negative once any is no digit
        out[i] = static_cast<char>((high << 4) | (low & 0xf));
    }
    return bad >= 0;
}

void unpack_uuid(const char* in, char* out) {
    constexpr char digits[] = "0123456789abcdef";
    out[8] = out[13] = out[18] = out[23] = '-';
    for (std::size_t i = 0; i < 16; ++i) {
        const auto byte = static_cast<unsigned char>(in[i]);
        out[hex_places[2 * i]] = digits[byte >> 4];
        out[hex_places[2 * i + 1]] = digits[byte & 0xf];
    }
}

}  // namespace

void OutlineText::Rows::add(std::int64_t started_at, std::string_view id, bool lined) {
    Row& r = rows.emplace_back();
    r.started_at = started_at;
    r.lined = lined;
    r.packed = pack_uuid(id, r.id);
    if (r.packed) return;
    const std::array<std::uint32_t, 2> place{static_cast<std::uint32_t>(texts.size()), static_cast<std::uint32_t>(id.size())};
    std::memcpy(r.id, place.data(), sizeof place);
    texts += id;
}

std::string_view OutlineText::Rows::id(const Row& r, char (&room)[uuid_size]) const {
    if (r.packed) {
        unpack_uuid(r.id, room);
        return {room, uuid_size};
    }
    std::array<std::uint32_t, 2> place;
    std::memcpy(place.data(), r.id, sizeof place);
    return std::string_view(texts).substr(place[0], place[1]);
}

// The list's order: start time newest first, then id descending (the store
// compares ids bytewise, as std::string_view does).
bool OutlineText::Rows::before(const Row& a, const Row& b) const {
    const std::int64_t at_a = a.started_at, at_b = b.started_at;
    if (at_a != at_b) return at_a > at_b;
    if (a.packed && b.packed) return std::memcmp(a.id, b.id, sizeof a.id) > 0;
    char room_a[uuid_size], room_b[uuid_size];
    return id(a, room_a) > id(b, room_b);
}

const OutlineText::Rows::Row* OutlineText::Rows::at(std::size_t i) {
    if (!spilled()) return &rows[i];
    if (i < first || i >= first + rows.size()) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_rows, count - i));
        rows.resize(n);
        if (support::unnamed_file::read_at(fd.get(), rows.data(), n * sizeof(Row), sorted_at + i * sizeof(Row))) {
            rows.clear();
            return nullptr;
        }
        first = i;
    }
    return &rows[i - first];
}

namespace {

using OutlineRow = OutlineRows::Row;

void sort_rows(const OutlineRows& out, std::vector<OutlineRow>& rows) {
    std::sort(rows.begin(), rows.end(), [&](const OutlineRow& a, const OutlineRow& b) { return out.before(a, b); });
}

AppError unreadable_spill(const std::error_code& error) { return error::FileContext::doing(error, "读取会议列表"); }

// Sorts the gathered rows into a run after those already in the file;
// false when the file cannot be made or written.
bool spill_run(OutlineRows& out, const std::filesystem::path& dir) {
    if (!out.fd) out.fd = support::process::Fd(support::unnamed_file::open_in(dir, ".outline"));
    if (!out.fd) return false;
    sort_rows(out, out.rows);
    const std::uint64_t bytes = out.rows.size() * sizeof(OutlineRow);
    if (!support::unnamed_file::write_at(out.fd.get(), out.rows.data(), bytes, out.file_end)) return false;
    out.runs.push_back({out.file_end, out.rows.size()});
    out.file_end += bytes;
    out.rows.clear();
    return true;
}

// Everything back in memory, the runs written first (a full disk must not
// cost the list).
Result<void> take_back(OutlineRows& out) {
    std::vector<OutlineRow> all;
    std::uint64_t filed = 0;
    for (const auto& run : out.runs) filed += run.count;
    all.reserve(static_cast<std::size_t>(filed) + out.rows.size());
    for (const auto& run : out.runs) {
        const std::size_t from = all.size();
        all.resize(from + static_cast<std::size_t>(run.count));
        if (const auto error = support::unnamed_file::read_at(out.fd.get(), all.data() + from, run.count * sizeof(OutlineRow), run.at))
            return std::unexpected(unreadable_spill(error));
    }
    all.insert(all.end(), out.rows.begin(), out.rows.end());
    out.rows = std::move(all);
    out.runs.clear();
    out.fd.reset();
    out.file_end = 0;
    return {};
}

// Merges the runs into one sequence after them in the file, holding a few
// rows of each; false when a write fails.
Result<bool> merge_runs(OutlineRows& out) {
    struct Head {
        OutlineRows::Run run;
        std::uint64_t taken = 0;  // rows of the run read so far
        std::vector<OutlineRow> rows;
        std::size_t at = 0;
    };
    // The gathering room goes before the runs' own is taken.
    std::vector<OutlineRow>().swap(out.rows);
    const std::size_t per_run = std::max<std::size_t>(64, OutlineRows::held_rows / out.runs.size());
    std::vector<Head> heads;
    heads.reserve(out.runs.size());
    const auto refill = [&](Head& h) -> Result<void> {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(per_run, h.run.count - h.taken));
        h.rows.resize(n);
        h.at = 0;
        if (const auto error = support::unnamed_file::read_at(out.fd.get(), h.rows.data(), n * sizeof(OutlineRow),
                                                              h.run.at + h.taken * sizeof(OutlineRow)))
            return std::unexpected(unreadable_spill(error));
        h.taken += n;
        return {};
    };
    for (const auto& run : out.runs) {
        auto& h = heads.emplace_back(Head{run});
        APP_TRY(refill(h));
    }
    // The head whose row comes first on top.
    const auto later = [&](std::size_t a, std::size_t b) {
        return out.before(heads[b].rows[heads[b].at], heads[a].rows[heads[a].at]);
    };
    std::vector<std::size_t> heap;
    for (std::size_t k = 0; k < heads.size(); ++k)
        if (!heads[k].rows.empty()) heap.push_back(k);
    std::make_heap(heap.begin(), heap.end(), later);
    std::vector<OutlineRow> merged;
    merged.reserve(OutlineRows::block_rows);
    std::uint64_t written = out.file_end, count = 0;
    const auto flush = [&] {
        const std::uint64_t bytes = merged.size() * sizeof(OutlineRow);
        if (!support::unnamed_file::write_at(out.fd.get(), merged.data(), bytes, written)) return false;
        written += bytes;
        count += merged.size();
        merged.clear();
        return true;
    };
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        Head& h = heads[heap.back()];
        merged.push_back(h.rows[h.at]);
        if (++h.at == h.rows.size()) {
            if (h.taken < h.run.count) APP_TRY(refill(h));
            else h.rows.clear();
        }
        if (h.rows.empty()) heap.pop_back();
        else std::push_heap(heap.begin(), heap.end(), later);
        if (merged.size() == OutlineRows::block_rows && !flush()) return false;
    }
    if (!merged.empty() && !flush()) return false;
    out.sorted_at = out.file_end;
    out.count = count;
    return true;
}

// Where the rows of a large outline may go: beside the database, which is
// the user's own folder; none for a database without a file.
std::optional<std::filesystem::path> spill_folder(Connection& conn) {
    const char* file = sqlite3_db_filename(conn.handle(), "main");
    if (file == nullptr || *file == '\0') return std::nullopt;
    return std::filesystem::path(file).parent_path();
}

Result<std::unique_ptr<OutlineRows>> outline_rows(Connection& conn, const ListFilter& filter) {
    const SmallCache cache(conn, scan_cache_kib);
    auto out = std::make_unique<OutlineRows>();
    // Room for every meeting at once: the rows need not regrow and copy, and
    // what a narrower filter leaves unused is never touched.
    const auto all = APP_TRY(conn.query_row("SELECT count(*) FROM meeting", [](const Row& r) { return r.get<std::int64_t>(0); }));
    const auto most = static_cast<std::size_t>(std::max<std::int64_t>(all.value_or(0), 0));
    auto spill_to = most > OutlineRows::held_rows ? spill_folder(conn) : std::nullopt;
    out->rows.reserve(spill_to ? OutlineRows::held_rows : most);
    // Reading the rows in the order of the start-time index costs a table
    // look-up a row and a sort of equal start times; a plain scan sorted here
    // costs a quarter of that. SQLite gathers the meetings with open actions
    // once, in its own bounded cache.
    auto st = APP_TRY(conn.prepare(
        "SELECT m.id, m.started_at, m.status <> 'ready' OR COALESCE(n.tldr, '') <> '',"
        " m.id IN (SELECT meeting_id FROM action WHERE done = 0)"
        " FROM meeting m LEFT JOIN minutes n ON n.id = m.current_minutes_id"
        " WHERE (m.trashed_at IS NOT NULL) = ?1 AND (?2 IS NULL OR m.folder_id = ?2) AND (?3 IS NULL OR m.id <> ?3)"));
    APP_TRY(st.for_each(
        [&](const Row& r) -> Result<void> {
            const auto id = APP_TRY(r.get<std::string>(0));
            const auto started_at = APP_TRY(r.get<std::int64_t>(1));
            const bool actions = APP_TRY(r.get<bool>(3));
            // The counts take every row, the lists only those the rest of the filter keeps.
            ++out->total;
            if (actions) ++out->with_actions;
            if ((filter.open_actions && !actions) || (filter.since && started_at < *filter.since)) return {};
            out->add(started_at, id, APP_TRY(r.get<bool>(2)));
            if (spill_to && out->rows.size() >= OutlineRows::held_rows && !spill_run(*out, *spill_to)) {
                APP_TRY(take_back(*out));
                spill_to.reset();
            }
            return {};
        },
        filter.trashed ? 1 : 0, filter.folder_id, filter.except));
    if (out->spilled() && !out->rows.empty() && !spill_run(*out, *spill_to)) APP_TRY(take_back(*out));
    if (out->spilled() && !APP_TRY(merge_runs(*out))) APP_TRY(take_back(*out));
    if (!out->spilled()) sort_rows(*out, out->rows);
    return out;
}

}  // namespace

Result<domain::archive::MeetingOutline> outline(Connection& conn, const ListFilter& filter) {
    const auto rows = APP_TRY(outline_rows(conn, filter));
    domain::archive::MeetingOutline out;
    out.total = rows->total;
    out.with_actions = rows->with_actions;
    const std::size_t n = rows->size();
    out.ids.reserve(n);
    out.started_at.reserve(n);
    out.lined.reserve(n);
    char room[OutlineRows::uuid_size];
    for (std::size_t i = 0; i < n; ++i) {
        const auto* r = rows->at(i);
        if (r == nullptr) return std::unexpected(unreadable_spill(std::make_error_code(std::errc::io_error)));
        out.ids.emplace_back(rows->id(*r, room));
        out.started_at.push_back(std::int64_t{r->started_at});
        out.lined.push_back(r->lined);
    }
    return out;
}

OutlineText::OutlineText(std::unique_ptr<Rows> rows) : m_rows(std::move(rows)) {}
OutlineText::OutlineText(OutlineText&&) noexcept = default;
OutlineText& OutlineText::operator=(OutlineText&&) noexcept = default;
OutlineText::~OutlineText() = default;

bool OutlineText::next(std::string& out, std::size_t bytes) {
    enum Part : std::uint8_t { head, ids, started_at, lined, done };
    const std::size_t start = out.size();
    const auto full = [&] { return out.size() - start >= bytes; };
    // The next members of the current array while the piece has room; true
    // once the array is whole, then closed with `after`.
    const auto members = [&](auto&& write, std::string_view after, Part then) {
        const std::size_t n = m_rows->size();
        for (; m_at < n && !full(); ++m_at) {
            const auto* r = m_rows->at(m_at);
            if (r == nullptr) {
                m_failed = true;
                return false;
            }
            if (m_at > 0) out += ',';
            write(*r);
        }
        if (m_at < n) return false;
        out += after;
        m_part = then;
        m_at = 0;
        return true;
    };
    while (m_part != done && !m_failed && !full()) {
        switch (m_part) {
            case head:
                out += "{\"total\":";
                domain::json::append_integer(out, m_rows->total);
                out += ",\"withActions\":";
                domain::json::append_integer(out, m_rows->with_actions);
                out += ",\"ids\":[";
                m_part = ids;
                break;
            case ids: {
                char room[Rows::uuid_size];
                const auto id = [&](const Rows::Row& r) { domain::json::append_quoted(out, m_rows->id(r, room)); };
                // The other ids' text is done with once written.
                if (members(id, "],\"startedAt\":[", started_at)) std::string().swap(m_rows->texts);
                break;
            }
            case started_at:
                members([&](const Rows::Row& r) { domain::json::append_integer(out, std::int64_t{r.started_at}); }, "],\"lined\":[", lined);
                break;
            case lined:
                if (members([&](const Rows::Row& r) { out += r.lined ? "true" : "false"; }, "]}", done)) m_rows.reset();
                break;
            default:
                break;
        }
    }
    if (m_failed) {
        out.resize(start);
        return false;
    }
    return out.size() > start;
}

Result<OutlineText> outline_text(Connection& conn, const ListFilter& filter) {
    return OutlineText(APP_TRY(outline_rows(conn, filter)));
}

Result<std::string> outline_json(Connection& conn, const ListFilter& filter) {
    auto text = APP_TRY(outline_text(conn, filter));
    std::string out;
    while (text.next(out, 64 * 1024)) {
    }
    if (text.failed()) return std::unexpected(unreadable_spill(std::make_error_code(std::errc::io_error)));
    return out;
}

Result<std::vector<Listed>> with_transcript(Connection& conn, const ListFilter& filter) {
    std::vector<Listed> out;
    auto st = APP_TRY(conn.prepare(
        "SELECT m.id, m.started_at, m.duration_ms, m.status, m.source FROM meeting m"
        " WHERE (m.trashed_at IS NOT NULL) = ?1 AND (?2 IS NULL OR m.folder_id = ?2)"
        " AND EXISTS (SELECT 1 FROM meeting_lines l WHERE l.meeting_id = m.id)"));
    APP_TRY(st.for_each(
        [&](const Row& r) -> Result<void> {
            // The columns `list` would refuse to read.
            APP_TRY(r.get<std::uint32_t>(2));
            const auto status = APP_TRY(enum_of<MeetingStatus>(APP_TRY(r.get<std::string>(3)), "status"));
            APP_TRY(enum_of<MeetingSource>(APP_TRY(r.get<std::string>(4)), "source"));
            if (status == MeetingStatus::recording) return {};
            out.push_back({APP_TRY(r.get<std::string>(0)), APP_TRY(r.get<std::int64_t>(1))});
            return {};
        },
        filter.trashed ? 1 : 0, filter.folder_id));
    // Sorted here rather than by the start index: walking that index reads
    // the meetings in start order, one seek each, about three times the
    // cost of reading the table through. Ids compare by bytes, as SQLite's.
    std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) {
        return a.started_at != b.started_at ? a.started_at > b.started_at : a.id > b.id;
    });
    return out;
}

Result<MeetingExtra> extra(Connection& conn, std::string_view id) {
    auto row = APP_TRY(conn.query_row(
        "SELECT notes, marks, attendees, calendar_event_id, title_locked, audio, current_minutes_id "
        "FROM meeting WHERE id = ?1",
        [](const Row& r) -> Result<MeetingExtra> {
            MeetingExtra e;
            e.notes = APP_TRY(r.get<std::string>(0));
            e.marks = APP_TRY(json_column<std::vector<std::uint32_t>>(APP_TRY(r.get<std::string>(1)), "marks"));
            e.attendees = APP_TRY(json_column<std::vector<std::string>>(APP_TRY(r.get<std::string>(2)), "attendees"));
            e.calendar_event_id = APP_TRY(r.get<std::optional<std::string>>(3));
            e.title_locked = APP_TRY(r.get<bool>(4));
            e.audio = APP_TRY(r.get<std::optional<std::string>>(5));
            e.current_minutes_id = APP_TRY(r.get<std::optional<std::string>>(6));
            return e;
        },
        id));
    if (!row) return std::unexpected(AppError::not_found("会议不存在或已删除"));
    return std::move(*row);
}

Result<std::vector<std::string>> ids_with_status(Connection& conn, MeetingStatus status) {
    const SmallCache cache(conn, scan_cache_kib);
    return ids(conn, "SELECT id FROM meeting WHERE status = ?1", status_text(status));
}

Result<std::vector<std::string>> all_ids(Connection& conn) {
    return ids(conn, "SELECT id FROM meeting ORDER BY id");
}

Result<std::vector<std::string>> trashed_before(Connection& conn, std::int64_t cutoff_ms) {
    const SmallCache cache(conn, scan_cache_kib);
    return ids(conn, "SELECT id FROM meeting WHERE trashed_at < ?1", cutoff_ms);
}

Result<std::map<std::string, std::string>> by_calendar_event(Connection& conn) {
    std::map<std::string, std::string> out;
    auto st = APP_TRY(conn.prepare(
        "SELECT calendar_event_id, id FROM meeting WHERE calendar_event_id IS NOT NULL AND trashed_at IS NULL "
        "ORDER BY started_at"));
    APP_TRY(st.for_each([&](const Row& r) -> Result<void> {
        out[APP_TRY(r.get<std::string>(0))] = APP_TRY(r.get<std::string>(1));
        return {};
    }));
    return out;
}

Result<bool> exists(Connection& conn, std::string_view id) {
    auto row = APP_TRY(conn.query_row("SELECT 1 FROM meeting WHERE id = ?1",
                                      [](const Row& r) { return r.get<int>(0); }, id));
    return row.has_value();
}

Result<std::uint64_t> count_live(Connection& conn) {
    auto row = APP_TRY(conn.query_row("SELECT COUNT(*) FROM meeting WHERE trashed_at IS NULL",
                                      [](const Row& r) { return r.get<std::uint64_t>(0); }));
    return row.value_or(0);
}

Result<void> insert(Connection& conn, const NewMeeting& m) {
    APP_TRY(conn.execute(
        "INSERT INTO meeting(id, title, title_locked, started_at, duration_ms, status, source, "
        "folder_id, attendees, calendar_event_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        m.id, m.title, m.title_locked, m.started_at, m.duration_ms, status_text(m.status),
        m.imported ? "imported" : "recorded", m.folder_id, domain::json::write_text(m.attendees),
        m.calendar_event_id));
    return {};
}

Result<void> set_status(Connection& conn, std::string_view id, MeetingStatus status,
                        const std::optional<std::string>& error) {
    APP_TRY(conn.execute("UPDATE meeting SET status = ?2, error = ?3 WHERE id = ?1", id, status_text(status), error));
    return {};
}

Result<void> set_title(Connection& conn, std::string_view id, std::string_view title, TitleLock lock) {
    APP_TRY(conn.execute("UPDATE meeting SET title = ?2, title_locked = ?3 WHERE id = ?1", id, title,
                         lock == TitleLock::locked));
    return {};
}

Result<void> set_marks(Connection& conn, std::string_view id, const std::vector<std::uint32_t>& marks) {
    APP_TRY(conn.execute("UPDATE meeting SET marks = ?2 WHERE id = ?1", id, domain::json::write_text(marks)));
    return {};
}

Result<void> set_notes(Connection& conn, std::string_view id, std::string_view notes) {
    APP_TRY(conn.execute("UPDATE meeting SET notes = ?2 WHERE id = ?1", id, notes));
    return {};
}

Result<std::optional<MeetingSummary>> previous_with_minutes(Connection& conn, std::string_view title,
                                                           std::int64_t before) {
    // The title holds the trimmed one wherever it matches, which leaves the
    // trim to compare only the few rows that hold it.
    if (title.empty()) return std::optional<MeetingSummary>{};
    std::optional<std::string> found;
    auto st = APP_TRY(conn.prepare(
        "SELECT m.id, m.title FROM meeting m JOIN minutes n ON n.id = m.current_minutes_id"
        " WHERE m.trashed_at IS NULL AND m.started_at < ?1 AND instr(m.title, ?2) > 0" LIST_ORDER));
    APP_TRY(st.bind(before, title));
    while (!found && APP_TRY(st.step())) {
        const Row r = st.row();
        if (domain::text::trim(APP_TRY(r.get<std::string>(1))) == title) found = APP_TRY(r.get<std::string>(0));
    }
    if (!found) return std::optional<MeetingSummary>{};
    return std::optional<MeetingSummary>{APP_TRY(get(conn, *found))};
}

Result<std::optional<std::optional<std::string>>> folder_of(Connection& conn, std::string_view id) {
    return conn.query_row("SELECT folder_id FROM meeting WHERE id = ?1 AND trashed_at IS NULL",
                          [](const Row& r) { return r.get<std::optional<std::string>>(0); }, id);
}

Result<void> set_folder(Connection& conn, std::string_view id, const std::optional<std::string>& folder_id) {
    APP_TRY(conn.execute("UPDATE meeting SET folder_id = ?2 WHERE id = ?1", id, folder_id));
    return {};
}

Result<void> set_audio(Connection& conn, std::string_view id, std::string_view file_name) {
    APP_TRY(conn.execute("UPDATE meeting SET audio = ?2 WHERE id = ?1", id, file_name));
    return {};
}

Result<void> set_duration(Connection& conn, std::string_view id, std::uint32_t duration_ms) {
    APP_TRY(conn.execute("UPDATE meeting SET duration_ms = ?2 WHERE id = ?1", id, duration_ms));
    return {};
}

Result<void> set_trashed(Connection& conn, std::string_view id, std::optional<std::int64_t> at_ms) {
    APP_TRY(conn.execute("UPDATE meeting SET trashed_at = ?2 WHERE id = ?1", id, at_ms));
    return {};
}

Result<void> remove(Connection& conn, std::string_view id) {
    APP_TRY(conn.execute("DELETE FROM meeting WHERE id = ?1", id));
    return {};
}

}  // namespace app::store::meetings
