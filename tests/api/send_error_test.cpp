// What a failed send tells the user and how long it waits for the next try.
#include <gtest/gtest.h>

#include <string>

#include "api/request.h"

namespace wendrova::api {
namespace {

// Attempts count from 1. Retry climbs 5 s, 15 s, 1 min, 5 min and 15 min, then stays there:
// attempt 4'000'000 still waits 900'000 ms. Refused gives the same waits at attempts 1 and 5,
// while NotSupported and SignInAgain wait one hour whatever the attempt.
TEST(RetryWait, ByAttemptAndClass) {
  struct Case {
    ApiErrorClass kind;
    std::uint32_t attempts;
    std::uint64_t wait_ms;
  };
  const Case cases[] = {
      {ApiErrorClass::Retry, 1, 5'000},
      {ApiErrorClass::Retry, 2, 15'000},
      {ApiErrorClass::Retry, 3, 60'000},
      {ApiErrorClass::Retry, 4, 300'000},
      {ApiErrorClass::Retry, 5, 900'000},
      {ApiErrorClass::Retry, 6, 900'000},
      {ApiErrorClass::Retry, 4'000'000, 900'000},
      {ApiErrorClass::Refused, 1, 5'000},
      {ApiErrorClass::Refused, 5, 900'000},
      {ApiErrorClass::NotSupported, 1, 3'600'000},
      {ApiErrorClass::NotSupported, 9, 3'600'000},
      {ApiErrorClass::SignInAgain, 2, 3'600'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_wait_ms(c.kind, c.attempts), c.wait_ms)
        << static_cast<int>(c.kind) << " attempt " << c.attempts;
  }
}

// Retry and Refused carry the error's own text inside a fixed frame. NotSupported and SignInAgain
// arrive with empty text, so their whole sentence has to come from the class.
TEST(SendErrorText, OneSentencePerClass) {
  EXPECT_EQ(send_error_text({ApiErrorClass::Retry, "Keine Verbindung zum Wendrova-Server."}),
            "Keine Verbindung zum Wendrova-Server. Wird nachgeholt.");
  EXPECT_EQ(send_error_text({ApiErrorClass::NotSupported, ""}),
            "Der Server kann das noch nicht. Wird nachgeholt.");
  EXPECT_EQ(send_error_text({ApiErrorClass::SignInAgain, ""}),
            std::string(api::kSignInAgainText) + " Danach wird es nachgeholt.");
  EXPECT_EQ(send_error_text({ApiErrorClass::Refused, "Zu lang."}),
            "Der Server nimmt diese Aufnahme nicht an: Zu lang. Die Aufnahme bleibt gespeichert.");
}

}  // namespace
}  // namespace wendrova::api
