/*
 * Drives one recording session from start to stop. Standard input and the stop signals feed one
 * command stream, each from its own detached thread, while the calling thread takes the commands
 * in turn. Start, pause, resume and stop all go through one serial queue, which the session is
 * also given. When the stream has no next command, the loop ends and the session is stopped.
 */
#include "Commands/Record.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "Capture/RecordingQueue.h"
#include "Capture/RecordingSession.h"
#include "Commands/CommandStream.h"
#include "Support/Activity.h"

namespace helper::commands::record {

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void block_stop_signals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<void> run(const cli::Record& args) {
    ::signal(SIGPIPE, SIG_IGN);
    // Must come before the threads below: in a thread with SIGTERM unblocked, its default action
    // could end the process before the session is stopped.
    block_stop_signals();

    std::vector<capture::SourceKind> kinds;
    if (args.system) kinds.push_back(capture::SourceKind::system);
    if (args.mic) kinds.push_back(capture::SourceKind::microphone);

    const bool tone = std::getenv("KELVARY_HELPER_TONE") != nullptr;

    // Never freed: the detached reader and signal threads use it until the process ends.
    static auto* const stream = new CommandStream;
    std::thread([] {
        const sigset_t set = stop_signals();
        for (;;) {
            int signal = 0;
            // The wait goes on after the first signal, so a second Ctrl+C during the stop is taken
            // here as well.
            if (sigwait(&set, &signal) == 0) stream->close();
        }
    }).detach();

    capture::SerialQueue queue;
    capture::SessionSetup setup;
    setup.directory = std::filesystem::absolute(args.dir);
    setup.kinds = kinds;
    setup.audio = tone ? capture::AudioSystem::tone() : capture::AudioSystem::live();
    setup.report = [](const capture::RecordingEvent& event) { event.send(); };
    setup.queue = &queue;
    setup.begin_activity = [] { return support::begin_activity("正在录音"); };
    auto session = capture::RecordingSession::create(std::move(setup));

    std::thread([] { read_commands(STDIN_FILENO, *stream); }).detach();

    session->prepare();
    HELPER_CHECK(queue.call([&] { return session->start(); }));
    while (const auto command = stream->next()) {
        if (*command == RecordCommand::pause) {
            HELPER_CHECK(queue.call([&] { return session->pause(); }));
        } else {
            queue.call([&] { session->resume(); });
        }
    }
    return queue.call([&] { return session->stop(); });
}

}  // namespace helper::commands::record
