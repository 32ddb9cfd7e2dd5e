// Dictations driven through the hot key on the headless desktop: the hot-key service delivers
// presses and releases, the worker starts and ends real captures on the scripted microphone,
// and the manual clock decides how long a key was held.
#include "dictation/dictation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "audio/recordings.h"
#include "audio/segments.h"
#include "audio/tones.h"
#include "bar/bar.h"
#include "bridge/bar_actions.h"
#include "core/windows.h"
#include "desktop/run.h"
#include "dictation/completion.h"
#include "spine_fixture.h"

namespace wendrova::dictation {
namespace {

// Fixture for dictations driven from outside: press() and release() go through the headless
// hot-key service, drain_worker() lets the queued jobs run, and the state is read after that. Time
// stands still unless a test moves the manual clock, so a capture that waits on it stays in that
// phase until advance_until() is called.
class Dictation : public SpineTest {
 protected:
  void TearDown() override {
    // The task set by record_completions() captures this and writes to finished_, so it is taken
    // out before the base class tears down and the members are destroyed.
    set_completion_task(nullptr);
    SpineTest::TearDown();
  }

  void press() { ASSERT_TRUE(hl_->hotkeys_.press(kMainKey)); }
  void release() { ASSERT_TRUE(hl_->hotkeys_.release(kMainKey)); }
  void press_escape() { ASSERT_TRUE(hl_->hotkeys_.press(kEscapeShortcut)); }

  // Presses the hot key and waits until the worker has started the dictation.
  void start_by_press() {
    // A failed ASSERT in this helper ends only the helper, not the test that called it. Where
    // later lines rely on a helper, wrap the call in ASSERT_NO_FATAL_FAILURE.
    press();
    drain_worker();
    ASSERT_EQ(dictation_state(), core::DictationState::kRecording);
  }

  // Gives an empty path when no dictation is in the state, so tests take the folder while the
  // recording runs and keep it for checks after the finish or discard.
  std::filesystem::path folder() {
    return with_state([](core::CoreState& s) {
      return s.dictation ? s.dictation->folder : std::filesystem::path();
    });
  }

  bool escape_registered() { return hl_->hotkeys_.is_registered(kEscapeShortcut); }

  // Waits until the context thread of the n-th dictation has published its category and gone
  // on to copy the selection, so it no longer touches the state a test sets.
  void wait_for_grab(std::size_t n) {
    // The key log grows over the whole test, so n counts the dictations started so far, not those
    // since the last call: the third start in a test needs n = 3.
    ASSERT_TRUE(wait_until([&] {
      std::size_t taps = 0;
      for (const auto& e : hl_->keys_.log()) taps += e.event == "tap c" ? 1 : 0;
      return taps >= n;
    }));
  }

  // Completion as the test sees it: every finished dictation is recorded and set back to rest.
  void record_completions() {
    // The values are copied into finished_ before finished is moved into the shared holder, which
    // keeps the capture alive for the blocking task. Idle is set only after stop_capture() has
    // returned, so a test that waits for idle also knows that its entry is recorded and the
    // capture has been stopped.
    set_completion_task([this](shell::AppHandle app, FinishedDictation finished) {
      {
        std::lock_guard lock(finished_mutex_);
        finished_.push_back({finished.dictation.folder, finished.category, finished.tone,
                             finished.serial, finished.formulate, finished.by_pause_limit,
                             finished.context.has_value()});
      }
      auto shared = std::make_shared<FinishedDictation>(std::move(finished));
      (void)app.runtime().spawn_blocking([app, shared] {
        (void)audio::stop_capture(shared->dictation.capture);
        app.state<core::Core>().state.lock()->dictation_state = core::DictationState::kIdle;
      });
    });
  }
  struct Finished {
    std::filesystem::path folder;
    std::string category;
    std::optional<std::string> tone;
    std::uint64_t serial;
    bool formulate;
    bool by_pause_limit;
    bool had_context;
  };
  // Returns a copy made under the lock, because the completion task may add entries from another
  // thread. Check the size before indexing; an entry that has not arrived yet is simply missing
  // from the copy.
  std::vector<Finished> finished() {
    std::lock_guard lock(finished_mutex_);
    return finished_;
  }

