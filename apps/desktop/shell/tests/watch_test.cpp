/*
 * Feeds sequences of server events through notify_recording_event and checks the notifications,
 * panel calls and theme changes that come out. A Recorder sits behind the Effects callbacks: it
 * collects the output and also holds the meetings that lookup can find. run carries one State
 * through a whole sequence, so the outcome of a late event can depend on the earlier ones. The two
 * notification tests are tables with a new Recorder and State for each row, and the last test
 * covers the panels and the appearance.
 */
#include <gtest/gtest.h>

#include "watch.h"

namespace shell::watch {
namespace {

using domain::event::ServerEvent;
using domain::jobs::Job;
using domain::jobs::JobKind;
using domain::jobs::JobState;
using domain::meeting::MeetingStatus;
using domain::recording::Live;
using domain::recording::Phase;

struct Recorder {
    std::vector<std::string> sent;  // "title|body"
    std::vector<std::string> panels;
    int appearance = 0;
    std::map<std::string, domain::meeting::MeetingSummary> meetings;

    // The callbacks capture this, so the Recorder has to stay alive and in place for as long as
    // the returned Effects is in use.
    Effects effects() {
        Effects e;
        e.tray_update = [this](const std::optional<Live>& live) { panels.push_back(live ? "tray:on" : "tray:off"); };
        e.mini_prepare = [this] { panels.push_back("mini:prepare"); };
        e.mini_dismiss = [this] { panels.push_back("mini:dismiss"); };
        e.apply_appearance = [this] { ++appearance; };
        // An id that was not added gives nullopt, which is how the "meeting gone" row plays a
        // deleted meeting.
        e.lookup = [this](const std::string& id) -> std::optional<domain::meeting::MeetingSummary> {
            auto found = meetings.find(id);
            if (found == meetings.end()) return std::nullopt;
            return found->second;
        };
        e.notify = [this](const std::string& title, const std::string& body) { sent.push_back(title + "|" + body); };
        return e;
    }
    // The id is copied rather than moved because it serves twice, as the field and as the map key.
    // Adding the same id again replaces the earlier meeting.
    void add(std::string id, std::string title, MeetingStatus status, bool minutes) {
        domain::meeting::MeetingSummary m;
        m.id = id;
        m.title = std::move(title);
        m.status = status;
        m.has_minutes = minutes;
        meetings[id] = m;
    }
};

ServerEvent job(std::string id, JobKind kind, JobState state, std::optional<std::string> meeting,
                std::optional<std::string> error = std::nullopt) {
    Job j;
    j.id = std::move(id);
    j.kind = kind;
    j.state = state;
    j.meeting_id = std::move(meeting);
    j.error = std::move(error);
    return {ServerEvent::JobChanged{j}};
}

ServerEvent removed(std::string id) { return {ServerEvent::JobRemoved{std::move(id)}}; }

// Without a phase the event carries no live recording at all, which is how a sequence says that
// the recording is over; auto_stop and notice are then ignored.
ServerEvent recording(std::optional<Phase> phase, std::optional<std::uint32_t> auto_stop = std::nullopt,
                      std::optional<std::string> notice = std::nullopt) {
    if (!phase) return {ServerEvent::Recording{std::nullopt}};
    Live live;
    live.phase = *phase;
    live.auto_stop_in_s = auto_stop;
    live.notice = std::move(notice);
    return {ServerEvent::Recording{live}};
}

// The State lives for one call, but r.sent belongs to the Recorder, so a second run on the same
// Recorder would return the first run's notifications as well. Effects is built anew for each
// event without harm, since its callbacks all write to the same r.
std::vector<std::string> run(Recorder& r, const std::vector<ServerEvent>& events) {
    State state;
    for (const ServerEvent& e : events) notify_recording_event(state, e, r.effects());
    return r.sent;
}

TEST(Watch, FinishedAndFailedMinutesOfTrackedJobsAreNotified) {
    struct Case {
        const char* name;
        std::vector<ServerEvent> events;
        std::vector<std::string> sent;
    };
    // Success has no event of its own: a summarize job seen queued or running and then removed is
    // looked up by its meeting. The removal rows differ in what that lookup finds: m1 is ready
    // with minutes and is announced, m2 has no minutes, m3 is still summarizing, and "gone" was
    // not added. A job whose first sighting is already a failure stays silent, and a removal after
    // a failure adds nothing.
    const Case cases[] = {
        {"finished", {job("j", JobKind::summarize, JobState::queued, "m1"), job("j", JobKind::summarize, JobState::running, "m1"), removed("j")},
         {"纪要已完成|周会"}},
        {"failed with a text", {job("j", JobKind::summarize, JobState::running, "m1"), job("j", JobKind::summarize, JobState::failed, "m1", "额度不足")},
         {"「周会」处理失败|额度不足"}},
        {"failed without a text", {job("j", JobKind::summarize, JobState::queued, "m1"), job("j", JobKind::summarize, JobState::failed, "m1")},
         {"「周会」处理失败|"}},
        {"failure first seen", {job("j", JobKind::summarize, JobState::failed, "m1", "x")}, {}},
        {"removed once failed", {job("j", JobKind::summarize, JobState::queued, "m1"), job("j", JobKind::summarize, JobState::failed, "m1"), removed("j")},
         {"「周会」处理失败|"}},
        {"ready without minutes", {job("j", JobKind::summarize, JobState::queued, "m2"), removed("j")}, {}},
        {"not ready", {job("j", JobKind::summarize, JobState::queued, "m3"), removed("j")}, {}},
        {"meeting gone", {job("j", JobKind::summarize, JobState::queued, "gone"), removed("j")}, {}},
        {"other kinds", {job("t", JobKind::transcribe, JobState::queued, "m1"), removed("t"),
                         job("i", JobKind::import_, JobState::running, "m1"), job("i", JobKind::import_, JobState::failed, "m1")}, {}},
        {"no meeting", {job("j", JobKind::summarize, JobState::queued, std::nullopt), removed("j")}, {}},
        {"removed twice", {job("j", JobKind::summarize, JobState::queued, "m1"), removed("j"), removed("j")}, {"纪要已完成|周会"}},
    };
    for (const Case& c : cases) {
        Recorder r;
        r.add("m1", "周会", MeetingStatus::ready, true);
        r.add("m2", "评审", MeetingStatus::ready, false);
        r.add("m3", "访谈", MeetingStatus::summarizing, true);
        EXPECT_EQ(run(r, c.events), c.sent) << c.name;
    }
}

TEST(Watch, RecordingsEndingOrAboutToEndByThemselvesAreNotified) {
    // The part before the bar is the title and the rest the body; the body of an ended recording
    // is the notice text itself, the same as why.
    const std::string ended = "录音已结束|5 分钟无人发言，已自动结束";
    const std::string soon = "录音即将自动结束|长时间无人发言。打开 Kelvary 可继续录音";
    const std::string why = "5 分钟无人发言，已自动结束";
    struct Case {
        const char* name;
        std::vector<ServerEvent> events;
        std::vector<std::string> sent;
    };
    // The warning belongs to the moment a countdown appears, not to each tick: 60 then 59 warns
    // once, while 60, none, 60 warns twice. The end is announced when saving arrives with a
    // notice, once even if that event repeats, and it takes the place of a warning when both come
    // together. A notice seen while still recording does not carry over to saving.
    const Case cases[] = {
        {"stopped by the user", {recording(Phase::recording), recording(Phase::saving), recording(std::nullopt)}, {}},
        {"stopped by itself, once", {recording(Phase::recording), recording(Phase::saving, {}, why), recording(Phase::saving, {}, why)}, {ended}},
        {"warning once while counting", {recording(Phase::recording), recording(Phase::recording, 60), recording(Phase::recording, 59)}, {soon}},
        {"warning again after a pause", {recording(Phase::recording, 60), recording(Phase::recording), recording(Phase::recording, 60)}, {soon, soon}},
        {"saving and counting together", {recording(Phase::recording), recording(Phase::saving, 30, why)}, {ended}},
        {"saving without notice after one", {recording(Phase::recording, std::nullopt, "a"), recording(Phase::saving, 30)}, {}},
        {"a new recording starts afresh", {recording(Phase::recording, 60), recording(std::nullopt), recording(Phase::recording, 60)}, {soon, soon}},
    };
    for (const Case& c : cases) {
        Recorder r;
        EXPECT_EQ(run(r, c.events), c.sent) << c.name;
    }
}

TEST(Watch, RecordingEventsDriveThePanelsAndSettingsTheThemes) {
    Recorder r;
    run(r, {recording(Phase::recording), recording(std::nullopt), {ServerEvent::SettingsChanged{}},
            {ServerEvent::FoldersChanged{}}});
    // The whole list is compared, so this fixes the order of tray before mini window and also
    // shows that the settings and folder events touch no panel.
    EXPECT_EQ(r.panels, (std::vector<std::string>{"tray:on", "mini:prepare", "tray:off", "mini:dismiss"}));
    EXPECT_EQ(r.appearance, 1);
}

}  // namespace
}  // namespace shell::watch
