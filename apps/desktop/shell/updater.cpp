/*
 * Reads a release manifest, downloads the release it names, verifies it and swaps its files in
 * beside the program. Updater::create validates the settings and keeps the parsed key; check
 * yields a Release, download turns that into verified bytes in memory, and install takes both and
 * verifies them again before it writes to disk. Each transfer builds its own HTTP client from the
 * settings. Disk work happens in a staging folder inside the program's own folder, because hard
 * links and renames do not work across file systems.
 */
#include "updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "domain/json/node.h"
#include "domain/text/percent.h"
#include "semver.h"
#include "support/http/client.h"
#include "support/process/process.h"

namespace shell::updater {

namespace fs = std::filesystem;
namespace json = domain::json;

namespace {

constexpr std::string_view archive_name = "release.tar.gz";

bool is_https(std::string_view url) { return url.starts_with("https://") && url.size() > 8; }

std::string escape(std::string_view text) { return domain::text::percent_encode(text, domain::text::unreserved_marks); }

// The search goes on behind the inserted text, so a value that contains the placeholder is not
// expanded again. `from` must not be empty: an empty match is found at every position and the loop
// would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

support::http::Client client(const Settings& settings) {
    support::http::Options options;
    options.connect_timeout = std::chrono::seconds(15);
    options.idle_timeout = std::chrono::seconds(60);
    // With no redirects followed, the address that passed is_https is the one contacted. A 3xx
    // answer is not 200, so check and download refuse it.
    options.redirects = support::http::Redirects::none;
    options.ca_file = settings.ca_file;
    return support::http::Client(options);
}

// The curl code stands in when the error carries no text, so the log still has something to go by.
std::string describe(const support::http::Error& e) {
    return e.message.empty() ? "transfer failed (" + std::to_string(e.curl_code) + ")" : e.message;
}

// Reads errno, so call it before another system call can overwrite it.
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Makes renames and links inside the folder durable; fsync on a file covers its contents, not its
// name in the folder.
bool sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// A fresh folder beside the program, removed with everything in it when the
// install ends (however it ends).
class Staging {
public:
    static Result<Staging> make(const fs::path& folder) {
        // mkdtemp replaces the six X in place, so `pattern` ends up as the real path.
        // remove_stale_staging looks for the same prefix; change both together.
        std::string pattern = (folder / ".kelvary-update-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(ShellError::unavailable(errno_text("cannot make the staging folder")));
        return Staging(pattern);
    }
    // The moved-from object must end with an empty path: its destructor would otherwise delete the
    // folder that the new owner is still using.
    Staging(Staging&& o) noexcept : m_path(std::exchange(o.m_path, {})) {}
    ~Staging() {
        if (m_path.empty()) return;
        std::error_code ec;
        // The error_code form keeps a file system error from being thrown out of a destructor.
        // What is left behind still carries the prefix that remove_stale_staging looks for.
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    explicit Staging(fs::path p) : m_path(std::move(p)) {}
    fs::path m_path;
};

Result<void> write_file(const fs::path& path, std::string_view bytes) {
    // O_EXCL makes the open fail if the name already exists, even as a link, so nothing is
    // overwritten or written through.
    support::process::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(ShellError::unavailable(errno_text("cannot write the release")));
    auto written = support::process::write_all(fd, bytes);
    if (written) {
        // Closing can report a write error that came late, so it counts as a failed write.
        if (const auto closed = fd.close()) written = std::unexpected(closed);
    }
    if (!written) return std::unexpected(ShellError::unavailable("cannot write the release: " + written.error().message()));
    return {};
}

}  // namespace

std::size_t remove_stale_staging(const fs::path& folder, std::chrono::seconds age) {
    std::size_t removed = 0;
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    // A listing that fails midway ends the clean-up: the next start goes on.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        std::error_code failed;
        // is_directory follows links, so a link to a folder would pass it; the separate link test
        // keeps such entries out.
        if (!name.starts_with(".kelvary-update-") || !entry.is_directory(failed) || entry.is_symlink(failed)) continue;
        const auto written = entry.last_write_time(failed);
        // Spares the folder of an install that may still be running. With an age of one hour, a
        // folder last written 30 minutes ago stays and one written exactly an hour ago goes.
        if (failed || now - written < age) continue;
        // On an error remove_all returns the largest possible count, not 0, so `failed` has to be
        // tested as well.
        if (fs::remove_all(entry.path(), failed) > 0 && !failed) ++removed;
    }
    return removed;
}

// Drops at most one lower-case "v" per side, so "v1.2.0" equals "1.2.0". Comparing a text with
// itself serves as a validity test in parse_manifest and Updater::create.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    // Release tags often carry a "v".
    if (a.starts_with('v')) a.remove_prefix(1);
    if (b.starts_with('v')) b.remove_prefix(1);
    const auto va = semver::parse(a);
    const auto vb = semver::parse(b);
    if (!va || !vb) return std::nullopt;
    return semver::compare(*va, *vb);
}

namespace {

// The value of `name:` among the comment's fields, if there is one.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
    while (!comment.empty()) {
        const auto end = comment.find_first_of(" \t");
        const std::string_view field = comment.substr(0, end);
        // The size test keeps the index in range and skips the empty fields that doubled
        // separators make. For "version:1.2.0 file:a.tar.gz" and the name "file", the first field
        // fails, the second has ':' at index 4, and "a.tar.gz" is returned. The first match wins.
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
            return field.substr(name.size() + 1);
        }
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// The last path segment of the release's address, without query or fragment.
std::string_view file_of(std::string_view url) {
    // The query is cut before the slash is looked for, since it may hold slashes itself:
    // "/dl/a.tar.gz?x=b/c" gives "a.tar.gz".
    url = url.substr(0, url.find_first_of("?#"));
    // Without a slash, rfind returns npos, and npos + 1 wraps to 0, so the whole text is the name.
    return url.substr(url.rfind('/') + 1);
}

}  // namespace

Result<void> verify_release(const minisign::PublicKey& key, const Release& release,
                                                std::string_view bytes) {
    // The signature comes first: the comment's fields count only once verify has accepted it.
    auto comment = minisign::verify(key, bytes, release.signature);
    if (!comment) return std::unexpected(comment.error());
    const auto version = comment_field(*comment, "version");
    if (!version) return std::unexpected(ShellError::invalid("the signature names no version"));
    // An exact text comparison, stricter than compare_versions: a comment with "v1.2.0" does not
    // match a manifest with "1.2.0".
    if (*version != release.version) {
        return std::unexpected(ShellError::invalid("the release was signed as version " + std::string(*version) + ", not " + release.version));
    }
    const auto file = comment_field(*comment, "file");
    if (!file || *file != file_of(release.url)) return std::unexpected(ShellError::invalid("the signature names another file"));
    return {};
}

// Text with any other character is returned whole, including the white space around it.
std::optional<std::string> notes_of(std::optional<std::string> text) {
    if (!text || text->find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::nullopt;
    return text;
}

// A placeholder may occur several times or not at all. Only the inserted values are
// percent-encoded; the endpoint's own text stays as configured.
std::string fill_endpoint(std::string_view endpoint, std::string_view version, std::string_view arch) {
    std::string out(endpoint);
    replace_all(out, "{{current_version}}", escape(version));
    replace_all(out, "{{arch}}", escape(arch));
    return out;
}

Result<Release> parse_manifest(std::string_view text) {
    const auto parsed = json::parse_node(text);
    if (!parsed || parsed->kind() != json::Node::Kind::object) return std::unexpected(ShellError::invalid("manifest is not a JSON object"));
    // Gives null both for a missing key and for a value of another type. The pointer leads into
    // `parsed`, so the values are copied into `r` while that is alive.
    const auto text_of = [&](std::string_view key) -> const std::string* {
        const json::Node* n = parsed->find(key);
        return n != nullptr && n->kind() == json::Node::Kind::string ? &n->as_string() : nullptr;
    };
    Release r;
    for (auto [key, out] : {std::pair{"version", &r.version}, {"url", &r.url}, {"signature", &r.signature}}) {
        const std::string* value = text_of(key);
        if (value == nullptr || value->empty()) return std::unexpected(ShellError::invalid(std::string("manifest lacks ") + key));
        *out = *value;
    }
    // Notes are optional: a value that is not a string leaves them empty instead of failing the
    // manifest.
    if (const std::string* notes = text_of("notes")) r.notes = notes_of(*notes);
    // Updater::check dereferences its version comparison without a test and relies on this one for
    // the manifest's side.
    if (!compare_versions(r.version, r.version)) return std::unexpected(ShellError::invalid("manifest version is not a version"));
    return r;
}

Result<Updater> Updater::create(Settings settings) {
    if (settings.endpoint.empty()) return std::unexpected(ShellError::invalid("no update endpoint"));
    if (!is_https(settings.endpoint)) return std::unexpected(ShellError::invalid("the update endpoint is not https"));
    if (settings.public_key.empty()) return std::unexpected(ShellError::invalid("no update public key"));
    auto key = minisign::parse_public_key(settings.public_key);
    if (!key) return std::unexpected(key.error());
    // The same guarantee for the running version, so that check can dereference the comparison.
    if (!compare_versions(settings.current_version, settings.current_version)) {
        return std::unexpected(ShellError::invalid("the running version is not a version"));
    }
    return Updater(std::move(settings), *key);
}

Result<std::optional<Release>> Updater::check() const {
    const std::string url = fill_endpoint(m_settings.endpoint, m_settings.current_version, m_settings.arch);
    support::http::Request request;
    request.url = url;
    request.headers.push_back({"Accept", "application/json"});
    request.total_timeout = std::chrono::seconds(60);
    std::string body;
    auto head = client(m_settings).stream(
        request, [](const support::http::ResponseHead&) { return true; },
        [&](std::string_view piece) {
            body.append(piece);
            // The limit is 1,048,576 bytes. The piece is appended before the test, so the body can
            // pass the limit by part of one piece before the callback asks to stop.
            return body.size() <= (1u << 20);  // a manifest is small
        });
    if (!head) return std::unexpected(ShellError::unavailable(describe(head.error())));
    if (head->status != 200) return std::unexpected(ShellError::unavailable("manifest answered " + std::to_string(head->status)));
    auto release = SHELL_TRY(parse_manifest(body));
    if (!is_https(release.url)) return std::unexpected(ShellError::invalid("the release address is not https"));
    // Zero or less means no offer: running 1.10.0, a manifest with 1.10.0 gives 0 and one with
    // 1.9.0 a negative number, as the parts compare as numbers and not as text.
    if (*compare_versions(release.version, m_settings.current_version) <= 0) return std::optional<Release>();
    return std::optional<Release>(std::move(release));
}

Result<std::string> Updater::download(const Release& release, const Progress& progress) const {
    if (!is_https(release.url)) return std::unexpected(ShellError::invalid("the release address is not https"));
    support::http::Request request;
    request.url = release.url;
    std::optional<std::uint64_t> total;
    // Stays 0 when no response head arrives, which tells a failed connection from a server that
    // answered with a refusal.
    int status = 0;
    std::string bytes;
    bool too_big = false;
    auto head = client(m_settings).stream(
        request,
        [&](const support::http::ResponseHead& h) {
            status = h.status;
            if (status != 200) return false;
            if (auto length = h.header("content-length")) {
                std::uint64_t n = 0;
                const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
                // The length counts only if the whole header value is a number that fits;
                // otherwise the total stays unknown and the download goes on without it.
                if (ec == std::errc() && end == length->data() + length->size()) total = n;
            }
            if (total && *total > max_release_bytes) {
                too_big = true;
                return false;
            }
            // Comes after the limit test, so an announced size can make this reserve at most
            // max_release_bytes.
            if (total) bytes.reserve(*total);
            return true;
        },
        [&](std::string_view piece) {
            // Counts what really arrives, because the announced length may be absent or wrong. A
            // release of exactly max_release_bytes still passes.
            if (bytes.size() + piece.size() > max_release_bytes) {
                too_big = true;
                return false;
            }
            bytes.append(piece);
            if (progress) progress(piece.size(), total);
            return true;
        });
    // The reasons noted by the callbacks are tested before `head`: a transfer they stopped may
    // also come back as an error, and its text would hide the real cause.
    if (too_big) return std::unexpected(ShellError::invalid("the release is larger than allowed"));
    if (status != 0 && status != 200) return std::unexpected(ShellError::unavailable("download answered " + std::to_string(status)));
    if (!head) return std::unexpected(ShellError::unavailable(describe(head.error())));
    if (total && bytes.size() != *total) return std::unexpected(ShellError::unavailable("the download was cut short"));
    if (auto ok = verify_release(m_key, release, bytes); !ok) return std::unexpected(ok.error());
    return bytes;
}

Result<void> Updater::install(const Release& release, std::string_view bytes) const {
    if (auto ok = verify_release(m_key, release, bytes); !ok) return std::unexpected(ok.error());
    const fs::path folder = m_settings.program.parent_path();
    const std::string program_name = m_settings.program.filename().string();
    // Its destructor runs on every return below, so the archive, the unpacked files and the kept
    // old links go away on success and failure alike.
    const auto staging = SHELL_TRY(Staging::make(folder));
    const fs::path archive = staging.path() / archive_name;
    const fs::path files = staging.path() / "files";
    // Holds the hard links needed for a roll-back. Removing them after a successful swap does not
    // disturb the running program, whose file lives on until it is no longer in use.
    const fs::path old = staging.path() / "old";
    if (auto ok = write_file(archive, bytes); !ok) return ok;
    std::error_code ec;
    fs::create_directory(files, ec);
    if (!ec) fs::create_directory(old, ec);
    if (ec) return std::unexpected(ShellError::unavailable("cannot make the staging folder: " + ec.message()));

    support::process::Command tar;
    tar.program = "/bin/tar";
    // Run as root, tar would give the files the owners recorded in the archive; --no-same-owner
    // leaves them with the user who installs.
    tar.args = {"-xzf", archive.string(), "-C", files.string(), "--no-same-owner"};
    tar.err = support::process::Stdio::pipe;
    tar.max_output = 4096;
    auto ran = support::process::run(tar, support::process::Deadline::after(std::chrono::minutes(2)));
    if (!ran) return std::unexpected(ShellError::unavailable("cannot run tar: " + ran.error().message()));
    if (ran->ending != support::process::Ending::exited || !ran->status.success()) {
        return std::unexpected(ShellError::unavailable("cannot unpack the release: " + ran->err));
    }

    // Only plain files at the top level: no folders, no links that could
    // point the swap somewhere else.
    std::vector<std::string> names;
    for (fs::directory_iterator it(files, ec), end; !ec && it != end; it.increment(ec)) {
        // What cannot be looked at (a link to itself) is no plain file either.
        std::error_code kind;
        // is_regular_file follows links, so a link to a plain file would pass it without the
        // is_symlink test.
        if (!it->is_regular_file(kind) || it->is_symlink(kind) || kind) {
            return std::unexpected(ShellError::invalid("the release holds something other than plain files: " +
                                                       it->path().filename().string()));
        }
        names.push_back(it->path().filename().string());
    }
    if (ec) return std::unexpected(ShellError::unavailable("cannot read the unpacked release: " + ec.message()));
    const fs::path new_program = files / program_name;
    // The release must hold the program under the file name it has on this machine; a renamed
    // program finds no match and the install ends before the swap.
    if (std::find(names.begin(), names.end(), program_name) == names.end() || ::access(new_program.c_str(), X_OK) != 0) {
        return std::unexpected(ShellError::invalid("the release has no executable " + program_name));
    }

    // Swap: keep a hard link of each old file, rename the new one over it;
    // on any failure put back what was already swapped.
    struct Swapped {
        std::string name;
        bool had_old;
    };
    std::vector<Swapped> swapped;
    // Undoes the finished swaps, newest first. If "a" replaced an old file, "b" was new and the
    // next file fails, "b" is unlinked and the kept "a" is renamed back over the new one, so its
    // name is never missing.
    auto roll_back = [&] {
        for (auto it = swapped.rbegin(); it != swapped.rend(); ++it) {
            if (it->had_old) {
                ::rename((old / it->name).c_str(), (folder / it->name).c_str());
            } else {
                ::unlink((folder / it->name).c_str());
            }
        }
        sync_folder(folder);
    };
    // The program last, so that a failure before it leaves it untouched.
    std::stable_partition(names.begin(), names.end(), [&](const std::string& n) { return n != program_name; });
    for (const std::string& name : names) {
        const fs::path target = folder / name;
        const fs::path source = files / name;
        // Flushes the new contents before the rename, so that after a power cut the name does not
        // lead to data that never reached the disk.
        const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        bool had_old = false;
        // A link, unlike a rename, leaves the target in place until the new file replaces it.
        // ENOENT means that the folder had no such file, so a roll-back has to delete the new one.
        if (::link(target.c_str(), (old / name).c_str()) == 0) {
            had_old = true;
        } else if (errno != ENOENT) {
            // The text is made before roll_back, whose own calls can change errno.
            const auto e = errno_text("cannot keep the old " + name);
            roll_back();
            return std::unexpected(ShellError::unavailable(e));
        }
        if (::rename(source.c_str(), target.c_str()) != 0) {
            const auto e = errno_text("cannot put " + name + " in place");
            // The target is still the old file and is not in `swapped`, so only the extra link has
            // to go.
            if (had_old) ::unlink((old / name).c_str());
            roll_back();
            return std::unexpected(ShellError::unavailable(e));
        }
        // Recorded only after the rename succeeded, so roll_back touches just the files that were
        // replaced.
        swapped.push_back({name, had_old});
    }
    // Runs before the staging folder, with the old files in it, is removed on return.
    sync_folder(folder);
    return {};
}

}  // namespace shell::updater
