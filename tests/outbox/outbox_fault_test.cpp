// The outbox against a server that fails at random: every stored dictation must end up
// delivered exactly once, none lost, none twice.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "api/install.h"
#include "core/core.h"
#include "dictation/running_app_fixture.h"
#include "dictation/send.h"
#include "outbox/outbox.h"
#include "shell/app.h"
#include "storage/data_dir.h"
#include "text/history.h"

namespace wendrova::outbox {
namespace {

// The fixtures and helpers of the tests below the outbox.
using namespace wendrova::dictation;

using namespace std::chrono_literals;

constexpr int kRecordings = 200;
constexpr std::uint32_t kSeed = 20240611;
// Far more than the run needs: the stand-in takes its answers from the front.
constexpr int kScriptedAnswers = 4000;
// Every cycle lies an hour after the previous one, past the longest retry wait of 15 minutes.
constexpr std::uint64_t kCycleStepMs = 3'600'000;
constexpr int kMaxCycles = 60;
constexpr std::string_view kTranscript = "Diktat {recordingId}.";

std::string recording_id(std::uint64_t created, int n) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(n));
  return std::to_string(created) + "-" + hex;
}

std::string expected_text(const std::string& id) { return "Diktat " + id + "."; }

enum class Fault { ok, slow, server_error, too_many, unauthorized, lost_request, lost_answer };

// A random sequence of answers to /v1/dictate. A 401 only follows an answer the server gave
// without looking at the credential: so the renewed second attempt never meets a 401 again
// (that would rightly be a refusal), also not after a revocation the test makes in between.
std::vector<Fault> random_faults(std::mt19937& gen, int n) {
  std::discrete_distribution<int> pick({40, 5, 15, 8, 8, 12, 12});
  std::vector<Fault> out;
  for (int i = 0; i < n; ++i) {
    auto fault = static_cast<Fault>(pick(gen));
    const bool after_plain_status =
        !out.empty() && (out.back() == Fault::server_error || out.back() == Fault::too_many ||
                         out.back() == Fault::lost_request);
    if (fault == Fault::unauthorized && !after_plain_status) fault = Fault::ok;
    out.push_back(fault);
  }
  return out;
}

standin::Script script_of(Fault fault, std::mt19937& gen) {
  standin::Script s;
  s.path = "/v1/dictate";
  switch (fault) {
    case Fault::ok:
      break;  // the path's own answer
    case Fault::slow:
      s.delay_ms = 100;
      break;
    case Fault::server_error: {
      static constexpr int kStatuses[] = {500, 502, 503};
      s.status = kStatuses[gen() % 3];
      s.body = R"({"message":"Wartung.","error":"down"})";
      break;
    }
    case Fault::too_many:
      s.status = 429;
      s.body = R"({"message":"Zu viele Anfragen.","error":"rate"})";
      break;
    case Fault::unauthorized:
      s.status = 401;
      s.body = R"({"error":"unauthorized"})";
      break;
    case Fault::lost_request:
      s.status = 503;  // never sent: the connection closes first
      s.drop = true;
      break;
    case Fault::lost_answer:
      s.drop = true;  // the server makes the text; its answer never arrives
      break;
  }
  return s;
}

class OutboxFaultTest : public RunningAppTest {
 protected:
  std::size_t still_pending() {
    std::size_t n = 0;
    for (auto& r : audio::list_recordings(audio::recordings_dir(data_))) {
      if (r.meta.state != audio::RecordingState::kDone) ++n;
    }
    return n;
  }

  void revoke_current_installation() {
    if (auto install = api::load_install(core_->install)) server_.revoke(install->install_id);
  }
};

