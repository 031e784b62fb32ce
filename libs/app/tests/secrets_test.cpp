/*
 * Tests a key store that keeps API keys by address and by service, on top of a vault that holds
 * them as one JSON document. Opening the store reads the vault and may take in keys from older
 * files. Each test then changes keys through set, set_service or finish_migration and inspects the
 * result in memory, in the vault or on disk. File tests use a temporary folder; failure tests use
 * a fake vault whose state they share. The last two work as a pair: one starts the other as a
 * child process inside a private session with a real keyring.
 */
#include "app/secrets/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "log_capture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using app::secrets::FileVault;
using app::secrets::KeyMap;
using app::secrets::Secrets;
using app::secrets::ServiceKey;
using app::secrets::Stored;
using app::secrets::Vault;
using app::testing::TempDir;
using domain::settings::ModelService;

namespace {

// Returns an empty string for a missing file as well as for an empty one, so tests check existence
// separately. Binary mode keeps the bytes exact for comparison.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces whatever the file held before.
void spit(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// A vault whose reads and writes can be made to fail.
struct Shared {
    // Empty means the vault answers but holds nothing, which differs from a failed read.
    std::optional<std::string> item;
    std::vector<std::string> aside;
    bool read_fails = false;
    bool write_fails = false;
    // Counts successful writes of the item; a failed write or a set_aside leaves it as it was.
    int writes = 0;
};

// The state sits behind a shared pointer because Secrets takes ownership of the vault. The test
// can still flip the failure flags and look at the item afterwards, and a second vault on the same
// state stands for a restart.
class FakeVault final : public Vault {
public:
    explicit FakeVault(std::shared_ptr<Shared> s) : m_s(std::move(s)) {}
    std::string describe() const override { return "fake"; }
    app::Result<std::optional<std::string>> read() override {
        if (m_s->read_fails) return std::unexpected(app::AppError::unavailable("读取密钥失败：测试"));
        return m_s->item;
    }
    // The failure check comes first, so a failed write changes neither the item nor the count.
    app::Result<void> write(std::string_view text) override {
        if (m_s->write_fails) return std::unexpected(app::AppError::unavailable("保存密钥失败：测试"));
        ++m_s->writes;
        m_s->item = std::string(text);
        return {};
    }
    // Obeys the same flag as write, so a test cannot make one fail without the other.
    app::Result<void> set_aside(std::string_view text) override {
        if (m_s->write_fails) return std::unexpected(app::AppError::unavailable("保存密钥失败：测试"));
        m_s->aside.emplace_back(text);
        return {};
    }

private:
    std::shared_ptr<Shared> m_s;
};

// Names the file vault explicitly, so these tests do not depend on a keyring. Calling it again on
// the same folder acts as a restart.
std::unique_ptr<Secrets> open_file(const TempDir& dir) {
    return Secrets::open(dir.path(), std::make_unique<FileVault>(dir.path()));
}

ModelService model_service(std::string id, std::string base_url) {
    ModelService s;
    s.id = std::move(id);
    s.base_url = std::move(base_url);
    return s;
}

// Both keys begin with sk-, which the logging test searches for, and they differ so that a mix-up
// between them shows.
const std::string key_a = "sk-aaaaaaaaaaaaaaaa-first";
const std::string key_b = "sk-bbbbbbbbbbbbbbbb-second";

}  // namespace

TEST(Secrets, AFirstKeyCreatesTheFileOwnerOnly) {
    TempDir dir;
    auto s = open_file(dir);
    EXPECT_EQ(s->get(KeyMap::Speech, "https://x"), std::nullopt);
    EXPECT_EQ(s->get(KeyMap::Llm, "https://x"), std::nullopt);
    // A blank key for an address without one writes nothing.
    ASSERT_TRUE(s->set(KeyMap::Speech, "https://x", "   "));
    EXPECT_FALSE(fs::exists(dir.path() / "credentials.json"));

    // The address loses its outer blanks and trailing slash, and the key loses its blanks and
    // newline, so the file below holds both in plain form.
    ASSERT_TRUE(s->set(KeyMap::Speech, " https://asr.example.com/v1/ ", "  " + key_a + "\n"));
    const fs::path file = dir.path() / "credentials.json";
    // Pins the exact bytes: two-space indent, names in order, an empty service_keys kept, no llm
    // map and no final newline.
    EXPECT_EQ(slurp(file), "{\n  \"service_keys\": {},\n  \"speech\": {\n    \"https://asr.example.com/v1\": \"" +
                               key_a + "\"\n  }\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that stat also returns; 0600 leaves reading and writing to
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Lookups tidy the address too, here with two trailing slashes.
    EXPECT_EQ(s->get(KeyMap::Speech, "https://asr.example.com/v1//"), key_a);

    // The keys survive a restart.
    auto again = open_file(dir);
    EXPECT_EQ(again->get(KeyMap::Speech, "https://asr.example.com/v1"), key_a);
    // A blank key for an address that has one removes it, unlike the blank key earlier, which had
    // nothing to remove.
    ASSERT_TRUE(again->set(KeyMap::Speech, "https://asr.example.com/v1/", ""));
    EXPECT_EQ(again->get(KeyMap::Speech, "https://asr.example.com/v1"), std::nullopt);
}

TEST(Secrets, ServiceKeysAreBoundToTheirAddress) {
    TempDir dir;
    auto s = open_file(dir);
    ASSERT_TRUE(s->set_service("svc", "https://api.example.com/v1 ", key_a));
    EXPECT_EQ(s->snapshot().service_keys.at("svc"), (ServiceKey{"https://api.example.com/v1", key_a}));

    struct Case {
        std::string base_url;
        std::optional<std::string> key;
    };
    // Outer blanks and a trailing slash do not matter. Another host, or the scheme in capitals,
    // does not match, so the key is withheld instead of going to an address it was not entered
    // for.
    const Case cases[] = {
        {"https://api.example.com/v1", key_a},
        {"https://api.example.com/v1/", key_a},
        {" https://api.example.com/v1 ", key_a},
        {"https://other.example.com/v1", std::nullopt},
        {"HTTPS://api.example.com/v1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(s->service_key(model_service("svc", c.base_url)), c.key) << c.base_url;
    // The right address under another id yields nothing: both have to match.
    EXPECT_EQ(s->service_key(model_service("other", "https://api.example.com/v1")), std::nullopt);
    // The entry stays while another host is configured.
    EXPECT_TRUE(s->snapshot().service_keys.contains("svc"));

    // An empty address with an empty key removes the entry.
    ASSERT_TRUE(s->set_service("svc", "", ""));
    EXPECT_FALSE(s->snapshot().service_keys.contains("svc"));
}

TEST(Secrets, AnEmptyOlderMapIsDroppedAtTheNextWrite) {
    TempDir dir;
    spit(dir.path() / "credentials.json", R"({"llm":{},"service_keys":{},"speech":{}})");
    auto s = open_file(dir);
    ASSERT_TRUE(s->set(KeyMap::Speech, "https://s", key_a));
    // The file was readable, so it is rewritten in place; just the empty older map is left out.
    EXPECT_EQ(slurp(dir.path() / "credentials.json").find("\"llm\""), std::string::npos);
}

TEST(Secrets, AnUnreadableDocumentIsSetAsideBeforeItIsReplaced) {
    // The four texts are a repeated speech name, an empty file, a blank file and a number where a
    // key should be. The first is valid to a parser that lets the last duplicate win, which would
    // silently lose the key in the first copy.
    for (std::string bad : {std::string(R"({"speech":{"a":")") + key_a + R"("},"speech":{}})", std::string(),
                            std::string("  \n"), std::string("{\"speech\":{\"a\":1}}")}) {
        TempDir dir;
        spit(dir.path() / "credentials.json", bad);
        app::testing::LogCapture logs;
        auto s = open_file(dir);
        EXPECT_EQ(logs.count(spdlog::level::warn, "密钥文件无法读取，需重新填写"), 1u) << bad;
        // An unreadable document counts as an empty store, so the user can go on and enter keys
        // again.
        EXPECT_EQ(s->snapshot(), Stored{});
        // Nothing was touched by opening.
        EXPECT_EQ(slurp(dir.path() / "credentials.json"), bad);

        // The first change is what triggers the copy: the old text is set aside, then the new
        // document is written.
        ASSERT_TRUE(s->set(KeyMap::Speech, "https://s", key_b));
        EXPECT_EQ(s->get(KeyMap::Speech, "https://s"), key_b);
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with("credentials.unreadable-")) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u) << bad;
        // The copy has to match byte for byte, since it may hold keys that someone can still
        // recover by hand.
        EXPECT_EQ(slurp(aside[0]), bad);
        // Set aside once only.
        ASSERT_TRUE(s->set(KeyMap::Speech, "https://t", key_a));
        std::size_t count = 0;
        for (const auto& e : fs::directory_iterator(dir.path()))
            count += e.path().filename().string().starts_with("credentials.unreadable-");
        EXPECT_EQ(count, 1u);
    }
}

TEST(Secrets, KeysOfAnEarlierVersionMoveIntoTheStore) {
    // Holds one key in each of the two address maps, so the cases below can tell whether both were
    // taken over.
    const std::string legacy = R"({"llm":{"https://old/v1":")" + key_a + R"("},"speech":{"https://s":")" + key_b +
                               R"("}})";
    {
        // No item yet: the file's keys become the item and the file goes.
        TempDir dir;
        spit(dir.path() / "secrets.json", legacy);
        auto s = open_file(dir);
        EXPECT_EQ(s->get(KeyMap::Llm, "https://old/v1/"), key_a);
        EXPECT_EQ(s->get(KeyMap::Speech, "https://s"), key_b);
        // Lists the addresses in the older llm map, in their tidied form.
        EXPECT_EQ(s->legacy_llm_urls(), std::vector<std::string>{"https://old/v1"});
        EXPECT_FALSE(fs::exists(dir.path() / "secrets.json"));
        EXPECT_NE(slurp(dir.path() / "credentials.json").find(key_b), std::string::npos);
    }
    {
        // An item already there wins; the file is deleted.
        TempDir dir;
        spit(dir.path() / "credentials.json", R"({"speech":{"https://s":"kept-key-value"}})");
        spit(dir.path() / "secrets.json", legacy);
        auto s = open_file(dir);
        EXPECT_EQ(s->get(KeyMap::Speech, "https://s"), "kept-key-value");
        // The older file's llm key is not merged in, even though the existing item has no llm map
        // to clash with it.
        EXPECT_EQ(s->get(KeyMap::Llm, "https://old/v1"), std::nullopt);
        EXPECT_FALSE(fs::exists(dir.path() / "secrets.json"));
    }
    {
        // An unreadable file is ignored and stays.
        TempDir dir;
        spit(dir.path() / "secrets.json", "{not json");
        app::testing::LogCapture logs;
        auto s = open_file(dir);
        EXPECT_EQ(logs.count(spdlog::level::warn, "密钥文件无法读取，需重新填写"), 1u);
        EXPECT_TRUE(fs::exists(dir.path() / "secrets.json"));
        EXPECT_FALSE(fs::exists(dir.path() / "credentials.json"));
    }
    {
        // The move fails: the keys answer from memory and the file stays.
        TempDir dir;
        spit(dir.path() / "secrets.json", legacy);
        auto shared = std::make_shared<Shared>();
        // Set before opening, so the read succeeds with no item and the move then fails at the
        // write.
        shared->write_fails = true;
        auto s = Secrets::open(dir.path(), std::make_unique<FakeVault>(shared));
        EXPECT_EQ(s->get(KeyMap::Speech, "https://s"), key_b);
        EXPECT_TRUE(fs::exists(dir.path() / "secrets.json"));
    }
}

TEST(Secrets, TheKeyringTakesOverTheFileKeptWhileItWasAway) {
    const std::string file_doc = R"({"speech":{"https://s":")" + key_a + R"("}})";
    {
        // The keyring holds nothing yet: the file's keys move in, the file goes.
        TempDir dir;
        spit(dir / "credentials.json", file_doc);
        auto shared = std::make_shared<Shared>();
        auto s = Secrets::open(dir.path(), std::make_unique<FakeVault>(shared));
        EXPECT_EQ(s->get(KeyMap::Speech, "https://s"), key_a);
        ASSERT_TRUE(shared->item);
        // Looks for the key alone, which leaves the layout of the stored text open.
        EXPECT_NE(shared->item->find(key_a), std::string::npos);
        EXPECT_FALSE(fs::exists(dir / "credentials.json"));
    }
    {
        // The keyring has its own keys: they are used and the file is left alone.
        TempDir dir;
        spit(dir / "credentials.json", file_doc);
        auto shared = std::make_shared<Shared>();
        // Uses a different address and key from the file, so a merge of the two would show in the
        // snapshot.
        Stored held;
        held.speech["https://k"] = key_b;
        shared->item = held.to_json_pretty();
        auto s = Secrets::open(dir.path(), std::make_unique<FakeVault>(shared));
        EXPECT_EQ(s->snapshot(), held);
        // The item was placed directly in the shared state, so zero means that opening wrote
        // nothing.
        EXPECT_EQ(shared->writes, 0);
        EXPECT_EQ(slurp(dir / "credentials.json"), file_doc);
    }
}

TEST(Secrets, FinishingTheMigrationMovesOlderKeysOntoServices) {
    auto shared = std::make_shared<Shared>();
    Stored start;
    start.llm["https://old"] = "legacy-url-key";
    start.llm_services["a"] = "legacy-a";
    start.llm_services["b"] = "legacy-b";
    start.llm_services["gone"] = "legacy-gone";
    start.service_keys["b"] = ServiceKey{"https://b", "current-b"};
    start.service_keys["stale"] = ServiceKey{"https://stale", "stale-key"};
    start.service_keys["moved"] = ServiceKey{"https://before", "moved-key"};
    shared->item = start.to_json_pretty();
    TempDir dir;
    auto s = Secrets::open(dir.path(), std::make_unique<FakeVault>(shared));

    const std::vector<ModelService> services = {model_service("a", "https://a/"), model_service("b", "https://b"),
                                                model_service("moved", "https://after")};
    ASSERT_TRUE(s->finish_migration(services));
    Stored expected;
    expected.service_keys["a"] = ServiceKey{"https://a", "legacy-a"};
    expected.service_keys["b"] = ServiceKey{"https://b", "current-b"};  // the older key is dropped
    EXPECT_EQ(s->snapshot(), expected);

    // With both older maps empty nothing changes, stale entries included.
    Stored quiet;
    quiet.service_keys["nobody"] = ServiceKey{"https://n", "n-key"};
    shared->item = quiet.to_json_pretty();
    // A second store on the same state, because the first still holds the keys from before the
    // item was swapped.
    auto t = Secrets::open(dir.path(), std::make_unique<FakeVault>(shared));
    // Taken after opening, so the comparison below covers the migration call alone.
    const int writes = shared->writes;
    ASSERT_TRUE(t->finish_migration(services));
    EXPECT_EQ(shared->writes, writes);
    EXPECT_EQ(t->snapshot(), quiet);
}

TEST(Secrets, AFailedWriteKeepsTheOldKeys) {
    auto shared = std::make_shared<Shared>();
    TempDir dir;
    auto s = Secrets::open(dir.path(), std::make_unique<FakeVault>(shared));
    ASSERT_TRUE(s->set(KeyMap::Speech, "https://s", key_a));
    // Switched on after the first key is stored, so there is an old value to fall back on.
    shared->write_fails = true;
    auto r = s->set(KeyMap::Speech, "https://s", key_b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), app::error::Kind::Unavailable);
    EXPECT_TRUE(r.error().message().starts_with("保存密钥失败："));
    // The new key must not show in memory when it did not reach the vault, or it would seem saved
    // until the next restart.
    EXPECT_EQ(s->get(KeyMap::Speech, "https://s"), key_a);
}

