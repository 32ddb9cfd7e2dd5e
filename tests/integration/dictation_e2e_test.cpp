// Whole dictations on the headless desktop against the stand-in: the desktop runs in-process
// on the real clock, a driver thread holds the hot key while it feeds the microphone, and the
// test reads what reached the server, the clipboard, the keys, the bar and the data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "audio/recordings.h"
#include "audio/segments.h"
#include "audio/tones.h"
#include "base/json.h"
#include "core/core.h"
#include "core/windows.h"
#include "desktop/desktop.h"
#include "desktop/run.h"
#include "dictation/completion.h"
#include "dictation/hotkey_worker.h"
#include "dictation/send.h"
#include "platform/headless/headless.h"
#include "standin/server.h"
#include "storage/data_dir.h"
#include "storage/review.h"
#include "support/support.h"
#include "text/history.h"

namespace wendrova {
namespace {

using namespace std::chrono_literals;
using platform::headless::HeadlessBackend;

const platform::Shortcut kMainKey{platform::kModControl | platform::kModAlt, "Space"};
constexpr std::uint32_t kEditorPid = 4242;
constexpr std::size_t kBlock = 320;  // 20 ms at 16 kHz

using testing::wait_until;

std::vector<float> tone_block(float amplitude, std::size_t offset) {
  std::vector<float> out(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 *
                                                     static_cast<double>(offset + i) / 16000.0));
  }
  return out;
}

class DictationEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program decides its data folder once per process, so every test starts from the
    // process's one, emptied, rather than from a folder that only the first test would use.
    data_ = testing::process_data_root() / std::string(storage::kAppId);
    std::filesystem::remove_all(data_);
    testing::set_env("XDG_RUNTIME_DIR", dir_.path().string());
    ASSERT_TRUE(server_->start());
    port_ = server_->port();
    testing::set_env("PARLENDO_API", server_->base_url());
    hl_ = &platform::headless::install();
    hl_->audio_.add_device({"mic", "Mikrofon", platform::DeviceKind::kRecording,
                            platform::AudioFormat{16000, 1, platform::SampleType::kF32}});
    hl_->audio_.set_default_input("mic");
    hl_->audio_.add_device({"spk", "Lautsprecher", platform::DeviceKind::kPlayback,
                            platform::AudioFormat{48000, 1, platform::SampleType::kF32}});
    hl_->audio_.set_default_output("spk");
    hl_->files_.set_free_space(std::uint64_t{100} << 30);
    hl_->foreground_.set(platform::ForegroundWindow{kEditorPid, "/usr/bin/gedit", "Notizen"});
    hl_->clipboard_.copy_from_user("alter Text");
    settings_ = base::Json::object();
    settings_["sounds"] = true;
  }

  void TearDown() override { testing::set_env("PARLENDO_API", std::nullopt); }

  const std::filesystem::path& data() const { return data_; }

  void set_transcript(const std::string& text) {
    std::lock_guard lock(server_->state().mutex);
    server_->state().transcript = text;
  }

  // Runs the desktop on this thread while drive plays the user on another.
  void run_with(const std::function<void(HeadlessBackend&)>& drive) {
    testing::write_file(data() / "settings.json", base::to_pretty_json(settings_));
    // The speaker plays in real time, as a sound card would.
    std::atomic<bool> playing{true};
    std::thread speaker([&] {
      while (playing) {
        hl_->audio_.render("spk", 480, 480);
        std::this_thread::sleep_for(10ms);
      }
    });
    std::thread driver([&] {
      ASSERT_TRUE(wait_until([&] { return hl_->hotkeys_.is_registered(kMainKey); }));
      // The account refresh at start tells the main window once; count from after it.
      wait_until([&] { return changed_events() >= 1; }, 3s);
      changed_at_start_ = changed_events();
      drive(*hl_);
      hl_->tray_.click("quit");
    });
    EXPECT_EQ(desktop::run_desktop({"wendrova"}), 0);
    driver.join();
    playing = false;
    speaker.join();
  }

  // Holds the hot key for the time while the microphone hears the given level (0: digital
  // silence).
  void dictate(std::chrono::milliseconds hold, float amplitude = 0.3f) {
    ASSERT_TRUE(hl_->hotkeys_.press(kMainKey));
    ASSERT_TRUE(wait_until([&] { return hl_->audio_.running_inputs("mic") == 1; }));
    const auto end = std::chrono::steady_clock::now() + hold;
    std::size_t offset = 0;
    while (std::chrono::steady_clock::now() < end) {
      hl_->audio_.feed("mic", tone_block(amplitude, offset));
      offset += kBlock;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(hl_->hotkeys_.release(kMainKey));
  }

  std::vector<base::Json> bar_events() {
    std::vector<base::Json> out;
    for (const auto& e : hl_->windows_.events_for(core::kBarWindow, "overlay"))
      out.push_back(base::Json::parse(e.payload_json));
    return out;
  }
  bool bar_shows(const std::string& kind, const std::string& label) {
    for (const auto& e : bar_events())
      if (e["kind"] == kind && e["label"] == label) return true;
    return false;
  }
  bool bar_shows_eventually(const std::string& kind, const std::string& label,
                            std::chrono::milliseconds limit = 15s) {
    return wait_until([&] { return bar_shows(kind, label); }, limit);
  }

  std::vector<std::filesystem::path> recordings() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data() / "recordings", ec))
      out.push_back(e.path());
    return out;
  }

  std::size_t changed_events() { return hl_->windows_.events_for("main", "changed").size(); }
  // "changed" events since the start-up was over.
  std::size_t new_changed_events() { return changed_events() - changed_at_start_; }

  std::vector<std::string> key_events() {
    std::vector<std::string> out;
    for (const auto& e : hl_->keys_.log()) out.push_back(e.event);
    return out;
  }

  // The last "set" entries of the clipboard log, oldest first.
  std::vector<std::string> clipboard_sets() {
    std::vector<std::string> out;
    for (const auto& e : hl_->clipboard_.log())
      if (e.action == "set") out.push_back(e.text);
    return out;
  }

  bool played(std::span<const audio::Note> notes) {
    const auto expected = audio::synthesize_tones(notes, 48000.0f, audio::kToneVolume);
    for (const auto& stream : hl_->audio_.played()) {
      const auto* samples = std::get_if<std::vector<float>>(&stream.samples);
      if (!samples || samples->size() < 2000) continue;
      bool same = true;
      for (std::size_t i = 0; i < 2000 && same; i += 37) same = (*samples)[i] == expected[i];
      if (same) return true;
    }
    return false;
  }

  testing::TempDir dir_;
  std::filesystem::path data_;
  std::unique_ptr<standin::Server> server_ = std::make_unique<standin::Server>();
  int port_ = 0;
  std::size_t changed_at_start_ = 0;
  HeadlessBackend* hl_ = nullptr;
  base::Json settings_;
};

