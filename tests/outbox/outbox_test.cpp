#include "outbox/outbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "account/account.h"
#include "api/install.h"
#include "core/core.h"
#include "core/outbox_wake.h"
#include "dictation/running_app_fixture.h"
#include "shell/app.h"
#include "storage/data_dir.h"
#include "text/history.h"

namespace wendrova::outbox {
namespace {

// The fixtures and helpers of the tests below the outbox.
using namespace wendrova::dictation;

constexpr std::uint64_t kNow = 1'800'000'000'000;

class OutboxTest : public RunningAppTest {
 protected:
  audio::Meta done(std::string id, audio::RecordingKind kind, std::uint64_t ended) {
    audio::Meta meta = pending_dictation(std::move(id));
    meta.kind = kind;
    meta.state = audio::RecordingState::kDone;
    meta.created_at = ended - 1000;
    meta.ended_at = ended;
    meta.text = "fertig";
    return meta;
  }
};

TEST_F(OutboxTest, OldFinishedRecordingsLoseTheirFolderOrTheirAudio) {
  constexpr std::uint64_t k31Days = 31 * kDayMs;
  auto old_dictation =
      stored(done("1700000000000-00000001", audio::RecordingKind::kDictation, kNow - k31Days));
  auto old_meeting =
      stored(done("1700000000000-00000002", audio::RecordingKind::kMeeting, kNow - k31Days));
  auto young =
      stored(done("1700000000000-00000003", audio::RecordingKind::kDictation, kNow - 29 * kDayMs));
  auto future =
      stored(done("1700000000000-00000004", audio::RecordingKind::kDictation, kNow + kDayMs));
  auto held =
      stored(done("1700000000000-00000005", audio::RecordingKind::kDictation, kNow - k31Days));
  ASSERT_TRUE(core::claim_busy_id(*core_, "1700000000000-00000005"));

  clean_old_recordings(handle_, kNow);

  EXPECT_FALSE(std::filesystem::exists(old_dictation));
  EXPECT_TRUE(std::filesystem::exists(old_meeting / "meta.json"));
  EXPECT_FALSE(std::filesystem::exists(old_meeting / "segments.txt"));
  EXPECT_TRUE(audio::read_meta(old_meeting)->audio_deleted);
  EXPECT_TRUE(std::filesystem::exists(young / "segments.txt"));
  EXPECT_TRUE(std::filesystem::exists(future / "segments.txt"));
  EXPECT_TRUE(std::filesystem::exists(held));  // a send holds it: left alone
}

// Every pass finds what aged or changed since the one before: a recording young at the last
// pass goes once it is old enough, one sent again since stays, one the user deleted is no
// hindrance, a meeting loses its audio only once, and without a limit a future end goes too.
TEST_F(OutboxTest, EachCleanUpActsOnWhatAgedOrChangedSinceTheLastOne) {
  const std::uint64_t k29DaysAgo = kNow - 29 * kDayMs;
  auto aging = stored(done("1700000000000-000000e1", audio::RecordingKind::kDictation, k29DaysAgo));
  auto resent =
      stored(done("1700000000000-000000e2", audio::RecordingKind::kDictation, k29DaysAgo));
  auto deleted =
      stored(done("1700000000000-000000e3", audio::RecordingKind::kDictation, k29DaysAgo));
  auto meeting = stored(done("1700000000000-000000e4", audio::RecordingKind::kMeeting, k29DaysAgo));
  auto future =
      stored(done("1700000000000-000000e5", audio::RecordingKind::kDictation, kNow + 3 * kDayMs));
  clean_old_recordings(handle_, kNow);
  for (const auto& folder : {aging, resent, deleted, meeting, future}) {
    EXPECT_TRUE(std::filesystem::exists(folder / "segments.txt")) << folder;
  }

  auto again = *audio::read_meta(resent);
  again.state = audio::RecordingState::kPending;
  ASSERT_TRUE(audio::write_meta(resent, again));
  std::filesystem::remove_all(deleted);
  clean_old_recordings(handle_, kNow + 2 * kDayMs);
  EXPECT_FALSE(std::filesystem::exists(aging));
  EXPECT_TRUE(std::filesystem::exists(resent / "segments.txt"));
  EXPECT_FALSE(std::filesystem::exists(meeting / "segments.txt"));
  EXPECT_TRUE(audio::read_meta(meeting)->audio_deleted);
  EXPECT_TRUE(std::filesystem::exists(future / "segments.txt"));

  // A file that reappears in a meeting whose audio went is not looked for again.
  testing::write_file(meeting / "segments.txt", "");
  core_->state.lock()->settings.archive_days = 0;
  clean_old_recordings(handle_, kNow + 2 * kDayMs);
  EXPECT_FALSE(std::filesystem::exists(future));
  EXPECT_TRUE(std::filesystem::exists(resent / "segments.txt"));
  EXPECT_TRUE(std::filesystem::exists(meeting / "segments.txt"));
  EXPECT_TRUE(std::filesystem::exists(meeting / "meta.json"));
}

TEST_F(OutboxTest, ClearingRetryWaitsKeepsRefusedRecordingsRefusedAndSkipsHeldOnes) {
  auto waiting = pending_dictation("1700000000000-0000000a");
  waiting.next_try = kNow + 60'000;
  waiting.attempts = 3;
  auto refused = pending_dictation("1700000000000-0000000b");
  refused.next_try = kNow + 60'000;
  refused.failed = true;
  auto held = pending_dictation("1700000000000-0000000c");
  held.next_try = kNow + 60'000;
  auto a = stored(waiting), b = stored(refused), c = stored(held);
  ASSERT_TRUE(core::claim_busy_id(*core_, held.id));

  core::clear_retry_waits(handle_);

  EXPECT_EQ(audio::read_meta(a)->next_try, 0u);
  EXPECT_EQ(audio::read_meta(a)->attempts, 3u);
  EXPECT_EQ(audio::read_meta(b)->next_try, 0u);
  EXPECT_TRUE(audio::read_meta(b)->failed);
  EXPECT_EQ(audio::read_meta(c)->next_try, kNow + 60'000);
  // The wake-up is kept for the worker's next wait.
  EXPECT_TRUE(core_->outbox_wake->wait_for(std::chrono::milliseconds(0)));
}

TEST_F(OutboxTest, ACycleSendsOnlyWhatIsDueAndAnnouncesTheLateText) {
  // Close to the recordings' own times, so the clean-up by age leaves them.
  constexpr std::uint64_t kNow = 1'700'000'010'000;
  auto due = pending_dictation("1700000000000-000000d1");
  due.next_try = kNow;
  auto later = pending_dictation("1700000000000-000000d2");
  later.next_try = kNow + 1;
  auto refused = pending_dictation("1700000000000-000000d3");
  refused.failed = true;
  auto due_folder = stored(due);
  stored(later);
  stored(refused);
  {
    std::lock_guard lock(server_.state().mutex);
    server_.state().transcript = "Später angekommen.";
  }

  OutboxState state;
  EXPECT_TRUE(outbox_cycle(handle_, state, kNow));

  EXPECT_EQ(dictations().size(), 1u);
  auto sent = audio::read_meta(due_folder);
  ASSERT_TRUE(sent.has_value()) << testing::read_file(due_folder / "meta.json");
  EXPECT_EQ(sent->state, audio::RecordingState::kDone);
  auto history = text::read_history(data_);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, "Später angekommen.");
  // Not rewritten: no original, and no key for it in the file, as for a direct dictation.
  EXPECT_EQ(history[0].original, std::nullopt);
  EXPECT_EQ(testing::read_file(data_ / "history.json").find("original"), std::string::npos);
  EXPECT_EQ(hl_->windows_.events_for("main", "changed").size(), 1u);
  EXPECT_EQ(state.last_cleanup, kNow);

  // A second later the waiting one is due; after that nothing is, and nothing changes.
  EXPECT_TRUE(outbox_cycle(handle_, state, kNow + 1000));
  EXPECT_EQ(dictations().size(), 2u);
  EXPECT_FALSE(outbox_cycle(handle_, state, kNow + 2000));
  EXPECT_EQ(dictations().size(), 2u);
}

// The cycle's list is kept between cycles; whatever changed on disk since the last one, by this
// program or another, is what the next one acts on.
TEST_F(OutboxTest, ACycleActsOnWhatChangedOnDiskSinceTheLastOne) {
  constexpr std::uint64_t kNow = 1'700'000'010'000;
  auto refused = pending_dictation("1700000000000-000000e1");
  refused.failed = true;
  auto refused_folder = stored(refused);
  auto gone = pending_dictation("1700000000000-000000e2");
  gone.next_try = kNow + 60'000;
  auto gone_folder = stored(gone);
  OutboxState state;
  EXPECT_FALSE(outbox_cycle(handle_, state, kNow));
  ASSERT_TRUE(dictations().empty());

  // Allowed again from outside (meta.json written in place), a new one stored, and the
  // waiting one deleted before it became due.
  refused.failed = false;
  testing::write_file(refused_folder / "meta.json", audio::meta_json_text(refused));
  auto fresh = pending_dictation("1700000000000-000000e3");
  auto fresh_folder = stored(fresh);
  std::filesystem::remove_all(gone_folder);
  {
    std::lock_guard lock(server_.state().mutex);
    server_.state().transcript = "Nachgereicht.";
  }

  EXPECT_TRUE(outbox_cycle(handle_, state, kNow + 61'000));
  EXPECT_EQ(dictations().size(), 2u);
  EXPECT_EQ(audio::read_meta(refused_folder)->state, audio::RecordingState::kDone);
  EXPECT_EQ(audio::read_meta(fresh_folder)->state, audio::RecordingState::kDone);
  EXPECT_FALSE(std::filesystem::exists(gone_folder));
  EXPECT_FALSE(outbox_cycle(handle_, state, kNow + 62'000));
  EXPECT_EQ(dictations().size(), 2u);
}

// The history entry of a late text is written before meta.json says done: when the program
// ends in between (here: the meta.json write fails), the next send finds the entry there.
TEST_F(OutboxTest, ALateTextIsInTheHistoryBeforeItsRecordingIsDoneAndIsEnteredOnce) {
  constexpr std::uint64_t kNow = 1'700'000'010'000;
  auto meta = pending_dictation("1700000000000-000000f1");
  meta.next_try = kNow;
  auto folder = stored(meta);
  {
    std::lock_guard lock(server_.state().mutex);
    server_.state().transcript = "Nur einmal.";
  }
  hl_->files_.fail(platform::headless::HeadlessFiles::Op::kRename, "meta.json", EIO, 1);

  OutboxState state;
  outbox_cycle(handle_, state, kNow);
  EXPECT_EQ(audio::read_meta(folder)->state, audio::RecordingState::kPending);
  ASSERT_EQ(text::read_history(data_).size(), 1u);

  outbox_cycle(handle_, state, kNow + 1000);
  EXPECT_EQ(audio::read_meta(folder)->state, audio::RecordingState::kDone);
  const auto history = text::read_history(data_);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, "Nur einmal.");
  EXPECT_EQ(server_.requests_to("/v1/dictate").size(), 2u);
}

// A dictation pasted just before the program ended has its text in meta.json and its history
// entry still to be written: a cycle writes the entry once, from what is stored, without asking
// the server again or typing anything; a failed write is tried again by the next cycle, and
// with the history switched off since, only the mark goes.
TEST_F(OutboxTest, APastedDictationWithoutItsHistoryEntryGetsItOnceWithoutASend) {
  constexpr std::uint64_t kNow = 1'700'000'010'000;
  auto pasted = done("1700000000000-000000a1", audio::RecordingKind::kDictation, 1'700'000'001'000);
  pasted.text = "Schon eingefügt.";
  pasted.original = "schon eingefügt";
  pasted.history_pending = true;
  auto folder = stored(pasted);
  hl_->files_.fail(platform::headless::HeadlessFiles::Op::kRename, "history.tmp", EIO, 1);

  OutboxState state;
  outbox_cycle(handle_, state, kNow);
  EXPECT_TRUE(text::read_history(data_).empty());
  EXPECT_TRUE(audio::read_meta(folder)->history_pending);

  EXPECT_TRUE(outbox_cycle(handle_, state, kNow + 1000));
  const auto history = text::read_history(data_);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, "Schon eingefügt.");
  EXPECT_EQ(history[0].original, "schon eingefügt");
  EXPECT_EQ(history[0].at, 1'700'000'001'000u);
  const auto after = audio::read_meta(folder);
  EXPECT_FALSE(after->history_pending);
  EXPECT_EQ(after->state, audio::RecordingState::kDone);
  EXPECT_FALSE(outbox_cycle(handle_, state, kNow + 2000));
  EXPECT_EQ(text::read_history(data_).size(), 1u);
  EXPECT_TRUE(server_.requests_to("/v1/dictate").empty());
  EXPECT_TRUE(hl_->keys_.log().empty());

  core_->state.lock()->settings.history = false;
  pasted.id = "1700000000000-000000a2";
  auto unlisted = stored(pasted);
  outbox_cycle(handle_, state, kNow + 3000);
  EXPECT_FALSE(audio::read_meta(unlisted)->history_pending);
  EXPECT_EQ(text::read_history(data_).size(), 1u);
}

TEST_F(OutboxTest, AnEndedMeetingIsTranscribedAndGetsItsProtocolInOneCycle) {
  constexpr std::uint64_t kNow = 1'700'000'010'000;
  core_->state.lock()->settings.meeting_template = "kunde";
  auto meta = pending_dictation("1700000000000-000000e1");
  meta.kind = audio::RecordingKind::kMeeting;
  meta.state = audio::RecordingState::kRecording;
  // Two parts of 35 s each.
  auto folder = stored(meta, 16000 * 70);
  testing::write_file(folder / "ended", "1700000008000");

  OutboxState state;
  EXPECT_TRUE(outbox_cycle(handle_, state, kNow));
  EXPECT_EQ(server_.requests_to("/v1/meeting/transcribe").size(), 1u);
  const auto summaries = server_.requests_to("/v1/meeting/summary");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_NE(summaries[0].body.find(R"("template":"kunde")"), std::string::npos);
  auto sent = audio::read_meta(folder);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->state, audio::RecordingState::kDone);
  EXPECT_EQ(sent->ended_at, 1'700'000'008'000u);
  EXPECT_EQ(sent->transcribed, 2u);
  EXPECT_EQ(sent->template_name, "kunde");
  EXPECT_TRUE(sent->summary);
  EXPECT_EQ(hl_->windows_.events_for("main", "changed").size(), 1u);
  EXPECT_FALSE(outbox_cycle(handle_, state, kNow + 1000));
}

// The team's template reaches the protocol even when nothing of the team is known yet (the
// meeting ended offline, or the program was just started): the outbox asks the server first.
TEST_F(OutboxTest, AnEndedMeetingAsksForItsTeamBeforeItIsSummedUp) {
  constexpr std::uint64_t kNow = 1'700'000'010'000;
  account::apply_team_policy(std::nullopt, 0);  // known, but from long ago: stale
  ASSERT_TRUE(api::save_install(
      core_->install, api::Install{"inst-1", "token-1", server_.base_url(), "ich@example.com",
                                   std::nullopt, std::nullopt, false}));
  {
    std::lock_guard lock(server_.state().mutex);
    server_.state().installations["inst-1"] = {"inst-1", "token-1", false, "ich@example.com"};
    server_.state().accounts["ich@example.com"] = {
        "ich@example.com", true, true,
        base::Json{{"meetingTemplate", "team-vorlage"}, {"protocol", {{"to", "all"}}}}};
  }
  struct Case {
    const char* what;
    audio::RecordingState state;
    bool ended_marker;
    bool asks;
  };
  const Case cases[] = {
      {"just closed", audio::RecordingState::kRecording, true, true},
      {"still recording", audio::RecordingState::kRecording, false, false},
      {"ended offline, waiting", audio::RecordingState::kPending, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    account::apply_team_policy(std::nullopt, 0);
    server_.clear_requests();
    auto meta = pending_dictation("1700000000000-000000c" + std::to_string(n++));
    meta.kind = audio::RecordingKind::kMeeting;
    meta.state = c.state;
    auto folder = stored(meta, 16000 * 70);
    if (c.ended_marker) testing::write_file(folder / "ended", "1700000008000");

    OutboxState state;
    outbox_cycle(handle_, state, kNow);
    const auto accounts = server_.requests_to("/v1/account");
    EXPECT_EQ(accounts.size(), c.asks ? 1u : 0u);
    if (!c.asks) {
      std::filesystem::remove_all(folder);
      continue;
    }
    const auto summaries = server_.requests_to("/v1/meeting/summary");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_NE(summaries[0].body.find(R"("template":"team-vorlage")"), std::string::npos)
        << summaries[0].body;
    EXPECT_EQ(audio::read_meta(folder)->template_name, "team-vorlage");
    std::filesystem::remove_all(folder);
  }
}

TEST_F(OutboxTest, ADictationWithoutAStateIsSentLikeAPendingOne) {
  constexpr std::uint64_t kNow = 1'700'000'010'000;
  auto stateless = pending_dictation("1700000000000-000000e1");
  stateless.state.reset();
  auto folder = stored(stateless);
  {
    std::lock_guard lock(server_.state().mutex);
    server_.state().transcript = "Ohne Zustand.";
  }
  OutboxState state;
  EXPECT_TRUE(outbox_cycle(handle_, state, kNow));
  EXPECT_EQ(dictations().size(), 1u);
  EXPECT_EQ(audio::read_meta(folder)->state, audio::RecordingState::kDone);
}

}  // namespace
}  // namespace wendrova::outbox