  // A dictation's folder as a capture leaves it when it breaks off while recording: meta.json
  // still says recording, and the segment it was writing is open.
  void begin_broken_off_recording(const std::filesystem::path& dir, std::uint64_t next_try) {
    std::filesystem::create_directories(dir);
    audio::Meta meta;
    meta.id = dir.filename().string();
    meta.kind = audio::RecordingKind::kDictation;
    meta.state = audio::RecordingState::kRecording;
    // The same milliseconds that begin the folder names passed in by the two tests using this
    // helper, so id and creation time agree.
    meta.created_at = 1'773'446'400'000;
    meta.next_try = next_try;
    ASSERT_TRUE(audio::write_meta(dir, meta));
    // Header and samples are all zero bytes. The 2 * 8000 bytes after the header are 8000 two-byte
    // samples, which the test below reads back as 0.5 seconds, that is 16,000 samples per second.
    testing::write_file(dir / audio::segment_file_name(0, true),
                        std::string(audio::kWavHeaderSize + 2 * 8000, '\0'));
    // Completion begins from Working. Were the state left at idle, the wait for idle in
    // complete_broken_off_recording() would succeed at once and prove nothing.
    with_state([](core::CoreState& s) { s.dictation_state = core::DictationState::kWorking; });
  }

  // Its completion with a capture handle that has no thread: stopping it fails at once.
  void complete_broken_off_recording(const std::filesystem::path& dir) {
    FinishedDictation finished;
    finished.dictation.folder = dir;
    finished.serial = 1;
    complete_dictation(handle_, std::move(finished));
    ASSERT_TRUE(advance_until([&] { return dictation_state() == core::DictationState::kIdle; }));
  }

  std::mutex finished_mutex_;
  std::vector<Finished> finished_;
};

// Switches the sounds on through the settings hook, so that the start tone reaches the scripted
// speaker and can be compared with the synthesized one.
class DictationWithSounds : public Dictation {
  void settings_hook(storage::Settings& settings) override { settings.sounds = true; }
};

TEST_F(DictationWithSounds, HoldingTheKeyWithAMailProgramInFrontRecordsAndFinishes) {
  register_main_key();
  // The window has to be in front before the press: the start takes the target process 4242 and
  // the category "Mail" from it.
  hl_->foreground_.set(program_window(4242, "/usr/lib/thunderbird/thunderbird", "Posteingang"));
  start_by_press();

  const auto dir = folder();
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(dir.parent_path(), audio::recordings_dir());
  auto meta = audio::read_meta(dir);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->id, dir.filename().string());
  EXPECT_EQ(meta->kind, audio::RecordingKind::kDictation);
  EXPECT_EQ(meta->state, audio::RecordingState::kRecording);
  // Exact equality holds because the manual clock has not been advanced since the start.
  EXPECT_EQ(meta->created_at, spine_clock().wall_ms());
  EXPECT_EQ(meta->language, "de");
  EXPECT_EQ(meta->context, std::nullopt);
  EXPECT_EQ(meta->node, std::nullopt);

  EXPECT_TRUE(escape_registered());
  EXPECT_EQ(with_state([](core::CoreState& s) { return s.target_process; }), 4242u);
  ASSERT_TRUE(wait_until([&] { return bar_shows("rec", "Hört zu \u00b7 Mail"); }));
  EXPECT_TRUE(bar_visible());

  // The start tone is the first thing played.
  ASSERT_TRUE(wait_until([&] { return hl_->audio_.running_outputs("spk") == 1; }));
  hl_->audio_.render("spk", 4800, 480);
  auto played = hl_->audio_.played();
  ASSERT_FALSE(played.empty());
  auto expected = audio::synthesize_tones(audio::kStartTones, 48000.0f, audio::kToneVolume);
  const auto& samples = std::get<std::vector<float>>(played[0].samples);
  ASSERT_GE(samples.size(), 4800u);
  // At 48,000 samples per second the 4800 samples are the first tenth of a second. Steps of 97
  // compare 50 of them, from 0 to 4753.
  for (std::size_t i = 0; i < 4800; i += 97) EXPECT_FLOAT_EQ(samples[i], expected[i]) << i;