TEST_F(DictationEndToEnd, HoldingTheKeyInAnEditorPastesTheTextAndPutsTheClipboardBack) {
  set_transcript("Hallo aus dem Diktat.");
  run_with([&](HeadlessBackend& hl) {
    dictate(2s);
    ASSERT_TRUE(wait_until([&] {
      auto sets = clipboard_sets();
      return sets.size() >= 2 && sets.back() == "alter Text";
    })) << ::testing::PrintToString(clipboard_sets());
    ASSERT_TRUE(wait_until([&] { return new_changed_events() >= 1; }));

    auto dictates = server_->requests_to("/v1/dictate");
    ASSERT_EQ(dictates.size(), 1u);
    auto sets = clipboard_sets();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0], "Hallo aus dem Diktat.");
    auto keys = key_events();
    auto v = std::find(keys.begin(), keys.end(), "tap v");
    ASSERT_NE(v, keys.end());
    ASSERT_NE(v, keys.begin());
    EXPECT_EQ(*(v - 1), "down Control");
    EXPECT_EQ(*(v + 1), "up Control");
    EXPECT_EQ(hl.clipboard_.content(), "alter Text");

    auto history = text::read_history(data());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text, "Hallo aus dem Diktat.");
    EXPECT_TRUE(wait_until([&] { return played(audio::kDoneTones); }, 3s));
    // History is on: the recording stays, done, with the editor's context.
    auto folders = recordings();
    ASSERT_EQ(folders.size(), 1u);
    auto meta = audio::read_meta(folders[0]);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->state, audio::RecordingState::kDone);
    auto counts = storage::read_counts(data());
    EXPECT_EQ(counts.ok, 1u);
    EXPECT_TRUE(counts.last_ok);
  });
}