TEST(Secrets, AStoreThatCouldNotBeReadIsNeverOverwritten) {
    auto shared = std::make_shared<Shared>();
    Stored held;
    held.service_keys["svc"] = ServiceKey{"https://api", key_a};
    shared->item = held.to_json_pretty();
    // The vault holds an item but opening cannot read it, which must not be taken for an empty
    // store.
    shared->read_fails = true;
    TempDir dir;
    auto s = Secrets::open(dir.path(), std::make_unique<FakeVault>(shared));
    // Nothing was loaded, so the lookup finds no key although the item has one.
    EXPECT_EQ(s->service_key(model_service("svc", "https://api")), std::nullopt);

    // A change that changes nothing needs no write.
    EXPECT_TRUE(s->set(KeyMap::Speech, "https://none", ""));
    // Still unreadable: refused, and nothing is written.
    auto refused = s->set_service("new", "https://new", key_b);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), app::error::Kind::Unavailable);
    EXPECT_EQ(refused.error().message(), app::secrets::store_unreadable);
    EXPECT_EQ(shared->writes, 0);
    EXPECT_EQ(shared->item, held.to_json_pretty());

    // Readable again: the stored keys are read first and kept.
    shared->read_fails = false;
    ASSERT_TRUE(s->set_service("new", "https://new", key_b));
    // This key was not in memory until now. Had the write started from the empty state left by
    // opening, it would have been erased from the item.
    EXPECT_EQ(s->service_key(model_service("svc", "https://api")), key_a);
    EXPECT_EQ(s->service_key(model_service("new", "https://new")), key_b);
    // Parses the stored text itself, so the two entries are proved to be in the vault and not just
    // in memory.
    auto written = Stored::from_json(*shared->item);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->service_keys.size(), 2u);
}

