// The decisions of the completion that need no running desktop: which silence check holds,
// which context is sent, and what the bar says about a failed send.
#include "dictation/completion.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "api/client.h"
#include "shell/panic.h"
#include "spine_fixture.h"

namespace wendrova::dictation {
namespace {

using Kind = DictationOutcome::Kind;

// The order matters because one capture can trip several checks. 0.4 s of pure zeros fails all
// three, yet must be reported as too short; 2.0 s of zeros also has too little voice, yet must be
// reported as no sound. No outcome means that the capture passes: 0.5 s in total with 0.3 s voiced
// is just enough, and a peak of 1e-6 already counts as sound.
TEST(Completion, SilenceChecksHoldInTheirOrder) {
  struct Case {
    audio::CaptureResult capture;
    std::optional<Kind> outcome;
  };
  // The capture values are total seconds, voiced seconds and peak.
  const Case cases[] = {
      {{0.49, 0.4, 0.5f}, Kind::kTooShort},      // too short wins over everything
      {{0.4, 0.0, 0.0f}, Kind::kTooShort},       // even over digital silence
      {{2.0, 0.0, 0.0f}, Kind::kNoSound},        // the microphone gave only zeros
      {{3.0, 0.2, 0.01f}, Kind::kNothingHeard},  // noise, but too little voice
      {{0.5, 0.3, 1e-6f}, std::nullopt},         // both limits are inclusive
      {{2.0, 1.5, 0.7f}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.capture.total_seconds << " s, " << c.capture.voiced_seconds
                 << " s voiced, peak " << c.capture.peak);
    EXPECT_EQ(silence_outcome(c.capture), c.outcome);
  }
}

// A detected context supplies field, material and tone, and the category and tone arguments are
// then ignored. The formulate flag is the exception: it comes from the last argument.
TEST(Completion, ContextTakesTheDictationsFormulateFlagOrFallsBackToTheCategory) {
  audio::ContextFile detected{"mail", "Liebe Grüße", false, "formal"};
  auto with_thread = dictation_context(detected, "chat", "casual", true);
  ASSERT_TRUE(with_thread);
  EXPECT_EQ(with_thread->field, "mail");
  EXPECT_EQ(with_thread->material, "Liebe Grüße");
  EXPECT_TRUE(with_thread->formulate);
  EXPECT_EQ(with_thread->tone, "formal");

  // The opposite direction: the detected flag is on, the dictation's is off, and off wins.
  detected.formulate = true;
  EXPECT_FALSE(dictation_context(detected, "mail", std::nullopt, false)->formulate);

  // Without a detected context, category and tone fill the gap and there is no material.
  auto fallback = dictation_context(std::nullopt, "chat", "casual", true);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->field, "chat");
  EXPECT_EQ(fallback->material, std::nullopt);
  EXPECT_TRUE(fallback->formulate);
  EXPECT_EQ(fallback->tone, "casual");

  // With neither a detected context nor the formulate flag, no context is sent at all, although a
  // category and a tone are given.
  EXPECT_EQ(dictation_context(std::nullopt, "chat", "casual", false), std::nullopt);
}

// The label depends on the error class alone. Texts such as "Keine Verbindung" or "zu lang" must
// not reach the bar. A sign-in failure also says that the recording is kept.
TEST(Completion, FailureLabelsByClassNeverShowTheRetryMessage) {
  EXPECT_EQ(failure_label({api::ApiErrorClass::Retry, "Keine Verbindung"}), kSavedForLaterText);
  EXPECT_EQ(failure_label({api::ApiErrorClass::NotSupported, ""}), kSavedForLaterText);
  EXPECT_EQ(failure_label({api::ApiErrorClass::Refused, "zu lang"}), kRefusedText);
  EXPECT_EQ(failure_label({api::ApiErrorClass::SignInAgain, ""}),
            std::string(api::kSignInAgainText) + " Die Aufnahme ist gespeichert.");
}

using CompletionDeathTest = SpineTest;

TEST_F(CompletionDeathTest, APoisonedMainLockEndsTheProcess) {
  // The threadsafe style starts the test binary anew for the child instead of continuing in a bare
  // fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process. If the poisoned lock does not end it within the sleep,
  // exit code 0 is returned and the expectation fails.
  EXPECT_EXIT(
      {
        spine_clock().set_auto_advance(true);
        try {
          // The guard must be alive when the exception is thrown: its destruction during unwinding
          // is what poisons the lock for later holders.
          auto state = core_->state.lock();
          throw std::runtime_error("a holder of the main lock failed");
        } catch (const std::runtime_error&) {
        }
        FinishedDictation finished;
        finished.dictation.folder = spine_data_root() / "poisoned";
        finished.serial = 1;
        complete_dictation(handle_, std::move(finished));
        std::this_thread::sleep_for(5s);
        std::exit(0);
      },
      ::testing::ExitedWithCode(shell::kPanicExitCode), "");
}

}  // namespace
}  // namespace wendrova::dictation
