#include "dictation/send.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "send_fixture.h"

namespace wendrova::dictation {
namespace {

using api::ApiErrorClass;
using platform::headless::HeadlessFiles;
using testing::read_file;

// Milliseconds, passed in as the current time, so each next_try can be compared exactly.
constexpr std::uint64_t kNow = 1'800'000'000'000;

class SendTest : public StandinTest {
 protected:
  // 16000 samples are one second of tone at the fixture's 16 kHz.
  std::filesystem::path pending(audio::Meta meta = pending_dictation()) {
    return store_recording(meta, tone_samples(16000));
  }
  // An unreadable file fails the test but yields an empty Meta, so the comparisons that follow
  // still run.
  audio::Meta meta_of(const std::filesystem::path& folder) {
    auto meta = audio::read_meta(folder);
    EXPECT_TRUE(meta);
    return meta.value_or(audio::Meta{});
  }
};

TEST_F(SendTest, ASuccessStoresTheTextAndClearsTheRetryState) {
  auto meta = pending_dictation();
  meta.context = audio::ContextFile{"chat", {}, false, "casual"};
  meta.attempts = 3;
  meta.next_try = kNow - 1;
  meta.error = "Keine Verbindung zum Wendrova-Server. Wird nachgeholt.";
  auto folder = pending(meta);
  script("/v1/dictate", 200, R"({"text":"Neu","kind":"rewrite","original":"alt"})");

  auto result = send_stored_recording(folder, service_, kNow);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, SendOutcome::finished);
  auto after = meta_of(folder);
  EXPECT_EQ(after.state, audio::RecordingState::kDone);
  EXPECT_EQ(after.text, "Neu");
  EXPECT_EQ(after.original, "alt");
  EXPECT_EQ(after.context, std::nullopt);
  EXPECT_EQ(after.attempts, 0u);
  EXPECT_EQ(after.next_try, 0u);
  EXPECT_EQ(after.error, std::nullopt);
  EXPECT_FALSE(after.failed);
  // The raw text is searched too, because reading alone would not tell a missing context from one
  // written as null.
  EXPECT_EQ(read_file(folder / "meta.json").find("\"context\""), std::string::npos);

  // Done is done: no second request, the file stays as it is.
  const std::string written = read_file(folder / "meta.json");
  auto again = send_stored_recording(folder, service_, kNow + 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, SendOutcome::finished);
  EXPECT_EQ(dictations().size(), 1u);
  EXPECT_EQ(read_file(folder / "meta.json"), written);
}

TEST_F(SendTest, EachFailureCountsAndSetsTheNextTry) {
  auto folder = pending();
  // The wait grows with the number of failures and stays at 900 s from the fifth on, which the
  // repeated last value checks.
  const std::uint64_t waits[] = {5'000, 15'000, 60'000, 300'000, 900'000, 900'000};
  for (std::uint32_t attempt = 1; attempt <= 6; ++attempt) {
    script("/v1/dictate", 500, R"({"message":"X"})");
    // Each attempt has its own time, so next_try must be counted from the time passed in. Attempt
    // 2 runs at kNow + 2'000'000 and expects 15'000 more.
    const std::uint64_t now = kNow + attempt * 1'000'000;
    auto result = send_stored_recording(folder, service_, now);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (api::SendError{ApiErrorClass::Retry, "X"}));
    auto after = meta_of(folder);
    EXPECT_EQ(after.attempts, attempt);
    EXPECT_EQ(after.next_try, now + waits[attempt - 1]) << "attempt " << attempt;
    EXPECT_EQ(after.error, "X Wird nachgeholt.");
    EXPECT_FALSE(after.failed);
    EXPECT_EQ(after.state, audio::RecordingState::kPending);
  }
  // The stored next_try is now kNow + 6'900'000, yet this call at kNow still sends. The function
  // does not hold back early calls; keeping to next_try is up to its caller.
  auto result = send_stored_recording(folder, service_, kNow);
  ASSERT_TRUE(result);
  EXPECT_EQ(meta_of(folder).attempts, 0u);
}

// The refusal is counted and given a next_try like other failures, but the failed flag is what
// stops further sending.
TEST_F(SendTest, ARefusedRecordingIsNeverSentAgain) {
  auto folder = pending();
  script("/v1/dictate", 400, R"({"message":"Zu lang."})");
  auto result = send_stored_recording(folder, service_, kNow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (api::SendError{ApiErrorClass::Refused, "Zu lang."}));
  auto after = meta_of(folder);
  EXPECT_TRUE(after.failed);
  EXPECT_EQ(after.attempts, 1u);
  EXPECT_EQ(after.next_try, kNow + 5'000);
  EXPECT_EQ(after.error,
            "Der Server nimmt diese Aufnahme nicht an: Zu lang. Die Aufnahme bleibt gespeichert.");

  const std::string written = read_file(folder / "meta.json");
  for (int i = 0; i < 3; ++i) {
    // An hour later next_try has long passed, so only the failed flag can hold the recording back.
    // That is reported as nothing_sent, not as an error.
    auto again = send_stored_recording(folder, service_, kNow + 3'600'000);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, SendOutcome::nothing_sent);
  }
  EXPECT_EQ(dictations().size(), 1u);
  EXPECT_EQ(read_file(folder / "meta.json"), written);
}

