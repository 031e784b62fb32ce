#pragma once

// The shared core every service of the application holds: the locked data
// folder, the database, the event hub, the settings (with the secrets), the
// language-model service, the minutes drafts, the tool relay and the usage
// counters. Built once per process by Core::open (through App::open) and
// shared by reference counting; no part is replaced after opening, and the
// parts guard their own mutable state, so the core may be used from any
// thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/core/drafts.h"
#include "app/error.h"
#include "app/events.h"
#include "app/paths.h"
#include "domain/minutes/minutes.h"

namespace app::store {
class Db;
}
namespace llm::client {
struct Environment;
}
namespace app::settings {
class SettingsService;
}
namespace app::llm {
class LlmService;
}
namespace app::relay {
class ToolRelay;
}
namespace app::usage {
class Usage;
}
namespace app::secrets {
class Vault;
}
namespace app::speech {
class SpeechService;
}

namespace app::core {

// The minutes being generated, one per meeting.
using Drafts = BasicDrafts<domain::minutes::Minutes>;

inline constexpr std::string_view already_running = "Kelvary 已在运行";

class Core {
public:
    struct Options {
        // Where the API keys are kept; none chooses as the platform does
        // (the keyring when it answers, else the file in the data folder).
        std::function<std::unique_ptr<secrets::Vault>()> vault;
        // What every language-model client is built with (tests plug in
        // their agent runners here); none: the defaults.
        std::shared_ptr<const ::llm::client::Environment> llm_environment;
    };

    // In this order: prepares the data folder and takes its lock (while
    // another process holds it and a staged restore waits, retried every
    // 50 ms, 40 times), applies a staged restore, opens and migrates the
    // database, creates the event hub, opens the secrets, loads the
    // settings, then the language-model service, the speech service, the
    // drafts, the relay and the usage counters. A failure releases what was built, the lock too.
    static Result<std::shared_ptr<Core>> open(const std::filesystem::path& root, Options options);
    static Result<std::shared_ptr<Core>> open(const std::filesystem::path& root) { return open(root, Options{}); }

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core();

    const paths::DataDir& data_dir() const { return m_dir; }
    const std::shared_ptr<store::Db>& db() const { return m_db; }
    const events::Events& events() const { return m_events; }
    const std::shared_ptr<settings::SettingsService>& settings() const { return m_settings; }
    const std::shared_ptr<llm::LlmService>& llm() const { return m_llm; }
    Drafts& drafts() const { return m_drafts; }
    const std::shared_ptr<relay::ToolRelay>& relay() const { return m_relay; }
    const std::shared_ptr<usage::Usage>& usage() const { return m_usage; }
    // The models folder and the cached speech engine.
    const std::shared_ptr<speech::SpeechService>& speech() const { return m_speech; }

private:
    Core(paths::DataDir dir, std::shared_ptr<store::Db> db, events::Events events,
         std::shared_ptr<settings::SettingsService> settings, std::shared_ptr<llm::LlmService> llm,
         std::shared_ptr<speech::SpeechService> speech, std::shared_ptr<relay::ToolRelay> relay,
         std::shared_ptr<usage::Usage> usage);

    // Declared in the order they are built; destroyed in reverse, so the
    // lock goes last.
    paths::DataDir m_dir;
    std::shared_ptr<store::Db> m_db;
    events::Events m_events;
    std::shared_ptr<settings::SettingsService> m_settings;
    std::shared_ptr<llm::LlmService> m_llm;
    std::shared_ptr<speech::SpeechService> m_speech;
    mutable Drafts m_drafts;
    std::shared_ptr<relay::ToolRelay> m_relay;
    std::shared_ptr<usage::Usage> m_usage;
};

// Takes the data folder's lock as Core::open does: while another process
// holds it and a staged restore waits (it is about to quit so that the
// restore can be applied), tries again every `pause` up to `retries` times.
Result<paths::DataDir> prepare_with_retries(const std::filesystem::path& root, int retries = 40,
                                            std::chrono::milliseconds pause = std::chrono::milliseconds(50));

}  // namespace app::core
