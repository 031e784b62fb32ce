/*
 * Brings a model and the base files it needs onto the disk. ModelStore::download works out under a
 * lock which files are absent and hands their table rows to a Run, which checks the free space,
 * probes the primary endpoint and fetches one file after another. Each file grows as a .part
 * beside its target, is resumed from there on later attempts, and is renamed only once its size
 * and, where known, its digest agree. Cancellation is looked at between attempts and as pieces
 * arrive.
 */
#include "speech/models/download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "domain/text/utf8.h"
#include "speech/http/http.h"
#include "speech/models/store.h"
#include "support/hash/sha256.h"
#include "support/process/fd.h"
#include "support/places.h"

namespace speech::models {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::process::Fd;

namespace {

constexpr std::string_view default_primary = "https://huggingface.co";
constexpr std::string_view default_mirror = "https://hf-mirror.com";

constexpr int attempts_per_file = 8;
constexpr auto pause_between_attempts = 2000ms;
constexpr auto cancel_check_step = 100ms;
constexpr auto progress_step = 100ms;
constexpr auto probe_timeout = 4s;
// Room left on the volume beyond the files themselves.
constexpr std::uint64_t space_margin = 500000000;

// Trims spaces before slashes, so " host// " becomes "host"; Run::url adds its own slash after the
// endpoint.
std::string without_trailing_slashes(std::string_view url) {
    url = domain::text::trim(url);
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

using support::process::last_error;

SpeechError save_error(std::error_code ec) { return SpeechError::context("保存模型", ec); }
SpeechError check_error(std::error_code ec) { return SpeechError::context("校验模型", ec); }

std::string gigabytes(std::uint64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e9);
    return text;
}

// The size of a file, 0 when it is missing or cannot be examined.
std::uint64_t size_or_zero(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// How one attempt at one file ended.
struct Outcome {
    // verify means "go on": from transfer it sends the part to the check, from Run::verify it says
    // the file is in place. It is the default, so an empty Outcome is the good result.
    enum class Kind { verify, retry, fatal } kind = Kind::verify;
    std::string reason;                // retry
    std::optional<SpeechError> error;  // fatal

    static Outcome retry(std::string reason) { return {Kind::retry, std::move(reason), std::nullopt}; }
    static Outcome fatal(SpeechError e) { return {Kind::fatal, {}, std::move(e)}; }
};

// One model download call: the rows to fetch, the order of the endpoints,
// the running byte counts.
class Run {
public:
    Run(const fs::path& dir, const StoreOptions& options, const DownloadProgress& progress, const CancelFlag& cancel)
        : m_dir(dir), m_options(options), m_progress(progress), m_cancel(cancel) {}

    Result<void> fetch(const std::vector<const ModelFile*>& rows);

private:
    void report(std::uint64_t done) const {
        if (m_progress) m_progress(done, m_total);
    }
    bool cancelled() const { return m_cancel.cancelled(); }
    std::string url(const std::string& endpoint, const ModelFile& row) const {
        return endpoint + "/" + std::string(row.owner) + "/" + std::string(row.repo) + "/resolve/main/" +
               std::string(row.file);
    }
    // The 2 s before a new attempt; true when the flag was seen.
    bool pause() const;
    Result<void> fetch_file(const ModelFile& row);
    Outcome transfer(const ModelFile& row, const fs::path& part, const std::string& url);
    Outcome verify(const ModelFile& row, const fs::path& part, const fs::path& target) const;

    const fs::path& m_dir;
    const StoreOptions& m_options;
    const DownloadProgress& m_progress;
    const CancelFlag& m_cancel;
    std::shared_ptr<const http::Client> m_client;
    std::vector<std::string> m_order;  // endpoints, the one to ask first in front
    std::uint64_t m_total = 0;
    // Bytes of the files already verified. A file in progress is added only in the reports, so a
    // failed attempt leaves nothing to undo here.
    std::uint64_t m_done = 0;
};

bool Run::pause() const {
    const Clock& clock = *m_options.clock;
    // Twenty steps of 100 ms make up the 2 s; the flag is looked at before each step, even if the
    // clock's sleep misses it.
    for (auto waited = 0ms; waited < pause_between_attempts; waited += cancel_check_step) {
        if (cancelled() || clock.sleep(cancel_check_step, &m_cancel)) return true;
    }
    return cancelled();
}

Result<void> Run::fetch(const std::vector<const ModelFile*>& rows) {
    for (const ModelFile* row : rows) m_total += row->size;

    std::error_code ec = support::places::create_private_folders(m_dir);
    if (ec) return std::unexpected(save_error(ec));
    // m_total counts full sizes, even when a part already holds some of the bytes. For 1.2 GB the
    // volume must have 1.7 GB free, though the message names 1.2. If the free space cannot be
    // learned, the download goes ahead.
    if (auto space = m_options.free_space(m_dir); space && *space < m_total + space_margin) {
        return std::unexpected(SpeechError::download("磁盘空间不足：需要 " + gigabytes(m_total) + " GB"));
    }

    const http::Http holder(15s, 30s);
    m_client = SPEECH_TRY(holder.client());

    // Whatever answers the probe, even with an error status, is reachable.
    const std::string primary = without_trailing_slashes(m_options.endpoints.primary);
    const std::string mirror = without_trailing_slashes(m_options.endpoints.mirror);
    const auto probe = m_client->send(
        http::Http::prepare({.method = support::http::Method::head, .url = primary, .total_timeout = probe_timeout}),
        &m_cancel);
    // The probe decides only the order: when it fails the mirror goes first, and the primary still
    // gets the even attempts. A cancelled probe also lands here; fetch_file then sees the flag
    // before any transfer.
    m_order = probe ? std::vector{primary, mirror} : std::vector{mirror, primary};

    for (const ModelFile* row : rows) {
        if (auto fetched = fetch_file(*row); !fetched) return fetched;
    }
    return {};
}

// Transfers and checks in turn until the file is in place, an outcome is fatal or eight attempts
// are used up. The last retry's reason ends up in the error.
Result<void> Run::fetch_file(const ModelFile& row) {
    const fs::path target = m_dir / row.path;
    fs::path part = target;
    part += ".part";
    std::error_code ec = support::places::create_private_folders(target.parent_path());
    if (ec) return std::unexpected(save_error(ec));

    std::string reason;
    for (int attempt = 1; attempt <= attempts_per_file; ++attempt) {
        if (attempt > 1 && pause()) return std::unexpected(SpeechError::cancelled());
        if (cancelled()) return std::unexpected(SpeechError::cancelled());

        // Attempts 1, 3, 5 and 7 ask the first endpoint; 2, 4, 6 and 8 the second.
        const std::string& endpoint = m_order[attempt % 2 == 1 ? 0 : 1];
        // A part that is already long enough goes straight to the check, as after a run that
        // stopped just before the rename; a Range starting at its end would have nothing left to
        // ask for.
        Outcome outcome = size_or_zero(part) >= row.size ? Outcome{} : transfer(row, part, url(endpoint, row));
        if (outcome.kind == Outcome::Kind::verify) outcome = verify(row, part, target);
        switch (outcome.kind) {
            case Outcome::Kind::fatal: return std::unexpected(std::move(*outcome.error));
            case Outcome::Kind::retry: reason = std::move(outcome.reason); continue;
            case Outcome::Kind::verify:
                m_done += row.size;
                report(m_done);
                return {};
        }
    }
    return std::unexpected(SpeechError::download("模型下载失败：" + reason));
}

// Fetches what the part still lacks and leaves the bytes written for the next attempt to resume
// from. The callbacks can only answer true or false, so status, fatal, stopped and overrun carry
// their reasons out of the stream call.
Outcome Run::transfer(const ModelFile& row, const fs::path& part, const std::string& url) {
    const std::uint64_t have = size_or_zero(part);
    support::http::Request request{.method = support::http::Method::get, .url = url};
    if (have > 0) request.headers.push_back({"Range", "bytes=" + std::to_string(have) + "-"});

    const Clock& clock = *m_options.clock;
    Fd file;
    std::optional<int> status;
    std::optional<SpeechError> fatal;
    bool stopped = false;  // by the flag
    bool overrun = false;  // more bytes than the file has
    std::uint64_t count = 0;
    auto last_report = clock.now();

    const auto on_head = [&](const support::http::ResponseHead& head) {
        status = head.status;
        // An error reply is turned away before the open, so its body does not reach the part and
        // O_TRUNC cannot wipe the bytes already gained.
        if (head.status < 200 || head.status > 299) return false;
        // 206: the rest of what we have; any other success: the whole file.
        const bool append = head.status == 206;
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
        file.reset(::open(part.c_str(), flags, 0600));
        if (!file) {
            fatal = save_error(last_error());
            return false;
        }
        // With 1000 bytes on disk, a 206 counts on from 1000, while a 200 has truncated the part
        // and starts at 0.
        count = append ? have : 0;
        return true;
    };
    const auto on_body = [&](std::string_view piece) {
        if (cancelled()) {
            stopped = true;
            return false;
        }
        while (!piece.empty()) {
            const ssize_t n = ::write(file.get(), piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                fatal = save_error(last_error());
                return false;
            }
            piece.remove_prefix(static_cast<std::size_t>(n));
            count += static_cast<std::uint64_t>(n);
        }
        if (count > row.size) {
            // Not this file: no use filling the disk with the rest.
            overrun = true;
            return false;
        }
        // At most one report per 100 ms. The last bytes may go unreported here; fetch_file reports
        // the full size after the check.
        if (const auto now = clock.now(); now - last_report >= progress_step) {
            report(m_done + count);
            last_report = now;
        }
        return true;
    };
    const auto done = m_client->stream(http::Http::prepare(std::move(request)), on_head, on_body, &m_cancel);
    file.reset();

    // A stream stopped by a callback can look like a broken connection, so the callbacks' own
    // reasons are looked at first.
    if (fatal) return Outcome::fatal(std::move(*fatal));
    if (stopped || cancelled()) return Outcome::fatal(SpeechError::cancelled());
    if (!status) return Outcome::retry(http::network_message(done.error()));
    if (*status < 200 || *status > 299) return Outcome::retry("服务器返回 " + std::to_string(*status));
    // With too many bytes, verify finds the size wrong and deletes the part, so the next attempt
    // starts from nothing instead of resuming.
    if (overrun) return {};
    // Also catches a body that ended early without an error; the part stays for resuming.
    if (!done || count < row.size) return Outcome::retry("网络中断");
    return {};
}

// Compares the size, then the digest if the row has one, and renames or deletes the part. Without
// the deletion a bad part of full length would be checked again on the next attempt and not
// downloaded anew.
Outcome Run::verify(const ModelFile& row, const fs::path& part, const fs::path& target) const {
    Fd file(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return Outcome::fatal(check_error(last_error()));
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return Outcome::fatal(check_error(last_error()));
    bool passes = static_cast<std::uint64_t>(st.st_size) == row.size;
    if (passes && !row.sha256.empty()) {
        auto digest = support::hash::sha256_of_fd(file.get());
        if (!digest) return Outcome::fatal(check_error(digest.error()));
        passes = *digest == row.sha256;
    }
    file.reset();
    if (passes) {
        // Both names lie in the same folder, so the rename replaces target in one step and no
        // reader sees half a file.
        if (::rename(part.c_str(), target.c_str()) != 0) return Outcome::fatal(save_error(last_error()));
        return {};
    }
    if (::unlink(part.c_str()) != 0) return Outcome::fatal(save_error(last_error()));
    return Outcome::retry("文件校验失败");
}

}  // namespace

// Takes "primary,mirror": "a/, b//" gives a and b. A single name serves as both, so the
// alternating attempts all ask it. No value, or only spaces, gives the defaults.
Endpoints Endpoints::from(std::optional<std::string_view> value) {
    const std::string_view text = value ? domain::text::trim(*value) : std::string_view{};
    if (text.empty()) return {std::string(default_primary), std::string(default_mirror)};
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return {without_trailing_slashes(text), without_trailing_slashes(text)};
    return {without_trailing_slashes(text.substr(0, comma)), without_trailing_slashes(text.substr(comma + 1))};
}

Endpoints Endpoints::configured() {
    const char* value = ::getenv(std::string(mirrors_variable).c_str());
    return from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::optional<std::uint64_t> available_space(const fs::path& folder) {
    struct statvfs st;
    if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts the blocks open to ordinary users in units of f_frsize: 1000000 blocks of
    // 4096 bytes are 4096000000 bytes.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

bool system_speech_supported() { return false; }

Result<void> ModelStore::download(std::string_view id, const DownloadProgress& progress,
                                  const CancelFlag& cancel) const {
    bool punctuation = false;
    std::vector<std::string> own;
    bool apple = false;
    if (id != base_id) {
        const ModelRef model = SPEECH_TRY(resolve(id));
        if (model.built_in) {
            punctuation = *model.built_in == BuiltIn::firered_asr2;
            apple = *model.built_in == BuiltIn::apple_speech;
            if (!apple) own = model_files(*model.built_in);
        } else {
            punctuation = needs_punctuation(model.imported->arch);
        }
    }
    if (apple && (!m_options.helper || !m_options.system_speech)) {
        return std::unexpected(SpeechError::invalid("需要 macOS 26 或更高版本"));
    }

    // std::mutex carries no poison: a holder that ended abnormally still
    // released it on unwinding.
    std::lock_guard lock(m_download);

    // Worked out after the lock is taken: a call that waited for another download finds its files
    // present and does not fetch them again.
    std::vector<std::string_view> wanted;
    for (std::string_view base : {vad_file, embedding_file}) {
        if (!present(base)) wanted.push_back(base);
    }
    if (punctuation && !punct_model_path(m_dir)) wanted.push_back(punct_file);
    for (const std::string& file : own) {
        if (!present(file)) wanted.push_back(file);
    }
    std::vector<const ModelFile*> rows;
    for (std::string_view path : wanted) {
        for (const ModelFile& row : m_options.files) {
            if (row.path == path) rows.push_back(&row);
        }
    }

    if (!rows.empty()) {
        if (auto fetched = Run(m_dir, m_options, progress, cancel).fetch(rows); !fetched) return fetched;
    }

    if (apple && !present(apple_marker_path)) {
        for (std::string_view language : {"zh", "en"}) {
            if (auto done = m_options.helper->speech_install(language); !done) return done;
        }
        std::error_code ec = support::places::create_private_folders(m_dir / id_of(BuiltIn::apple_speech));
        if (ec) return std::unexpected(save_error(ec));
        // The empty marker file records that both languages were installed. It is created last, so
        // a failure before it leaves no marker and the next call asks the helper again.
        Fd marker(::open((m_dir / apple_marker_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!marker) return std::unexpected(save_error(last_error()));
    }

    if (!installed(id)) return std::unexpected(SpeechError::download("模型文件不完整"));
    return {};
}

}  // namespace speech::models