  // One second is well over the 400 ms from which a release counts as the end of a hold, so this
  // release finishes the dictation instead of latching it.
  spine_clock().advance(1s);
  release();
  drain_worker();
  EXPECT_EQ(dictation_state(), core::DictationState::kWorking);
  EXPECT_FALSE(escape_registered());
  EXPECT_TRUE(bar_shows("work", "Schreibt \u2026"));
  auto calls = hl_->hotkeys_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "register Escape"), calls.end());
  // Escape is held only while recording. As the last call in the log, the unregister shows that
  // nothing took the key again after the finish.
  EXPECT_EQ(calls.back(), "unregister Escape");

  // The microphone delivered nothing, so the completion finds the recording too short: the
  // folder goes and the bar says so.
  ASSERT_TRUE(advance_until([&] { return dictation_state() == core::DictationState::kIdle; }));
  EXPECT_TRUE(wait_until([&] { return bar_shows("info", "Zu kurz"); }));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(Dictation, ATapLatchesUntilTheNextPressAndRepeatsWhileHeldChangeNothing) {
  register_main_key();
  record_completions();
  start_by_press();
  // 200 ms is under the 400 ms limit, so the release counts as a tap and the recording goes on
  // without the key.
  spine_clock().advance(200ms);
  release();
  drain_worker();
  EXPECT_EQ(dictation_state(), core::DictationState::kRecording);
  EXPECT_EQ(with_state([](core::CoreState& s) { return s.hold; }), core::Hold::kLatched);

  spine_clock().advance(5s);
  press();
  drain_worker();
  EXPECT_EQ(dictation_state(), core::DictationState::kWorking);
  release();  // the release after the finishing press
  ASSERT_TRUE(advance_until([&] { return dictation_state() == core::DictationState::kIdle; }));
  EXPECT_EQ(finished().size(), 1u);

  // Keyboard auto-repeat while holding: more presses, then one release.
  start_by_press();
  // Five repeats at 30 ms and then one second make 1150 ms since the first press. Measured from
  // the last repeat it would still be 1000 ms, so the release is a hold either way.
  for (int i = 0; i < 5; ++i) {
    spine_clock().advance(30ms);
    press();
  }
  drain_worker();
  EXPECT_EQ(dictation_state(), core::DictationState::kRecording);
  spine_clock().advance(1s);
  release();
  drain_worker();
  ASSERT_TRUE(advance_until([&] { return dictation_state() == core::DictationState::kIdle; }));
  ASSERT_EQ(finished().size(), 2u);
  // Serial 2 shows that the repeated presses started no further dictation: one belongs to the
  // tapped one, two to this one.
  EXPECT_EQ(finished()[1].serial, 2u);
  EXPECT_FALSE(finished()[1].by_pause_limit);
}

TEST_F(Dictation, PressesWhileTheTextIsMadeAreIgnored) {
  register_main_key();
  // The state is set by hand with no recording behind it. The press must leave hold at kNone, and
  // since no completion will follow, the test itself puts the state back to idle at the end.
  with_state([](core::CoreState& s) { s.dictation_state = core::DictationState::kWorking; });
  press();
  spine_clock().advance(1s);
  release();
  drain_worker();
  EXPECT_EQ(dictation_state(), core::DictationState::kWorking);
  EXPECT_EQ(with_state([](core::CoreState& s) { return s.hold; }), core::Hold::kNone);
  with_state([](core::CoreState& s) { s.dictation_state = core::DictationState::kIdle; });
}

TEST_F(Dictation, EscapeMarksTheFolderDiscardedBeforeTheCaptureStops) {
  register_main_key();
  start_by_press();
  const auto dir = folder();
  press_escape();
  drain_worker();
  EXPECT_EQ(dictation_state(), core::DictationState::kIdle);
  EXPECT_FALSE(escape_registered());
  // The capture still waits out its last 120 ms, and the marker is already there.
  EXPECT_TRUE(audio::is_discarded(dir));
  // Discarding sets the state to idle without waiting for the capture. With the clock standing
  // still the microphone stream is still open here, which proves that the marker was written
  // before the stop. Moving the clock on then lets the capture end and the folder go.
  EXPECT_EQ(hl_->audio_.running_inputs("mic"), 1u)
      << hl_->audio_.input_streams_built("mic") << " built";
  EXPECT_TRUE(advance_until([&] { return !std::filesystem::exists(dir); }));
  EXPECT_TRUE(wait_until([&] { return hl_->audio_.running_inputs("mic") == 0; }));

  // The release of the dictation key after the discard changes nothing.
  release();
  drain_worker();
  EXPECT_EQ(dictation_state(), core::DictationState::kIdle);
  EXPECT_FALSE(bar_visible());
}

