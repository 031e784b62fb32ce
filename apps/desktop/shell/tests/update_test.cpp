/*
 * Exercises the updater from its pure parts up to a whole installation. The first tests call
 * version comparison, JSON, manifest, signature and staging code directly, with keys and
 * signatures made on the spot by TestKey. The UpdateServer fixture then starts a local HTTPS
 * server, publishes signed releases with their manifests, and drives State through check and
 * install_pending against a program folder in a temporary directory. Refusals are judged both by
 * the reported status and by the installed files staying the same.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "minisign.h"
#include "support/process/process.h"
#include "support/testing/failing_reads.h"
#include "support/testing/files.h"
#include "update.h"
#include "updater.h"

namespace shell::update {
namespace {

namespace fs = std::filesystem;
namespace process = support::process;
using support::testing::read_file;
using support::testing::TempDir;
using support::testing::write_file;

std::string base64(const std::vector<unsigned char>& bytes) {
    // The encoded length counts the closing NUL, which the resize below drops again. A 42-byte
    // public key gives 56 characters and a buffer of 57.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// A signing key in minisign's formats.
struct TestKey {
    // Ed25519 sizes: a 32-byte public key and libsodium's 64-byte secret key. The 8-byte id is
    // random and independent of the key pair, so a test can copy it onto another key.
    std::array<unsigned char, 32> pk{};
    std::array<unsigned char, 64> sk{};
    std::array<unsigned char, 8> id{};

    TestKey() {
        // libsodium has to be initialised before the calls below. It returns 1 when that was
        // already done, hence at least 0 and not exactly 0.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk.data(), sk.data());
        randombytes_buf(id.data(), id.size());
    }

    // Packs the two algorithm letters, the 8-byte key id and the 32-byte key into 42 bytes and
    // encodes them. This is the bare key line, without the comment line of a minisign key file.
    std::string public_line() const {
        std::vector<unsigned char> b{'E', 'd'};
        b.insert(b.end(), id.begin(), id.end());
        b.insert(b.end(), pk.begin(), pk.end());
        return base64(b);
    }

    // Builds the four lines of a minisign signature: a free comment, the encoded signature, the
    // trusted comment and the global signature. The comment parameter is what verify hands back,
    // so tests use it to state a version and file name.
    std::string sign(std::string_view message, bool hashed = true, std::string comment = "timestamp:1 file:release") const {
        std::array<unsigned char, 64> sig{};
        if (hashed) {
            // The hashed form signs the 64-byte BLAKE2b digest of the message instead of the
            // message itself. The letters ED mark it below, and Ed marks the direct form; a
            // verifier needs them to know which bytes were signed.
            std::array<unsigned char, 64> digest{};
            crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                               message.size(), nullptr, 0);
            crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
        } else {
            crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size(), sk.data());
        }
        std::vector<unsigned char> line{'E', static_cast<unsigned char>(hashed ? 'D' : 'd')};
        line.insert(line.end(), id.begin(), id.end());
        line.insert(line.end(), sig.begin(), sig.end());
        // The global signature covers the 64 raw signature bytes followed by the comment text,
        // without its "trusted comment: " label. That ties the comment to this one signature, so
        // neither can be exchanged alone.
        std::vector<unsigned char> global_message(sig.begin(), sig.end());
        global_message.insert(global_message.end(), comment.begin(), comment.end());
        std::array<unsigned char, 64> global{};
        crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), sk.data());
        return "untrusted comment: signature from a test key\n" + base64(line) + "\ntrusted comment: " + comment +
               "\n" + base64({global.begin(), global.end()}) + "\n";
    }
};

// The trusted comment of a release signed as `version` for the file `file`,
// in minisign's tab-separated form.
std::string signed_as(const std::string& version, const std::string& file) {
    // The separators must be real tabs. For example version 1.1.0 and file r.tgz give timestamp:1,
    // file:r.tgz and version:1.1.0 as three fields.
    return "timestamp:1\tfile:" + file + "\tversion:" + version;
}

// ---- pure parts -------------------------------------------------------------------

TEST(Update, VersionsCompareAsSemanticVersions) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // The less obvious rows: numeric parts compare as numbers, so 10 beats 9 and rc.10 beats rc.2.
    // A pre-release ranks below its release, a word ranks above a number, and a longer pre-release
    // above its own prefix. Build metadata and a leading v do not count.
    const Case cases[] = {
        {"1.0.0", "1.0.0", 0},       {"1.0.1", "1.0.0", 1},        {"1.10.0", "1.9.0", 1},
        {"2.0.0", "10.0.0", -1},     {"1.0.0-rc.1", "1.0.0", -1},  {"1.0.0-rc.2", "1.0.0-rc.10", -1},
        {"1.0.0-alpha", "1.0.0-1", 1}, {"1.0.0+build.5", "1.0.0", 0}, {"v1.2.3", "1.2.3", 0},
        {"1.0.0-rc.1", "1.0.0-rc", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updater::compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    }
    // Exactly three numeric parts are required. A leading zero as in 01.2.3 and an empty
    // pre-release after the dash are refused as well, rather than being read as some nearby
    // version.
    for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1..3", "1.2.3.4"}) {
        EXPECT_FALSE(updater::compare_versions(bad, "1.0.0")) << bad;
    }
}

TEST(Update, StatusesHaveTheirJsonForms) {
    // The fields in order are state, version, notes, downloaded, total and message. An unknown
    // total or absent notes must appear as null while downloading, whereas states that do not use
    // a field leave it out altogether.
    Status downloading{Status::State::downloading, "1.2.0", std::nullopt, 524288, 1000000, {}};
    Status unknown_length = downloading;
    unknown_length.total = std::nullopt;
    unknown_length.notes = "修复若干问题";
    const std::pair<Status, std::string> cases[] = {
        {Status{}, R"({"state":"idle"})"},
        {Status{Status::State::checking}, R"({"state":"checking"})"},
        {Status{Status::State::up_to_date}, R"({"state":"upToDate"})"},
        {downloading, R"({"state":"downloading","version":"1.2.0","notes":null,"downloaded":524288,"total":1000000})"},
        {unknown_length,
         R"({"state":"downloading","version":"1.2.0","notes":"修复若干问题","downloaded":524288,"total":null})"},
        {Status{Status::State::ready, "1.2.0", " a\n"}, R"({"state":"ready","version":"1.2.0","notes":" a\n"})"},
        {Status{Status::State::failed, {}, {}, 0, {}, "下载更新失败"}, R"({"state":"failed","message":"下载更新失败"})"},
        {Status{Status::State::unsupported}, R"({"state":"unsupported"})"},
    };
    for (const auto& [status, expected] : cases) EXPECT_EQ(to_json(status), expected);
}

TEST(Update, ManifestsAreReadStrictly) {
    // Notes made of white space alone count as absent. The second manifest shows that notes with
    // any text keep their surrounding spaces, so the trimming serves the emptiness test and not
    // the stored value.
    auto r = updater::parse_manifest(R"({"version":"1.2.0","notes":" \n\t ","url":"https://x/r.tgz","signature":"s"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "1.2.0");
    EXPECT_EQ(r->notes, std::nullopt);
    r = updater::parse_manifest(R"({"version":"1.2.0","notes":"  新功能 ","url":"https://x/r.tgz","signature":"s"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->notes, "  新功能 ");
    // Besides broken JSON this covers a wrong top-level type, absent fields, a version that does
    // not parse, an empty url and bytes that are not UTF-8.
    for (const char* bad : {"", "[]", "{\"version\":\"1.2.0\"}", R"({"version":"x","url":"https://x","signature":"s"})",
                            R"({"version":"1.2.0","url":"","signature":"s"})", "\xff\xfe"}) {
        EXPECT_FALSE(updater::parse_manifest(bad)) << bad;
    }
    // Values are percent-encoded as they are filled in: the plus of 1.0.0+b becomes %2B, since a
    // bare plus in a query is commonly read as a space.
    EXPECT_EQ(updater::fill_endpoint("https://h/u.json?version={{current_version}}&arch={{arch}}", "1.0.0+b", "x86_64"),
              "https://h/u.json?version=1.0.0%2Bb&arch=x86_64");
}

TEST(Update, SignaturesAreCheckedWithTheirKeyId) {
    const TestKey key, other;
    const auto pub = minisign::parse_public_key(key.public_line());
    ASSERT_TRUE(pub);
    const std::string message = "release bytes";
    // Success yields the trusted comment itself, not just a yes, so the caller can go on to check
    // the version and file name stated in it.
    EXPECT_EQ(minisign::verify(*pub, message, key.sign(message)), "timestamp:1 file:release");
    EXPECT_TRUE(minisign::verify(*pub, message, key.sign(message, false)));
    EXPECT_FALSE(minisign::verify(*pub, "release bytez", key.sign(message)));
    // This signature fails on its key id already, as the two ids are drawn at random. The forged
    // key below shares the id and so reaches the signature check proper.
    EXPECT_FALSE(minisign::verify(*pub, message, other.sign(message)));
    // The other key's signature under our key id still fails.
    TestKey forged = other;
    forged.id = key.id;
    EXPECT_FALSE(minisign::verify(*pub, message, forged.sign(message)));
    // A changed trusted comment breaks the global signature.
    std::string changed = key.sign(message, true, "timestamp:1");
    changed.replace(changed.find("timestamp:1"), 11, "timestamp:2");
    EXPECT_FALSE(minisign::verify(*pub, message, changed));
    for (const char* bad : {"", "x", "untrusted comment: a\n", "a\nb\nc\nd\n"}) {
        EXPECT_FALSE(minisign::verify(*pub, message, bad)) << bad;
    }
    // Valid base64, but four characters hold at most three bytes, far short of the 42 a key line
    // needs. The next value is not base64 in the first place.
    EXPECT_FALSE(minisign::parse_public_key("RWQ="));
    EXPECT_FALSE(minisign::parse_public_key("not base64 at all!"));
}

TEST(Update, StagingLeftByAKilledInstallIsRemovedOnceOld) {
    TempDir dir;
    fs::create_directories(dir / ".kelvary-update-old1" / "files");
    write_file(dir / ".kelvary-update-old1" / "files" / "kelvary", "x");
    fs::create_directory(dir / ".kelvary-update-new1");
    fs::create_directory(dir / "other");
    write_file(dir / ".kelvary-update-file", "not a folder");
    const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // The time is set back only after the folder has its contents, because creating an entry in a
    // folder renews its modification time.
    fs::last_write_time(dir / ".kelvary-update-old1", hour_ago);
    fs::last_write_time(dir / "other", hour_ago);
    // One removal is expected: the folder that carries the staging prefix and is older than ten
    // minutes. A recent one may belong to an install still running, and the equally old folder
    // named other lacks the prefix.
    EXPECT_EQ(updater::remove_stale_staging(dir.path(), std::chrono::minutes(10)), 1u);
    EXPECT_FALSE(fs::exists(dir / ".kelvary-update-old1"));
    EXPECT_TRUE(fs::exists(dir / ".kelvary-update-new1"));
    EXPECT_TRUE(fs::exists(dir / "other"));
    EXPECT_TRUE(fs::exists(dir / ".kelvary-update-file"));
}

// The clean-up runs as the shell starts: a listing of the program's folder
// that fails midway (a disk error, the folder removed meanwhile) ends it,
// and nothing throws out of the start's update thread.
TEST(Update, AStagingCleanUpWhoseListingFailsMidwayEndsQuietly) {
    namespace failing = support::testing;
    TempDir dir;
    fs::create_directory(dir / ".kelvary-update-new1");
    write_file(dir / "kelvary", "program");
    const auto outcome = failing::in_a_copy(failing::fail_directory_reads_after_the_first, [&] {
        // The folder is new, so the count is 0 however far the listing gets. What matters is that
        // the call returns normally instead of throwing.
        return updater::remove_stale_staging(dir.path(), std::chrono::minutes(10)) == 0;
    });
    if (outcome == failing::InCopy::no_filter) GTEST_SKIP() << "no seccomp filter on this machine";
    EXPECT_EQ(outcome, failing::InCopy::yes);
    EXPECT_TRUE(fs::exists(dir / ".kelvary-update-new1"));
}

// A signed release is unpacked beside the program and listed before
// anything is swapped. An entry that cannot be looked at (a link to
// itself), or a listing that fails midway, refuses the install with its
// error, and the program stays as it was.
TEST(Update, AnUnpackedReleaseThatCannotBeListedIsRefusedAndTheProgramStays) {
    namespace failing = support::testing;
    const TestKey key;
    struct Case {
        std::string name;
        bool link_to_itself;
        // Runs before the install to set up the failing reads. The link case needs no such
        // failure, so its function merely reports success.
        std::function<bool()> filter;
        error::Kind kind;
        std::string message;  // how the error's text starts
    };
    const Case cases[] = {
        {"a link to itself", true, [] { return true; }, error::Kind::Invalid,
         "the release holds something other than plain files: loop"},
        {"a listing that fails midway", false, failing::fail_directory_reads_after_the_first,
         error::Kind::Unavailable, "cannot read the unpacked release: "},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path app = dir / "app";
        const fs::path release = dir / "release";
        fs::create_directories(app);
        fs::create_directories(release);
        write_file(app / "kelvary", "old program");
        write_file(app / "kelvary-helper", "old helper");
        write_file(release / "kelvary", "#!/bin/sh\n");
        fs::permissions(release / "kelvary", fs::perms::owner_all);
        write_file(release / "kelvary-helper", "new helper");
        std::vector<std::string> args = {"-czf", (dir / "release.tgz").string(), "-C", release.string(), "kelvary",
                                         "kelvary-helper"};
        if (c.link_to_itself) {
            // The target is the link's own name, so following it never ends and a look at the
            // entry fails. It is packed by name because tar is given an explicit list of entries.
            fs::create_symlink("loop", release / "loop");
            args.push_back("loop");
        }
        const auto packed = process::run({.program = "/bin/tar", .args = args},
                                         process::Deadline::after(std::chrono::seconds(60)));
        ASSERT_TRUE(packed && packed->status.success()) << c.name;
        const std::string bytes = read_file(dir / "release.tgz");

        updater::Settings settings;
        settings.endpoint = "https://127.0.0.1:1/release.json";
        settings.public_key = key.public_line();
        settings.current_version = "1.0.0";
        settings.arch = "x86_64";
        settings.program = app / "kelvary";
        // Version, file name and signature all agree with the bytes, so the install gets past
        // those checks and the refusal must come from listing the unpacked files. The bytes are
        // handed over directly, so no server is needed.
        const updater::Release offered{.version = "1.1.0",
                                       .notes = std::nullopt,
                                       .url = "https://127.0.0.1:1/release.tgz",
                                       .signature = key.sign(bytes, true, signed_as("1.1.0", "release.tgz"))};
        const auto made = updater::Updater::create(settings);
        ASSERT_TRUE(made) << c.name;
        // Kind and message are compared inside the copy, since only a single yes or no comes back
        // from it. The files are on disk, so the checks after it see what the install did there.
        const auto outcome = failing::in_a_copy(c.filter, [&] {
            const auto installed = made->install(offered, bytes);
            return !installed && installed.error().kind() == c.kind && installed.error().message().starts_with(c.message);
        });
        // Skipping leaves the whole test, not just this round of the loop. The link case comes
        // first, so it has been checked by the time the filtered one is tried.
        if (outcome == failing::InCopy::no_filter) GTEST_SKIP() << "no seccomp filter on this machine";
        EXPECT_EQ(outcome, failing::InCopy::yes) << c.name;
        EXPECT_EQ(read_file(app / "kelvary"), "old program") << c.name;
        EXPECT_EQ(read_file(app / "kelvary-helper"), "old helper") << c.name;
    }
}

TEST(Update, NothingKnownReadsAsIdle) {
    // The factory can only fail, and no check is made. With nothing downloaded, install_pending
    // answers false, which is a result and not an error.
    State state([] { return Result<updater::Updater>(std::unexpected(ShellError::invalid("none"))); }, nullptr);
    EXPECT_EQ(to_json(state.status()), R"({"state":"idle"})");
    EXPECT_EQ(state.install_pending(), false);
}

// ---- against a local HTTPS server ----------------------------------------------------

class UpdateServer : public ::testing::Test {
protected:
    // Prepares each test in a fixed order: certificate, site folder, server, then the program
    // folder. The server needs the certificate files and the folder as arguments, and the base
    // address is known only once it has printed its port. An ASSERT that fails ends the setup
    // early, so server may stay empty.
    void SetUp() override {
        // The certificate is self-signed, so the same file serves as the server's certificate and
        // as the client's CA. The address is listed as an IP alternative name because clients
        // match an IP address against that entry.
        auto made = process::run(
            {.program = "/usr/bin/openssl",
             .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (dir / "key.pem").string(), "-out",
                      (dir / "ca.pem").string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                      "subjectAltName=IP:127.0.0.1"}},
            process::Deadline::after(std::chrono::seconds(60)));
        ASSERT_TRUE(made && made->status.success());
        fs::create_directory(site);
        auto child = process::Child::spawn({.program = "/usr/bin/python3",
                                            .args = {KELVARY_UPDATE_SERVER, (dir / "ca.pem").string(),
                                                     (dir / "key.pem").string(), site.string()},
                                            .in = process::Stdio::pipe,
                                            .out = process::Stdio::pipe,
                                            .err = process::Stdio::inherit});
        ASSERT_TRUE(child);
        server.emplace(std::move(*child));
        // The server's first output line is its port. Reading a byte at a time blocks until the
        // line is complete and takes nothing beyond it; if the server exits early, the read ends
        // with an empty line and the assertion below stops the test.
        std::string line;
        char c;
        while (::read(server->out().get(), &c, 1) == 1 && c != '\n') line += c;
        ASSERT_FALSE(line.empty());
        base = "https://127.0.0.1:" + line + "/";
        // The installed program: the probe (version 1.0.0) and a helper.
        fs::create_directory(app_dir);
        fs::copy_file(KELVARY_UPDATE_PROBE, app_dir / "kelvary");
        write_file(app_dir / "kelvary-helper", "old helper");
        program_inode = inode(app_dir / "kelvary");
    }

    // Returns 0 when the file cannot be looked at, so a program that has vanished does not match
    // the number noted in SetUp.
    static ino_t inode(const fs::path& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    void TearDown() override {
        // Runs even after a failed SetUp, when there may be no server. Its input is closed before
        // the wait, and the wait is bounded to ten seconds so that a stuck server cannot hang the
        // tests.
        if (server) {
            server->close_in();
            (void)server->wait(process::Deadline::after(std::chrono::seconds(10)));
        }
    }

    // Publishes a release under `name` with a manifest `name`.json.
    void publish(const std::string& name, const std::string& version, const std::string& bytes,
                 const std::string& signature, std::string url = {}) {
        write_file(site / name, bytes);
        // A release normally points at its own file on the server. A test passes a url to offer
        // the same bytes from somewhere else, such as over plain http.
        if (url.empty()) url = base + name;
        // The notes hold only white space once the JSON is read, which is why the ready statuses
        // expect null. Version and url go in unescaped, so they must not contain quotes or
        // backslashes.
        write_file(site / (name + ".json"), R"({"version":")" + version + R"(","notes":"  \n ","url":")" + url +
                                                R"(","signature":)" + quoted(signature) + "}");
    }

    // Escapes just newlines and tabs, which the signature's lines and the comment from signed_as
    // contain. Quotes, backslashes and other control characters pass through as they are, so the
    // text must have none.
    static std::string quoted(const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                out += c;
            }
        }
        return out + "\"";
    }

    updater::Settings settings(const std::string& manifest) const {
        updater::Settings s;
        // The placeholders stay in the address for the updater to fill in, so a check also goes
        // through that step.
        s.endpoint = base + manifest + "?version={{current_version}}&arch={{arch}}";
        s.public_key = key.public_line();
        s.current_version = "1.0.0";
        s.arch = "x86_64";
        s.program = app_dir / "kelvary";
        s.ca_file = (dir / "ca.pem").string();
        return s;
    }

    // The release archive: a new program (a script) and helper.
    std::string archive() const {
        const fs::path src = dir / "release";
        fs::create_directories(src);
        // The script prints 2.0.0 while the manifests offer other versions, so that output can
        // come only from the new program having been started.
        write_file(src / "kelvary", "#!/bin/sh\necho \"kelvary 2.0.0\"\n");
        fs::permissions(src / "kelvary", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        write_file(src / "kelvary-helper", "new helper");
        auto made = process::run({.program = "/bin/tar",
                                  .args = {"-czf", (dir / "release.tar.gz").string(), "-C", src.string(), "kelvary",
                                           "kelvary-helper"}},
                                 process::Deadline::after(std::chrono::seconds(60)));
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns a string.
        EXPECT_TRUE(made && made->status.success());
        return read_file(dir / "release.tar.gz");
    }

    // The installed files are as they were, and nothing was left beside them.
    void expect_untouched() const {
        // The same file, not a replacement (the program is large: no byte compare).
        EXPECT_EQ(inode(app_dir / "kelvary"), program_inode);
        EXPECT_EQ(fs::file_size(app_dir / "kelvary"), fs::file_size(KELVARY_UPDATE_PROBE));
        EXPECT_EQ(read_file(app_dir / "kelvary-helper"), "old helper");
        // Exactly the program and its helper may be there. A staging folder or a backup copy left
        // behind would make it three.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(app_dir)) ++entries;
        EXPECT_EQ(entries, 2u);
    }

    // Must stay ahead of site and app_dir, whose initialisers use it. Being declared first it is
    // also destroyed last, after the server that reads files inside it.
    TempDir dir;
    fs::path site = dir / "site";
    fs::path app_dir = dir / "app";
    TestKey key;
    std::optional<process::Child> server;
    std::string base;
    ino_t program_inode = 0;
};

TEST_F(UpdateServer, ANewerSignedReleaseInstallsAndTheRestartedProgramIsTheNewOne) {
    const std::string bytes = archive();
    publish("release.tar.gz", "1.1.0", bytes, key.sign(bytes, true, signed_as("1.1.0", "release.tar.gz")));
    // The installed probe updates itself: it checks, swaps the files in its own folder and then
    // executes the path it was started from. Its third argument names the CA file, without which
    // the self-signed server would be refused.
    auto ran = process::run({.program = app_dir / "kelvary",
                             .args = {base + "release.tar.gz.json?version={{current_version}}", key.public_line(),
                                      (dir / "ca.pem").string()}},
                            process::Deadline::after(std::chrono::seconds(60)));
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->status.success()) << ran->out;
    EXPECT_NE(ran->out.find(R"({"state":"ready","version":"1.1.0","notes":null})"), std::string::npos) << ran->out;
    // Both lines are checked as one string: the old program prints the first, and the new script,
    // running in the same process after execv, prints the second.
    EXPECT_NE(ran->out.find("installed yes\nkelvary 2.0.0\n"), std::string::npos) << ran->out;
    EXPECT_EQ(read_file(app_dir / "kelvary-helper"), "new helper");
    for (const auto& e : fs::directory_iterator(app_dir)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".kelvary-update")) << e.path();
    }
}

TEST_F(UpdateServer, AMegabyteDownloadReportsTwiceAndAFailedInstallLeavesTheOldProgram) {
    // Signed, but not an archive: it downloads, then cannot be installed.
    std::string bytes(1'000'000, '\0');
    // Random bytes will not pass for a gzip archive, and the signature over them is genuine, so
    // the check succeeds and only unpacking fails.
    randombytes_buf(bytes.data(), bytes.size());
    publish("big.bin", "1.0.1", bytes, key.sign(bytes, true, signed_as("1.0.1", "big.bin")));
    std::vector<Status> seen;
    State state([&] { return updater::Updater::create(settings("big.bin.json")); },
                [&](const Status& s) { seen.push_back(s); });
    ASSERT_TRUE(state.check(false));
    std::vector<Status> downloading;
    for (const Status& s : seen) {
        if (s.state == Status::State::downloading) downloading.push_back(s);
    }
    // One report comes midway, after at least report_step bytes, and one at the end with the full
    // 1000000. Reporting every chunk received would flood the listener.
    ASSERT_EQ(downloading.size(), 2u);
    EXPECT_GE(downloading[0].downloaded, report_step);
    EXPECT_LT(downloading[0].downloaded, 1'000'000u);
    EXPECT_EQ(downloading[1].downloaded, 1'000'000u);
    EXPECT_EQ(downloading[1].total, 1'000'000u);
    EXPECT_EQ(seen.front().state, Status::State::checking);
    EXPECT_EQ(to_json(seen.back()), R"({"state":"ready","version":"1.0.1","notes":null})");
    // Ready: a further check downloads nothing and says nothing.
    seen.clear();
    EXPECT_TRUE(state.check(false));
    EXPECT_TRUE(seen.empty());

    EXPECT_EQ(state.install_pending(), std::unexpected(ShellError::unavailable(std::string(install_failed_text))));
    // The failed install is reported with the fixed text for users, and the inode shows that the
    // program was not swapped out and back.
    expect_untouched();
    // Taken out: a second install finds nothing.
    EXPECT_EQ(state.install_pending(), false);
    // A failed install does not change the status, although the download itself has been used up.
    EXPECT_EQ(state.status().state, Status::State::ready);
}

TEST_F(UpdateServer, UnsafeOrUselessReleasesAreRefusedAndTheProgramStaysAsItWas) {
    const std::string bytes = archive();
    const TestKey other;
    // Signs with the other key while carrying the expected id, so the id comparison passes and the
    // signature has to be what fails.
    TestKey same_id_other_key = other;
    same_id_other_key.id = key.id;
    const auto as = [](const std::string& version, const std::string& file) { return signed_as(version, file); };
    // The signature is well formed and from the right key, but covers one byte more than the file
    // that is served.
    publish("bad-signature.tgz", "1.1.0", bytes, key.sign(bytes + "x", true, as("1.1.0", "bad-signature.tgz")));
    publish("wrong-key.tgz", "1.1.0", bytes, other.sign(bytes, true, as("1.1.0", "wrong-key.tgz")));
    publish("forged.tgz", "1.1.0", bytes, same_id_other_key.sign(bytes, true, as("1.1.0", "forged.tgz")));
    publish("equal.tgz", "1.0.0", bytes, key.sign(bytes, true, as("1.0.0", "equal.tgz")));
    publish("older.tgz", "0.9.9", bytes, key.sign(bytes, true, as("0.9.9", "older.tgz")));
    publish("plain.tgz", "1.1.0", bytes, key.sign(bytes, true, as("1.1.0", "plain.tgz")), "http://127.0.0.1:1/plain.tgz");
    // Version, name and signature are all in order here, so the expected failure has to come from
    // the transfer.
    publish("cut-release.tgz", "1.1.0", bytes, key.sign(bytes, true, as("1.1.0", "cut-release.tgz")));
    // A genuine older release offered under a higher version, or under
    // another name, or signed without naming its version.
    publish("old-as-new.tgz", "9.9.9", bytes, key.sign(bytes, true, as("1.0.0", "old-as-new.tgz")));
    // The signed comment names kelvary-1.1.0.tgz while the address ends in renamed.tgz. The two
    // must agree, even though the bytes and the key are right.
    publish("renamed.tgz", "1.1.0", bytes, key.sign(bytes, true, as("1.1.0", "kelvary-1.1.0.tgz")));
    publish("unversioned.tgz", "1.1.0", bytes, key.sign(bytes, true, "timestamp:1\tfile:unversioned.tgz"));

    struct Case {
        std::string name;
        updater::Settings settings;
        std::string expected;  // the status after a reporting check
    };
    // Both changed settings use the equal-version manifest. If it were fetched after all, the
    // status would be upToDate and not a failure, so the case cannot pass by accident.
    updater::Settings plain_endpoint = settings("equal.tgz.json");
    plain_endpoint.endpoint.replace(0, 5, "http");
    updater::Settings untrusted = settings("equal.tgz.json");
    untrusted.ca_file.clear();
    // The messages tell the stages apart: one for a failed download or signature, one for a server
    // that cannot be reached, and one for a check that cannot be made, as with an http endpoint.
    // Equal and older versions are no failure and read as up to date.
    const Case cases[] = {
        {"bad signature", settings("bad-signature.tgz.json"), R"({"state":"failed","message":"下载更新失败"})"},
        {"wrong key id", settings("wrong-key.tgz.json"), R"({"state":"failed","message":"下载更新失败"})"},
        {"forged key id", settings("forged.tgz.json"), R"({"state":"failed","message":"下载更新失败"})"},
        {"cut download", settings("cut-release.tgz.json"), R"({"state":"failed","message":"下载更新失败"})"},
        {"signed as 1.0.0, offered as 9.9.9", settings("old-as-new.tgz.json"), R"({"state":"failed","message":"下载更新失败"})"},
        {"signed for another file", settings("renamed.tgz.json"), R"({"state":"failed","message":"下载更新失败"})"},
        {"signed without a version", settings("unversioned.tgz.json"), R"({"state":"failed","message":"下载更新失败"})"},
        {"equal version", settings("equal.tgz.json"), R"({"state":"upToDate"})"},
        {"older version", settings("older.tgz.json"), R"({"state":"upToDate"})"},
        {"http release", settings("plain.tgz.json"), R"({"state":"failed","message":"无法连接更新服务器"})"},
        {"http endpoint", plain_endpoint, R"({"state":"failed","message":"无法检查更新"})"},
        {"untrusted certificate", untrusted, R"({"state":"failed","message":"无法连接更新服务器"})"},
        {"missing manifest", settings("none.json"), R"({"state":"failed","message":"无法连接更新服务器"})"},
    };
    for (const Case& c : cases) {
        State state([&] { return updater::Updater::create(c.settings); }, nullptr);
        state.check(false);
        EXPECT_EQ(to_json(state.status()), c.expected) << c.name;
        // A refused release must not remain pending, or a later install would still pick it up.
        EXPECT_EQ(state.install_pending(), false) << c.name;
        // A quiet check falls back to idle instead.
        if (c.expected.find("failed") != std::string::npos) {
            // A new State is used so that the failure of the first check cannot colour the result.
            // Quiet checks return false and hide the message, while reporting ones keep it in the
            // status.
            State quiet([&] { return updater::Updater::create(c.settings); }, nullptr);
            EXPECT_FALSE(quiet.check(true)) << c.name;
            EXPECT_EQ(to_json(quiet.status()), R"({"state":"idle"})") << c.name;
        }
    }
    // Checked once after the loop, since all the cases share one program folder and a change by
    // any of them would still show.
    expect_untouched();
}

}  // namespace
}  // namespace shell::update