TEST(Secrets, KeysAreNeverLogged) {
    app::testing::LogCapture logs;
    {
        TempDir dir;
        // Both files are unreadable but contain a key: this one repeats a name, the next is cut
        // off. A parser message that quoted its input would carry the key into the log.
        spit(dir.path() / "credentials.json", R"({"speech":{"a":")" + key_a + R"("},"speech":{}})");
        spit(dir.path() / "secrets.json", R"({"speech":{"b":")" + key_b + R"(")");
        auto s = open_file(dir);
        ASSERT_TRUE(s->set(KeyMap::Speech, "https://s", key_b));
        ASSERT_TRUE(s->set_service("svc", "https://api", key_a));
        auto shared = std::make_shared<Shared>();
        shared->read_fails = true;
        auto t = Secrets::open(dir.path(), std::make_unique<FakeVault>(shared));
        // The vault cannot be read, so the change is refused, which brings the error path under
        // the log check too.
        EXPECT_FALSE(t->set(KeyMap::Speech, "https://s", key_a));
    }
    // Without any records the loop below would pass while checking nothing.
    ASSERT_FALSE(logs.records().empty());
    for (const auto& r : logs.records()) {
        EXPECT_EQ(r.text.find(key_a), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find(key_b), std::string::npos) << r.text;
        // Also catches a key that was logged in shortened form.
        EXPECT_EQ(r.text.find("sk-"), std::string::npos) << r.text;
    }
}