TEST_F(Dictation, FailedStartsCleanUpAndCountTheSerial) {
  struct Case {
    const char* name;
    std::function<void(platform::headless::HeadlessBackend&)> break_it;
    const char* notice;
  };
  // The order matters, since the cases share one backend: the first removes the microphone, the
  // second puts it back, and the third relies on that. The injected failures are not cleared, yet
  // the start after the loop succeeds, so each one is used up by the attempt that follows it.
  const std::vector<Case> cases{
      {"no microphone", [](auto& hl) { hl.audio_.remove_device("mic"); },
       "Kein Mikrofon gefunden."},
      {"folder cannot be made",
       [](auto& hl) {
         hl.audio_.add_device({"mic", "Mikrofon", platform::DeviceKind::kRecording,
                               platform::AudioFormat{16000, 1, platform::SampleType::kF32}});
         hl.audio_.set_default_input("mic");
         hl.files_.fail(platform::headless::HeadlessFiles::Op::kCreateDirs, "recordings", ENOSPC);
       },
       "Kein Speicherplatz für die Aufnahme."},
      {"data folder write-protected",
       [](auto& hl) {
         hl.files_.fail(platform::headless::HeadlessFiles::Op::kCreateDirs, "recordings", EROFS);
       },
       "Der Ordner für die Aufnahmen ist schreibgeschützt. Die Aufnahme kann nicht gespeichert "
       "werden."},
  };
  // A recordings folder that does not exist counts as empty: the error goes to ec and the iterator
  // equals the end iterator, so nothing is thrown.
  auto folders = [] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(audio::recordings_dir(), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  };
  std::uint64_t serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.break_it(*hl_);
    const std::size_t before = folders();
    // Called directly on the test thread rather than through the hot key, so the outcome can be
    // checked at once without draining the worker.
    start_dictation(handle_);
    ++serial;
    EXPECT_EQ(dictation_state(), core::DictationState::kIdle);
    // Every attempt that got as far as a recording moves the serial on.
    EXPECT_EQ(with_state([](core::CoreState& s) { return s.serial; }), serial);
    EXPECT_TRUE(bar_shows("error", c.notice));
    EXPECT_FALSE(escape_registered());
    EXPECT_EQ(folders(), before);
  }
  start_dictation(handle_);
  EXPECT_EQ(dictation_state(), core::DictationState::kRecording);
  // Three failed starts and this one make 4.
  EXPECT_EQ(with_state([](core::CoreState& s) { return s.serial; }), 4u);
}

TEST_F(Dictation, ACaptureThatFailsToStopLeavesItsRecordingToTheOutbox) {
  const auto dir = audio::recordings_dir(core_->install.data_dir) / "1773446400000-0000beef";
  ASSERT_NO_FATAL_FAILURE(begin_broken_off_recording(dir, 77));
  ASSERT_NO_FATAL_FAILURE(complete_broken_off_recording(dir));

  auto after = audio::read_meta(dir);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, audio::RecordingState::kPending);
  EXPECT_TRUE(after->ended_at);
  // The recording began with next_try 77, so 0 shows that the completion reset it and the outbox
  // need not wait for an earlier retry time.
  EXPECT_EQ(after->next_try, 0u);
  const auto segments = audio::read_segments(dir);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_DOUBLE_EQ(segments[0].seconds, 0.5);
}

// A full disk keeps meta.json from saying the recording is over; the "ended" marker says it
// instead, so the outbox sends it once there is room rather than after the next start.
TEST_F(Dictation, ACaptureCutOffByAFullDiskStillEndsItsRecording) {
  const auto dir = audio::recordings_dir(core_->install.data_dir) / "1773446400000-0000cafe";
  ASSERT_NO_FATAL_FAILURE(begin_broken_off_recording(dir, 0));
  // Set only after the helper has written the first meta.json, which would otherwise run into this
  // failure itself. The new content goes to the temporary name first, so the failed write leaves
  // the old file, still saying recording, in place.
  hl_->files_.fail(platform::headless::HeadlessFiles::Op::kCreateTruncate, "meta.json.tmp", ENOSPC);
  ASSERT_NO_FATAL_FAILURE(complete_broken_off_recording(dir));

  EXPECT_EQ(audio::read_meta(dir)->state, audio::RecordingState::kRecording);
  EXPECT_TRUE(std::filesystem::exists(dir / audio::kEndedMarker));
  EXPECT_EQ(audio::read_segments(dir).size(), 1u);
}