TEST_F(DictationEndToEnd, SilenceChecksDiscardTheRecordingWithTheirNotice) {
  struct Case {
    std::chrono::milliseconds hold;
    float amplitude;
    const char* kind;
    const char* label;
    bool counted_as_failure;
  };
  const Case cases[] = {
      {1500ms, 0.0f, "error", dictation::kNoSoundText, true},
      {1500ms, 0.001f, "info", dictation::kNothingHeardText, false},
  };
  run_with([&](HeadlessBackend&) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      const auto before = storage::read_counts(data());
      dictate(c.hold, c.amplitude);
      EXPECT_TRUE(bar_shows_eventually(c.kind, c.label));
      EXPECT_TRUE(wait_until([&] { return recordings().empty(); }));
      EXPECT_EQ(storage::read_counts(data()) != before, c.counted_as_failure);
    }
    EXPECT_TRUE(server_->requests_to("/v1/dictate").empty());
    EXPECT_EQ(new_changed_events(), 0u);
  });
}

TEST_F(DictationEndToEnd, ABlankAnswerKeepsTheRecordingAndARewriteOffersTheOriginal) {
  set_transcript("   ");
  run_with([&](HeadlessBackend& hl) {
    dictate(1s);
    ASSERT_TRUE(bar_shows_eventually("info", dictation::kNothingUnderstoodText));
    EXPECT_EQ(recordings().size(), 1u);
    EXPECT_TRUE(text::read_history(data()).empty());

    standin::Script rewrite;
    rewrite.path = "/v1/dictate";
    rewrite.status = 200;
    rewrite.body =
        R"({"text":"Sehr geehrte Frau Meier,","kind":"rewrite","original":"hallo meier"})";
    server_->script(rewrite);
    dictate(1s);
    ASSERT_TRUE(bar_shows_eventually("rewrite", "Umgeschrieben"));
    auto history = text::read_history(data());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].original, "hallo meier");
    // The second hot key for the Original is registered while the offer stands.
    EXPECT_GT(hl.hotkeys_.calls().size(), 0u);
    auto calls = hl.hotkeys_.calls();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
      return call.starts_with("register") && call != "register Escape" &&
             call != "register " + platform::headless::shortcut_text(kMainKey);
    })) << ::testing::PrintToString(calls);
  });
}

TEST_F(DictationEndToEnd, OwnWindowInFrontGetsTheClipboardOnly) {
  set_transcript("Nur in die Zwischenablage.");
  settings_["history"] = false;
  run_with([&](HeadlessBackend& hl) {
    ASSERT_TRUE(hl.hotkeys_.press(kMainKey));
    ASSERT_TRUE(wait_until([&] { return hl.audio_.running_inputs("mic") == 1; }));
    // The dictation has taken the editor as its target once the context looked at it.
    ASSERT_TRUE(wait_until([&] {
      auto keys = key_events();
      return std::find(keys.begin(), keys.end(), "tap c") != keys.end();
    }));
    // The user clicks into this program's own window before the text arrives.
    hl.foreground_.set(platform::ForegroundWindow{hl.system_.process_id(), "/opt/wendrova", ""});
    for (std::size_t i = 0; i < 50; ++i) {
      hl.audio_.feed("mic", tone_block(0.3f, i * kBlock));
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(hl.hotkeys_.release(kMainKey));
    ASSERT_TRUE(bar_shows_eventually("info", "Text in der Zwischenablage, Strg+V fügt ein"))
        << ::testing::PrintToString(bar_events());
    EXPECT_EQ(hl.clipboard_.content(), "Nur in die Zwischenablage.");
    auto keys = key_events();
    EXPECT_EQ(std::find(keys.begin(), keys.end(), "tap v"), keys.end());
    // Not pasted directly, so the recording stays although the history is off.
    EXPECT_EQ(recordings().size(), 1u);
  });
}

TEST_F(DictationEndToEnd, PastedWithHistoryOffLeavesNoFolderAndArchiveDaysZeroDropsTheAudio) {
  set_transcript("Weg damit.");
  settings_["history"] = false;
  run_with([&](HeadlessBackend&) {
    dictate(1s);
    ASSERT_TRUE(wait_until([&] { return new_changed_events() >= 1; }));
    EXPECT_TRUE(wait_until([&] { return recordings().empty(); }));
  });
}

TEST_F(DictationEndToEnd, ArchiveDaysZeroKeepsOnlyMetaOfAHistoryDictation) {
  set_transcript("Nur der Text bleibt.");
  settings_["archiveDays"] = 0;
  run_with([&](HeadlessBackend&) {
    dictate(1s);
    ASSERT_TRUE(wait_until([&] { return new_changed_events() >= 1; }));
    auto folders = recordings();
    ASSERT_EQ(folders.size(), 1u);
    // The audio goes once the text is safe, which may come after the view was told.
    std::vector<std::string> names;
    EXPECT_TRUE(wait_until([&] {
      names.clear();
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(folders[0], ec))
        names.push_back(e.path().filename().string());
      return names == std::vector<std::string>{"meta.json"};
    })) << ::testing::PrintToString(names);
  });
}