namespace {

// Splits PATH at each colon and asks whether the program can be executed there. For
// "/usr/bin:/bin" the colon is at 8, so "/usr/bin" is tried, 9 characters are removed, and "/bin"
// is tried as the last part. An empty part before a colon means the current folder; an unset PATH
// gives false.
bool on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path dir(rest.substr(0, colon));
        if (::access((dir / program).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// Wraps text so that a shell takes it as one literal word. A single quote cannot appear inside
// single quotes, so it closes them, adds an escaped quote and opens them again: it's becomes
// 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

// The keyring half of the next test: runs only inside the private session
// bus with an unlocked keyring that the next test starts.
TEST(SecretsKeyring, DISABLED_InsideAPrivateSession) {
    // The variable is set by the parent test. Without it, a run that includes disabled tests would
    // write to the user's own keyring.
    if (!std::getenv("KELVARY_KEYRING_SESSION")) GTEST_SKIP() << "needs the session of KeysLiveInARealKeyring";
    // A separate handle on the keyring, used further down to plant a broken item without going
    // through Secrets.
    auto vault = app::secrets::secret_service_vault();
    ASSERT_NE(vault, nullptr) << "the keyring did not answer";

    TempDir dir;
    spit(dir / "secrets.json", R"({"speech":{"https://s":")" + key_b + R"("}})");
    app::testing::LogCapture logs;
    // No vault is passed, so Secrets picks one itself; the log line shows that it chose the
    // keyring.
    auto s = Secrets::open(dir.path());
    EXPECT_EQ(logs.count(spdlog::level::info, "API 密钥保存在系统密钥环"), 1u);
    // The older file moved into the keyring.
    EXPECT_EQ(s->get(KeyMap::Speech, "https://s"), key_b);
    EXPECT_FALSE(fs::exists(dir / "secrets.json"));
    ASSERT_TRUE(s->set_service("svc", "https://api/", key_a));
    // With the keyring in use, saving a key leaves no credentials file behind.
    EXPECT_FALSE(fs::exists(dir / "credentials.json"));

    // Another data folder, the same keyring item.
    TempDir other;
    auto again = Secrets::open(other.path());
    EXPECT_EQ(again->service_key(model_service("svc", "https://api")), key_a);
    EXPECT_EQ(again->get(KeyMap::Speech, "https://s"), key_b);

    // An item that cannot be understood is kept aside before it is replaced.
    ASSERT_TRUE(vault->write("{not json"));
    auto third = Secrets::open(other.path());
    EXPECT_EQ(third->snapshot(), Stored{});
    ASSERT_TRUE(third->set(KeyMap::Speech, "https://t", key_a));
    // Opening the third store set nothing aside; the single warning comes with the write that
    // replaces the item.
    EXPECT_EQ(logs.count(spdlog::level::warn, "无法读取的密钥文件已另存"), 1u);
    auto fourth = Secrets::open(other.path());
    EXPECT_EQ(fourth->get(KeyMap::Speech, "https://t"), key_a);

    for (const auto& r : logs.records()) {
        EXPECT_EQ(r.text.find(key_a), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find(key_b), std::string::npos) << r.text;
    }
}

// A private session bus (dbus-run-session) with a fresh, unlocked GNOME
// keyring in a temporary home; the test above runs in it as a child.
TEST(SecretsKeyring, KeysLiveInARealKeyring) {
    if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon")) {
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    }
    TempDir home;
    const fs::path run = home / "run";
    fs::create_directories(run);
    // The runtime folder named by XDG_RUNTIME_DIR is required to be accessible to its owner alone.
    fs::permissions(run, fs::perms::owner_all);
    // Resolves the running test binary, so the child runs this same program.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The daemon takes the unlock password from standard input, and echo -n keeps a newline out of
    // it. $0 is the binary's path, passed after the script to sh -c. The && skips the test if the
    // daemon fails, and exec makes the test's exit status that of the shell.
    const std::string script =
        "echo -n kelvary-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 && "
        "exec \"$0\" --gtest_also_run_disabled_tests --gtest_filter=SecretsKeyring.DISABLED_InsideAPrivateSession";
    // Removes the caller's bus address and points the home and all the XDG folders into the
    // temporary one, so the user's own keyring stays out of reach. The script is quoted so that
    // the outer shell leaves $0 for the inner one. The timeout ends a hung session after 120
    // seconds, and standard error is merged in for the failure messages.
    const std::string command =
        "env -u DBUS_SESSION_BUS_ADDRESS HOME=" + quoted(home.path().string()) +
        " XDG_DATA_HOME=" + quoted((home / "data").string()) + " XDG_CONFIG_HOME=" +
        quoted((home / "config").string()) + " XDG_CACHE_HOME=" + quoted((home / "cache").string()) +
        " XDG_RUNTIME_DIR=" + quoted(run.string()) +
        " KELVARY_KEYRING_SESSION=1 timeout 120 dbus-run-session -- sh -c " + quoted(script) + " " + quoted(self) +
        " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // The output is read to its end before pclose, since a child blocked on a full pipe would not
    // exit.
    std::string output;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    const int status = ::pclose(pipe);
    // The exit status below has meaning just when the child exited by itself and was not killed by
    // a signal.
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    // A skipped test, or a filter that matches nothing, also exits with 0, so the summary line is
    // needed to prove that the child test ran.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}