// "Exactly once" is what the user sees: one history entry and one stored text per recording.
// The server may well see a recording twice: when its answer was lost (or came after the
// client gave up), the later resend is a second request with the same recordingId, and only
// the answer that arrived counts.
TEST_F(OutboxFaultTest, EveryRecordingIsDeliveredExactlyOnceThroughRandomFailures) {
  // WENDROVA_FAULT_SEED replays another run.
  const char* other_seed = std::getenv("WENDROVA_FAULT_SEED");
  const auto seed =
      other_seed ? static_cast<std::uint32_t>(std::strtoul(other_seed, nullptr, 10)) : kSeed;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  {
    std::lock_guard lock(server_.state().mutex);
    server_.state().transcript = std::string(kTranscript);
  }
  std::map<Fault, int> planned;
  for (Fault fault : random_faults(gen, kScriptedAnswers)) {
    ++planned[fault];
    server_.script(script_of(fault, gen));
  }

  const std::uint64_t start = api::now_millis();
  std::vector<std::string> ids;
  std::vector<std::filesystem::path> folders;
  for (int i = 0; i < kRecordings; ++i) {
    audio::Meta meta = pending_dictation(recording_id(start - 1000 * (kRecordings - i), i));
    meta.created_at = start - 1000 * (kRecordings - i);
    meta.ended_at = meta.created_at + 500;
    ids.push_back(meta.id);
    folders.push_back(stored(meta, 8000));
  }

  std::bernoulli_distribution revoke(0.3);
  OutboxState state;
  int cycles = 0;
  for (std::uint64_t now = start; still_pending() > 0 && cycles < kMaxCycles; ++cycles) {
    now += kCycleStepMs;
    if (revoke(gen)) revoke_current_installation();
    outbox_cycle(handle_, state, now);
  }

  // What the run went through, so a failure can be read against it.
  const auto seen = dictations();
  std::map<std::string, std::uint64_t> answers;
  {
    std::lock_guard lock(server_.state().mutex);
    answers = server_.state().dictate_answers;
  }
  std::size_t answered_twice = 0;
  for (const auto& [id, n] : answers) answered_twice += n > 1 ? 1 : 0;
  RecordProperty("cycles", cycles);
  std::printf("%d cycles, %zu requests, %zu recordings answered more than once\n", cycles,
              seen.size(), answered_twice);

  EXPECT_EQ(still_pending(), 0u) << "after " << cycles << " cycles";
  for (int i = 0; i < kRecordings; ++i) {
    SCOPED_TRACE(ids[i]);
    auto meta = audio::read_meta(folders[i]);
    ASSERT_TRUE(meta.has_value()) << "the recording is gone";
    EXPECT_EQ(meta->state, audio::RecordingState::kDone);
    EXPECT_FALSE(meta->failed) << meta->error.value_or("");
    EXPECT_EQ(meta->text, expected_text(ids[i]));
    EXPECT_EQ(meta->attempts, 0u);
    EXPECT_FALSE(meta->error.has_value());
    EXPECT_GE(answers[ids[i]], 1u);
  }

  std::map<std::string, int> entries;
  for (const auto& entry : text::read_history(data_)) ++entries[entry.text];
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kRecordings));
  for (const auto& id : ids) EXPECT_EQ(entries[expected_text(id)], 1) << id;

  // The run really met every kind of failure, the lost answer included.
  EXPECT_GT(answered_twice, 0u);
  std::size_t unauthorized = 0, renewals = server_.requests_to("/v1/install").size();
  for (const auto& r : seen) unauthorized += r.header("Authorization") ? 0 : 1;
  EXPECT_EQ(unauthorized, 0u) << "every request carries the credential";
  EXPECT_GT(renewals, 2u) << "the 401s renewed the credential";
  EXPECT_GT(seen.size(), static_cast<std::size_t>(kRecordings) + 100);
}