TEST_F(Dictation, NoDictationDuringAMeeting) {
  with_state([](core::CoreState& s) {
    s.meeting.emplace();
    s.meeting->folder = "/data/recordings/meeting-1";
    // As the hot key leaves it when the press has been taken but the start has not yet run. A
    // refused start has to clear it. Unlike the failed starts above, a refusal during a meeting
    // does not move the serial on.
    s.hold = core::Hold::kHeld;
  });
  start_dictation(handle_);
  EXPECT_EQ(dictation_state(), core::DictationState::kIdle);
  EXPECT_EQ(with_state([](core::CoreState& s) { return s.serial; }), 0u);
  EXPECT_EQ(with_state([](core::CoreState& s) { return s.hold; }), core::Hold::kNone);
  EXPECT_TRUE(bar_shows("info", "Während des Meetings geht kein Diktat."));
  with_state([](core::CoreState& s) { s.meeting.reset(); });
}

TEST_F(Dictation, FinishHandsOverOnceWithCategoryToneAndFormulate) {
  record_completions();
  struct Case {
    bool formulate;
    const char* category;
    const char* work;
    std::optional<std::string> tone;
  };
  // Label and tone are both worked out at the finish from what the state holds then. "mail" is
  // named in the label and gives "formal"; "other" has neither a name in the label nor a tone;
  // "chat" without formulating shows the plain writing label but still hands over "casual".
  const std::vector<Case> cases{{true, "mail", "Formuliert: Mail \u2026", "formal"},
                                {true, "other", "Formuliert \u2026", std::nullopt},
                                {false, "chat", "Schreibt \u2026", "casual"}};
  std::uint64_t serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.work);
    start_dictation(handle_);
    ++serial;
    ASSERT_EQ(dictation_state(), core::DictationState::kRecording);
    wait_for_grab(serial);
    with_state([&](core::CoreState& s) {
      s.formulate = c.formulate;
      s.category = c.category;
    });
    // The hot-key release and the bar's button at the same time: the first one wins.
    std::thread bar([&] { bridge::run_bar_action(handle_, "finish", std::nullopt); });
    finish_dictation(handle_, false);
    bar.join();
    EXPECT_TRUE(bar_shows("work", c.work));
    ASSERT_TRUE(advance_until([&] { return dictation_state() == core::DictationState::kIdle; }));
    // One entry per round: had both the button and the release handed the dictation over, the
    // first round would already give 2.
    ASSERT_EQ(finished().size(), serial);
    EXPECT_EQ(finished().back().category, c.category);
    EXPECT_EQ(finished().back().tone, c.tone);
    EXPECT_EQ(finished().back().formulate, c.formulate);
    EXPECT_EQ(finished().back().serial, serial);
    EXPECT_TRUE(finished().back().had_context);
  }
}

TEST_F(Dictation, TheBarDiscardsOnlyTheRecordingItShows) {
  start_dictation(handle_);
  const auto dir = folder();
  const std::string id = dir.filename().string();
  // No id, an empty one and a well-formed one of another recording must all be refused. Discarding
  // destroys a recording, so it asks for the exact id, while finish, pause and resume are accepted
  // without one.
  for (const std::optional<std::string>& stale :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("1600000000000-00000000")}) {
    bridge::run_bar_action(handle_, "discard", stale);
    EXPECT_EQ(dictation_state(), core::DictationState::kRecording);
  }
  bridge::run_bar_action(handle_, "discard", id);
  EXPECT_EQ(dictation_state(), core::DictationState::kIdle);
  EXPECT_TRUE(audio::is_discarded(dir));
}

TEST_F(Dictation, PauseAndResumeFromTheBar) {
  start_dictation(handle_);
  wait_for_grab(1);
  ASSERT_TRUE(escape_registered());
  bridge::run_bar_action(handle_, "pause", std::nullopt);
  // A pause gives Escape back to the other programs and resuming takes it again, so the key cannot
  // discard a paused dictation.
  EXPECT_FALSE(escape_registered());
  EXPECT_TRUE(bar_shows("rec", "Pausiert"));
  EXPECT_TRUE(bar_events().back()["paused"].get<bool>());
  bridge::run_bar_action(handle_, "resume", std::nullopt);
  EXPECT_TRUE(escape_registered());
  EXPECT_FALSE(bar_events().back()["paused"].get<bool>());

  // "resume" while the text is made does nothing.
  with_state([](core::CoreState& s) { s.dictation_state = core::DictationState::kWorking; });
  const auto shown = bar_events().size();
  bridge::run_bar_action(handle_, "resume", std::nullopt);
  EXPECT_EQ(bar_events().size(), shown);
  // The capture started above was not ended by this test, so the state again says what is really
  // going on.
  with_state([](core::CoreState& s) { s.dictation_state = core::DictationState::kRecording; });
}