// These two failures wait an hour from the first attempt on, instead of following the growing
// waits, because a quick repeat would not change the answer.
TEST_F(SendTest, NotSupportedAndSignInAgainWaitAnHour) {
  auto folder = pending();
  script("/v1/dictate", 404, "{}");
  ASSERT_FALSE(send_stored_recording(folder, service_, kNow));
  auto after = meta_of(folder);
  EXPECT_EQ(after.next_try, kNow + 3'600'000);
  EXPECT_EQ(after.error, "Der Server kann das noch nicht. Wird nachgeholt.");
  EXPECT_FALSE(after.failed);

  ASSERT_TRUE(api::save_install(
      service_.store, api::Install{"id", "token", server_.base_url(), {}, "a@b.de", {}, false}));
  auto signed_out = send_stored_recording(folder, service_, kNow);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().kind, ApiErrorClass::SignInAgain);
  after = meta_of(folder);
  EXPECT_EQ(after.attempts, 2u);
  // A second failure would otherwise wait 15 s; the kind of error overrides the count, which still
  // goes up.
  EXPECT_EQ(after.next_try, kNow + 3'600'000);
  EXPECT_EQ(after.error, std::string(api::kSignInAgainText) + " Danach wird es nachgeholt.");
}

TEST_F(SendTest, RecordingsThatNeedNothingAreLeftAlone) {
  struct Case {
    const char* what;
    std::function<void(audio::Meta&, const std::filesystem::path&)> prepare;
    SendOutcome outcome;
  };
  auto discarded = [](audio::Meta&, const std::filesystem::path& f) { audio::mark_discarded(f); };
  auto no_meta = [](audio::Meta&, const std::filesystem::path& f) {
    std::filesystem::remove(f / "meta.json");
  };
  auto broken_meta = [](audio::Meta&, const std::filesystem::path& f) {
    testing::write_file(f / "meta.json", "{");
  };
  const Case cases[] = {
      {"discarded", discarded, SendOutcome::nothing_sent},
      {"no meta.json", no_meta, SendOutcome::nothing_sent},
      {"unreadable meta.json", broken_meta, SendOutcome::nothing_sent},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The running number gives each case a folder of its own.
    auto meta = pending_dictation("1700000000000-0000000" + std::to_string(n++));
    auto folder = store_recording(meta, tone_samples(16000));
    c.prepare(meta, folder);
    // Taken after prepare, so the broken file is compared with its broken content: it must be
    // neither repaired nor replaced.
    const bool had_meta = std::filesystem::exists(folder / "meta.json");
    const std::string before = had_meta ? read_file(folder / "meta.json") : "";
    auto result = send_stored_recording(folder, service_, kNow);
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(*result, c.outcome) << c.what;
    if (had_meta) {
      EXPECT_EQ(read_file(folder / "meta.json"), before) << c.what;
    }
  }
  EXPECT_TRUE(dictations().empty());

  // A dictation still recording is not sent; its retry state is cleared as after any success.
  auto recording = pending_dictation("1700000000000-00000009");
  recording.state = audio::RecordingState::kRecording;
  recording.attempts = 2;
  auto folder = store_recording(recording, tone_samples(16000));
  auto result = send_stored_recording(folder, service_, kNow);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, SendOutcome::nothing_sent);
  EXPECT_EQ(meta_of(folder).attempts, 0u);
  EXPECT_EQ(meta_of(folder).state, audio::RecordingState::kRecording);
  EXPECT_TRUE(dictations().empty());
}

// The audio is read before anything is sent, so the server sees no request. The failure is stored
// like a failed connection and the recording stays due for another try.
TEST_F(SendTest, UnreadableAudioIsARetryWithTheAudioText) {
  auto folder = pending();
  std::filesystem::remove(folder / "seg-00000.wav");
  auto result = send_stored_recording(folder, service_, kNow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (api::SendError{ApiErrorClass::Retry, "Aufnahme ließ sich nicht lesen."}));
  EXPECT_EQ(meta_of(folder).error, "Aufnahme ließ sich nicht lesen. Wird nachgeholt.");
  EXPECT_TRUE(dictations().empty());
}

TEST_F(SendTest, AMetaThatCannotBeWrittenTurnsEvenASuccessIntoARetry) {
  auto folder = pending();
  const std::string before = read_file(folder / "meta.json");
  // Set only after pending() has written its own meta.json, which would otherwise fail too. The
  // new content takes effect by a rename, so a refused rename leaves the old file whole.
  hl_->files_.fail(HeadlessFiles::Op::kRename, "meta.json", EACCES);
  auto result = send_stored_recording(folder, service_, kNow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (api::SendError{ApiErrorClass::Retry, "Konnte nicht speichern."}));
  // The server did process the dictation, but its text could not be kept. The file still says
  // pending, so a later call sends the recording a second time.
  EXPECT_EQ(dictations().size(), 1u);
  EXPECT_EQ(read_file(folder / "meta.json"), before);
}

}  // namespace
}  // namespace wendrova::dictation