// The cycle lists the recordings once, then sends one after another. A dictation that was
// pending in that list but finished meanwhile by its own completion (which delivered it and
// wrote its history entry) must not be announced a second time when the cycle reaches it.
TEST_F(OutboxFaultTest, ARecordingFinishedElsewhereDuringTheCycleIsNotDeliveredAgain) {
  {
    std::lock_guard lock(server_.state().mutex);
    server_.state().transcript = std::string(kTranscript);
  }
  const std::uint64_t start = api::now_millis();
  audio::Meta newer = pending_dictation(recording_id(start - 1000, 1));
  newer.created_at = start - 1000;
  audio::Meta older = pending_dictation(recording_id(start - 2000, 2));
  older.created_at = start - 2000;
  stored(newer, 8000);
  auto older_folder = stored(older, 8000);
  standin::Script hold;
  hold.path = "/v1/dictate";
  hold.hold = true;
  server_.script(hold);

  OutboxState state;
  std::thread cycle([&] { outbox_cycle(handle_, state, start + 1000); });
  ASSERT_TRUE(server_.wait_held("/v1/dictate", 1, 5s)) << "the newer one is sent first";
  // Meanwhile the completion of the older one sends it, stores its text and delivers it.
  ASSERT_TRUE(core::claim_busy_id(*core_, older.id));
  auto finished = audio::read_meta(older_folder).value();
  finished.state = audio::RecordingState::kDone;
  finished.text = "Schon eingefügt.";
  ASSERT_TRUE(audio::write_meta(older_folder, finished));
  ASSERT_TRUE(text::add_history_entry(data_, "Schon eingefügt.", std::nullopt, start));
  core::release_busy_id(*core_, older.id);
  server_.release("/v1/dictate");
  cycle.join();

  std::map<std::string, int> entries;
  for (const auto& entry : text::read_history(data_)) ++entries[entry.text];
  EXPECT_EQ(entries["Schon eingefügt."], 1);
  EXPECT_EQ(entries[expected_text(newer.id)], 1);
  EXPECT_EQ(dictations().size(), 1u);
}

std::uint64_t answers_for(standin::Server& server, const std::string& id) {
  std::lock_guard lock(server.state().mutex);
  auto it = server.state().dictate_answers.find(id);
  return it == server.state().dictate_answers.end() ? 0 : it->second;
}

// A stall past the time-out: the client gives up and records a retry; the server still makes
// (and counts) its text. The resend then brings the text once into the recording.
TEST_F(StandinTest, AStallPastTheTimeOutIsSentAgainAndStoredOnce) {
  service_.dictate_timeout_ms = 1000;
  {
    std::lock_guard lock(server_.state().mutex);
    server_.state().transcript = std::string(kTranscript);
  }
  struct Case {
    std::uint64_t delay_ms;
    bool times_out;
  };
  const Case cases[] = {{1600, true}, {300, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("delay " + std::to_string(c.delay_ms));
    auto meta = pending_dictation(recording_id(1'700'000'000'000, ++n));
    auto folder = store_recording(meta, tone_samples(8000));
    standin::Script stall;
    stall.path = "/v1/dictate";
    stall.delay_ms = c.delay_ms;
    server_.script(stall);

    // With the program's own time-out of ten minutes the first send would get the text.
    auto first = send_stored_recording(folder, service_, 1'700'000'010'000);
    if (c.times_out) {
      ASSERT_FALSE(first.has_value());
      EXPECT_EQ(first.error().kind, api::ApiErrorClass::Retry);
      EXPECT_EQ(first.error().message, api::kNoConnectionText);
      auto waiting = audio::read_meta(folder);
      ASSERT_TRUE(waiting.has_value());
      EXPECT_EQ(waiting->state, audio::RecordingState::kPending);
      EXPECT_EQ(waiting->attempts, 1u);
      EXPECT_FALSE(waiting->text.has_value());
      // The server finishes its late answer meanwhile.
      for (int i = 0; i < 500 && answers_for(server_, meta.id) == 0; ++i)
        std::this_thread::sleep_for(10ms);
      EXPECT_EQ(answers_for(server_, meta.id), 1u);
      first = send_stored_recording(folder, service_, 1'700'000'020'000);
    }
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(*first, SendOutcome::finished);
    auto done = audio::read_meta(folder);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->state, audio::RecordingState::kDone);
    EXPECT_EQ(done->text, expected_text(meta.id));
    EXPECT_EQ(done->attempts, 0u);
    EXPECT_EQ(answers_for(server_, meta.id), c.times_out ? 2u : 1u);
  }
}

}  // namespace
}  // namespace wendrova::outbox