TEST_F(Dictation, ANewDictationWithdrawsTheOpenOriginalOffer) {
  register_main_key();
  const platform::Shortcut second{kMainKey.modifiers | platform::kModShift, "Space"};
  offer_original(handle_, 0, "wie gesagt", 77u);
  ASSERT_TRUE(hl_->hotkeys_.is_registered(second));
  start_by_press();
  EXPECT_FALSE(hl_->hotkeys_.is_registered(second));
  EXPECT_FALSE(with_state([](core::CoreState& s) { return s.original_offer.has_value(); }));
}

TEST_F(Dictation, ControlShiftDStillStartsDictationsWhileAnOfferIsOpen) {
  // This key already has both Shift and Control, so adding either gives the same key and no second
  // hot key exists. Releasing the offer must therefore not unregister anything, or the dictation
  // key itself would be gone.
  const platform::Shortcut key{platform::kModControl | platform::kModShift, "KeyD"};
  register_main_key("Control+Shift+D");
  offer_original(handle_, 0, "wie gesagt", 77u);
  core::release_original_hotkey(handle_, 0);
  EXPECT_TRUE(hl_->hotkeys_.is_registered(key));
  offer_original(handle_, 0, "wie gesagt", 77u);
  ASSERT_TRUE(hl_->hotkeys_.press(key));
  drain_worker();
  EXPECT_EQ(dictation_state(), core::DictationState::kRecording);
  // Starting withdrew the offer without touching the dictation hot key.
  EXPECT_TRUE(hl_->hotkeys_.is_registered(key));
  // The call log is checked as well because is_registered() would also be true if the key had been
  // dropped and registered again in between.
  for (const auto& call : hl_->hotkeys_.calls()) EXPECT_NE(call, "unregister shift+control+KeyD");
}

