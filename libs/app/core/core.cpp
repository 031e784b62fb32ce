/*
 * Builds the application core in one pass and hands it out as a shared pointer. Taking the folder
 * lock comes first, since the restore and the database open both work on files inside that folder.
 * Settings come next because the language-model, speech and usage services are each given them. A
 * failing step wrapped in APP_TRY returns its error at once, and the locals built so far unwind.
 */
#include "app/core/core.h"

#include <system_error>
#include <thread>

#include "app/core/data_dir.h"
#include "app/llm/service.h"
#include "app/relay/relay.h"
#include "app/secrets/secrets.h"
#include "app/secrets/vault.h"
#include "app/settings/service.h"
#include "app/speech/service.h"
#include "app/store/backup.h"
#include "app/store/db.h"
#include "app/usage/usage.h"

namespace app::core {

// Makes up to `retries` + 1 tries: with 2, tries 0 and 1 may each be followed by a pause, and try
// 2 returns whatever it got. The defaults wait about 2 s in total.
Result<paths::DataDir> prepare_with_retries(const std::filesystem::path& root, int retries,
                                            std::chrono::milliseconds pause) {
    for (int attempt = 0;; ++attempt) {
        auto dir = prepare_data_dir(root);
        if (dir || !dir.error().is(error::Kind::Conflict) || attempt >= retries) return dir;
        // The running instance quits to let a staged restore in; give it a
        // moment. Without a staged restore another instance simply runs.
        const auto pending = store::backup::find_pending_restore(root);
        // A failed lookup also ends the wait, and the caller gets the Conflict from `dir`, not the
        // lookup's error.
        if (!pending || !*pending) return dir;
        std::this_thread::sleep_for(pause);
    }
}

Result<std::shared_ptr<Core>> Core::open(const std::filesystem::path& root, Options options) {
    auto dir = APP_TRY(prepare_with_retries(root));
    APP_TRY(store::backup::apply_pending_restore(dir));
    // A database that cannot even be looked at is not a new one: opening it
    // below says what is wrong, where a throwing look would end the start.
    std::error_code looked;
    // Must be read before the open below, after which the file exists either way. A failed look
    // counts as not fresh.
    const bool fresh = !std::filesystem::exists(dir.database(), looked) && !looked;
    auto db = APP_TRY(store::Db::open(dir.database()));
    // Reached only once the open has succeeded.
    if (fresh) record_archive_closed(*db);
    events::Events events;
    auto secrets = options.vault ? secrets::Secrets::open(root, options.vault())  //
                                 : secrets::Secrets::open(root);
    auto settings = APP_TRY(settings::SettingsService::load(db, events, std::move(secrets)));
    auto llm = options.llm_environment ? std::make_shared<llm::LlmService>(settings, *options.llm_environment)
                                        : std::make_shared<llm::LlmService>(settings);
    auto speech = std::make_shared<speech::SpeechService>(dir.models(), settings);
    auto relay = relay::ToolRelay::create();
    auto usage = usage::Usage::create(db, {.settings = settings});
    // The constructor is private, so std::make_shared cannot call it. The moves wait until here
    // because the services above still needed `db`, `events` and `settings`.
    return std::shared_ptr<Core>(new Core(std::move(dir), std::move(db), std::move(events), std::move(settings),
                                          std::move(llm), std::move(speech), std::move(relay),
                                          std::move(usage)));
}

// `m_drafts` is not in the list: it starts default-constructed, between speech and relay.
Core::Core(paths::DataDir dir, std::shared_ptr<store::Db> db, events::Events events,
           std::shared_ptr<settings::SettingsService> settings, std::shared_ptr<llm::LlmService> llm,
           std::shared_ptr<speech::SpeechService> speech, std::shared_ptr<relay::ToolRelay> relay,
           std::shared_ptr<usage::Usage> usage)
    : m_dir(std::move(dir)),
      m_db(std::move(db)),
      m_events(std::move(events)),
      m_settings(std::move(settings)),
      m_llm(std::move(llm)),
      m_speech(std::move(speech)),
      m_relay(std::move(relay)),
      m_usage(std::move(usage)) {}

// A service still held elsewhere through its shared pointer outlives the core.
Core::~Core() = default;

}  // namespace app::core