// The user starts the next dictation while the text of the last one is being pasted: the end
// of the old delivery neither takes the new dictation's bar away nor leaves an Original offer
// of the old text open while the new one records.
TEST_F(DictationEndToEnd, ADictationStartedDuringThePasteKeepsItsBarAndGetsNoOldOffer) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"plain", R"({"text":"Erster Text."})"},
      {"rewrite", R"({"text":"Sehr geehrte Frau Meier,","kind":"rewrite","original":"hallo"})"},
  };
  const platform::Shortcut second{kMainKey.modifiers | platform::kModShift, kMainKey.code};
  run_with([&](HeadlessBackend& hl) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      standin::Script answer;
      answer.path = "/v1/dictate";
      answer.status = 200;
      answer.body = c.body;
      server_->script(answer);
      const auto text = base::Json::parse(c.body)["text"].get<std::string>();
      const auto changed_before = changed_events();
      dictate(1s);
      // The paste has put the text on the clipboard and waits before and after Ctrl+V.
      ASSERT_TRUE(wait_until([&] {
        auto sets = clipboard_sets();
        return std::find(sets.begin(), sets.end(), text) != sets.end();
      }));
      ASSERT_TRUE(hl.hotkeys_.press(kMainKey));
      ASSERT_TRUE(hl.hotkeys_.release(kMainKey));  // a tap: it records until the next press
      ASSERT_TRUE(wait_until([&] { return hl.audio_.running_inputs("mic") == 1; }));
      ASSERT_TRUE(wait_until([&] { return changed_events() > changed_before; }));

      EXPECT_TRUE(hl.windows_.window(core::kBarWindow)->visible);
      EXPECT_FALSE(hl.hotkeys_.is_registered(second));
      ASSERT_TRUE(hl.hotkeys_.press(dictation::kEscapeShortcut));
      ASSERT_TRUE(wait_until([&] { return hl.audio_.running_inputs("mic") == 0; }));
      std::this_thread::sleep_for(300ms);  // the discard sets the state back after the capture
      hl.clipboard_.copy_from_user("alter Text");
    }
  });
}

// The server is down at the end of the dictation and comes back: the recording waits in the
// outbox and arrives late, into the history or, with the history off, onto the clipboard.
class LateDelivery : public DictationEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(LateDelivery, ARecordingSavedWhileTheServerIsDownArrivesWhenItIsBack) {
  const bool history = GetParam();
  settings_["history"] = history;
  set_transcript("Später da.");
  run_with([&](HeadlessBackend& hl) {
    auto state = server_->shared_state();
    server_->stop();
    dictate(1s);
    ASSERT_TRUE(bar_shows_eventually("error", dictation::kSavedForLaterText));
    auto folders = recordings();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(audio::read_meta(folders[0])->state, audio::RecordingState::kPending);
    EXPECT_TRUE(wait_until([&] { return played(audio::kLowTones); }, 3s));
    EXPECT_FALSE(storage::read_counts(data()).last_ok);

    // Back on the same address with the same installations.
    server_ = std::make_unique<standin::Server>(state);
    ASSERT_TRUE(server_->start(port_));
    if (history) {
      ASSERT_TRUE(bar_shows_eventually("info", "Diktat nachgeholt, es steht im Verlauf", 30s));
      auto entries = text::read_history(data());
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].text, "Später da.");
    } else {
      ASSERT_TRUE(bar_shows_eventually(
          "info", "Diktat nachgeholt. Text in der Zwischenablage, Strg+V fügt ein", 30s));
      EXPECT_EQ(hl.clipboard_.content(), "Später da.");
    }
    EXPECT_EQ(audio::read_meta(folders[0])->state, audio::RecordingState::kDone);
  });
}

INSTANTIATE_TEST_SUITE_P(History, LateDelivery, ::testing::Bool());