TEST(Watcher, RoundsEndRefreshAndFollowThePause) {
  struct Round {
    double seconds;
    bool paused;
    std::optional<std::string> notice;
    bool after_sleep;
    std::uint64_t now;
    WatchStep::End end;
    bool refresh;
    std::optional<bool> pause_changed;
  };
  using End = WatchStep::End;
  const std::uint64_t t = 1'000'000;
  // All rounds share one WatchMemory, so each is judged against those before it. New seconds alone
  // cause no refresh; a changed notice or pause does. The first pause starts at t + 3,000, so t +
  // 302,999 is 299,999 ms later and one short of the limit. Resuming resets the count: the second
  // pause starts at t + 304,000 and ends the dictation at t + 604,000, exactly 300,000 ms later.
  const std::vector<Round> rounds{
      {1, false, std::nullopt, false, t, End::kNone, true, std::nullopt},           // first round
      {2, false, std::nullopt, false, t + 1'000, End::kNone, false, std::nullopt},  // no change
      {3, false, "Mikrofon gewechselt", false, t + 2'000, End::kNone, true, std::nullopt},
      {3, true, "Mikrofon gewechselt", false, t + 3'000, End::kNone, true, true},
      {3, true, "Mikrofon gewechselt", false, t + 302'999, End::kNone, false, std::nullopt},
      {3, false, std::nullopt, false, t + 303'000, End::kNone, true,
       false},  // resumed: clock reset
      {3, true, std::nullopt, true, t + 304'000, End::kNone, true, true},
      {3, true, std::nullopt, true, t + 604'000, End::kFinishByPauseLimit, false, std::nullopt},
  };
  WatchMemory memory;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = rounds[i];
    audio::CaptureStatus status;
    status.seconds = r.seconds;
    status.notice = r.notice;
    status.paused_after_sleep = r.after_sleep;
    auto step = watch_round(memory, status, r.paused, r.now);
    EXPECT_EQ(step.end, r.end);
    EXPECT_EQ(step.refresh, r.refresh);
    EXPECT_EQ(step.pause_changed, r.pause_changed);
  }

  WatchMemory fresh;
  audio::CaptureStatus long_one;
  long_one.seconds = 889.9;
  // The length limit lies at 890 seconds, inclusive: 889.9 goes on, 890.0 finishes. A capture
  // error also gives the ordinary kFinish, not the end by pause limit.
  EXPECT_EQ(watch_round(fresh, long_one, false, t).end, End::kNone);
  long_one.seconds = 890.0;
  EXPECT_EQ(watch_round(fresh, long_one, false, t).end, End::kFinish);
  audio::CaptureStatus broken;
  broken.error = "Kein Speicherplatz mehr";
  EXPECT_EQ(watch_round(fresh, broken, false, t).end, End::kFinish);
}

TEST_F(Dictation, TheWatcherEndsADictationPausedForFiveMinutes) {
  record_completions();
  start_dictation(handle_);
  bridge::run_bar_action(handle_, "pause", std::nullopt);
  // Five minutes pass on the manual clock only. The handover is waited for separately, because the
  // state leaves recording before the completion task has stored its entry.
  ASSERT_TRUE(advance_until([&] { return dictation_state() != core::DictationState::kRecording; },
                            500ms, 2000));
  ASSERT_TRUE(advance_until([&] { return !finished().empty(); }));
  EXPECT_TRUE(finished()[0].by_pause_limit);
}

// The whole desktop program on the headless platform: its hot-key service reaches the worker.
TEST(WholeProgram, TheDictationHotKeyRecordsAndEndsADictation) {
  (void)spine_data_root();
  testing::TempDir runtime_dir;
  testing::set_env("XDG_RUNTIME_DIR", runtime_dir.path().string());
  // Takes the manual clock away, so this test runs in real time. That is why the driver really
  // sleeps 500 ms: the key must be down for at least 400 ms for its release to finish the
  // dictation.
  base::set_default_clock(nullptr);
  auto& hl = platform::headless::install();
  // 100 GiB. The shift needs the 64-bit type, since the result does not fit into 32 bits.
  hl.files_.set_free_space(std::uint64_t{100} << 30);
  hl.audio_.add_device({"mic", "Mikrofon", platform::DeviceKind::kRecording,
                        platform::AudioFormat{16000, 1, platform::SampleType::kF32}});
  hl.audio_.set_default_input("mic");
  hl.foreground_.set(program_window(4242, "C:\\Program Files\\Outlook\\olk.exe"));
  // Searches all overlay events sent to the bar so far, so a label that has already been replaced
  // by the next one is still found.
  auto shows = [&](const std::string& kind, const std::string& label) {
    for (const auto& e : hl.windows_.events_for(core::kBarWindow, "overlay")) {
      auto json = base::Json::parse(e.payload_json);
      if (json["kind"] == kind && json["label"] == label) return true;
    }
    return false;
  };
  // run_desktop() keeps the main thread until the program quits, so a second thread plays the
  // user. It waits for the tray icon and drains the loop before the first press, and its click on
  // "quit" is what lets run_desktop() return.
  std::thread driver([&] {
    ASSERT_TRUE(wait_until([&] { return hl.tray_.icon().has_value(); }));
    hl.loop_.drain();
    ASSERT_TRUE(hl.hotkeys_.press(kMainKey));
    EXPECT_TRUE(wait_until([&] { return shows("rec", "Hört zu \u00b7 Mail"); }));
    EXPECT_TRUE(hl.hotkeys_.is_registered(kEscapeShortcut));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(hl.hotkeys_.release(kMainKey));
    EXPECT_TRUE(wait_until([&] { return shows("work", "Schreibt \u2026"); }));
    EXPECT_FALSE(hl.hotkeys_.is_registered(kEscapeShortcut));
    hl.tray_.click("quit");
  });
  EXPECT_EQ(desktop::run_desktop({"wendrova"}), 0);
  driver.join();
}

TEST(RecordingId, MillisecondsAndEightHexDigits) {
  platform::headless::install();
  auto id = audio::new_recording_id(1'700'000'000'123);
  // 13 digits of milliseconds, a hyphen and 8 hex digits make 22 characters; the hex part
  // therefore starts at index 14.
  ASSERT_EQ(id.size(), 13u + 1 + 8);
  EXPECT_TRUE(id.starts_with("1700000000123-"));
  for (char c : id.substr(14)) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << id;
  EXPECT_TRUE(audio::is_valid_recording_id(id));
}

}  // namespace
}  // namespace wendrova::dictation