// A dictation that a crash cut off is found at the next start and sent: the bar first says that
// it will be, and only then that it arrived.
TEST_F(DictationEndToEnd, AnInterruptedRecordingIsAnnouncedBeforeItsArrivalIsTold) {
  set_transcript("Nach dem Absturz.");
  const std::uint64_t now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  audio::Meta meta;
  meta.id = audio::new_recording_id(now - 60'000);
  meta.kind = audio::RecordingKind::kDictation;
  meta.state = audio::RecordingState::kRecording;
  meta.created_at = now - 60'000;
  meta.language = "de";
  const auto folder = data() / "recordings" / meta.id;
  std::filesystem::create_directories(folder);
  {
    auto writer = audio::open_segment_writer(folder);
    ASSERT_TRUE(writer);
    for (std::size_t offset = 0; offset < 2 * 16000; offset += kBlock)
      ASSERT_TRUE(audio::write_samples(*writer, tone_block(0.3f, offset)));
    ASSERT_TRUE(audio::finish_segments(std::move(*writer)));
  }
  ASSERT_TRUE(audio::write_meta(folder, meta));

  run_with([&](HeadlessBackend&) {
    const std::string announced = "Eine unterbrochene Aufnahme wird nachgeholt";
    const std::string arrived = "Diktat nachgeholt, es steht im Verlauf";
    ASSERT_TRUE(bar_shows_eventually("info", arrived, 30s))
        << ::testing::PrintToString(bar_events());
    std::vector<std::string> labels;
    for (const auto& e : bar_events()) labels.push_back(e["label"]);
    auto first = std::find(labels.begin(), labels.end(), announced);
    auto second = std::find(labels.begin(), labels.end(), arrived);
    ASSERT_NE(first, labels.end()) << ::testing::PrintToString(labels);
    EXPECT_LT(first, second) << ::testing::PrintToString(labels);
    EXPECT_EQ(text::read_history(data()).at(0).text, "Nach dem Absturz.");
  });
}

// A server that takes the dictation and never answers held the bar on "Schreibt …" and every
// press of the hot key for ten minutes. After a while without an answer the dictation is left
// to the outbox, and the next one records at once; the outbox sends the first one later.
TEST_F(DictationEndToEnd, AStalledServerGivesWayToTheOutboxAndTheNextDictationRecords) {
  settings_["history"] = true;
  set_transcript("Endlich da.");
  standin::Script stall;
  stall.path = "/v1/dictate";
  stall.hold = true;
  server_->script(stall);
  dictation::set_dictation_give_way(2s);
  run_with([&](HeadlessBackend&) {
    dictate(1s);
    ASSERT_TRUE(server_->wait_held("/v1/dictate", 1, 15s));
    ASSERT_TRUE(bar_shows_eventually("error", dictation::kSavedForLaterText, 20s));
    auto folders = recordings();
    ASSERT_EQ(folders.size(), 1u);
    // Saved for the outbox, which may already have sent it again by now.
    const auto saved = audio::read_meta(folders[0]);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->state == audio::RecordingState::kPending ||
                saved->state == audio::RecordingState::kDone);
    EXPECT_FALSE(saved->failed);

    // The server still holds the first request; the second dictation records all the same.
    dictate(1s);
    ASSERT_TRUE(wait_until([&] { return recordings().size() == 2u; }));

    // The outbox sends the first again on its schedule and it arrives.
    ASSERT_TRUE(wait_until(
        [&] {
          auto meta = audio::read_meta(folders[0]);
          return meta && meta->state == audio::RecordingState::kDone;
        },
        40s));
    EXPECT_EQ(audio::read_meta(folders[0])->text, "Endlich da.");
  });
  dictation::set_dictation_give_way(60s);
  server_->release("/v1/dictate");
}

// A server that takes the request and never answers must not hold the quit: whether it stalls
// the dictation or the account refresh at start, the program ends within about a second and
// the recording waits, complete, for the next start.
class QuitWhileStalled : public DictationEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(QuitWhileStalled, EndsAtOnceAndKeepsTheRecordingPending) {
  const bool dictating = GetParam();
  const std::string stalled = dictating ? "/v1/dictate" : "/v1/me";
  standin::Script stall;
  stall.path = stalled;
  stall.hold = true;
  stall.times = 100;
  server_->script(stall);
  std::chrono::steady_clock::time_point quit_at;
  run_with([&](HeadlessBackend&) {
    if (dictating) dictate(1s);
    ASSERT_TRUE(server_->wait_held(stalled, 1, 15s));
    quit_at = std::chrono::steady_clock::now();
  });
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 2500ms);
  server_->release(stalled);
  if (!dictating) return;
  auto folders = recordings();
  ASSERT_EQ(folders.size(), 1u);
  auto meta = audio::read_meta(folders[0]);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->state, audio::RecordingState::kPending);
  EXPECT_FALSE(audio::read_segments(folders[0]).empty());
  EXPECT_TRUE(text::read_history(data()).empty());
}

INSTANTIATE_TEST_SUITE_P(Dictating, QuitWhileStalled, ::testing::Bool());

}  // namespace
}  // namespace wendrova
