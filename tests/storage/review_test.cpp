/*
 * Checks the JSON file that counts dictations, and the parser that turns a reply into an optional
 * review offer. The fixture's tests drive count_dictation and read_counts through one temporary
 * folder, so a call sees what earlier calls left on disk. The parser test touches no file and
 * pairs JSON replies with expected offers.
 */
#include "storage/review.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/headless/headless.h"
#include "support/support.h"

namespace wendrova::storage {
namespace {

class Review : public ::testing::Test {
 protected:
  void SetUp() override { platform::headless::install(); }
  std::string file() { return testing::read_file(dir_.path() / kReviewFile); }
  testing::TempDir dir_;
};

TEST_F(Review, SuccessesAndFailuresMoveTheirOwnCounters) {
  EXPECT_EQ(read_counts(dir_.path()), Counts{});
  count_dictation(dir_.path(), true, 1000);
  count_dictation(dir_.path(), true, 2000);
  // The fields are first success time, success count, last error time and last outcome. The
  // success at 2000 raises the count to 2 but leaves the first time at 1000.
  EXPECT_EQ(read_counts(dir_.path()), (Counts{1000, 2, 0, true}));
  count_dictation(dir_.path(), false, 3000);
  EXPECT_EQ(read_counts(dir_.path()), (Counts{1000, 2, 3000, false}));
  count_dictation(dir_.path(), true, 4000);
  EXPECT_EQ(read_counts(dir_.path()), (Counts{1000, 3, 3000, true}));
  // Comparing the whole text pins the key order, the two-space indent and the absence of a final
  // newline.
  EXPECT_EQ(file(),
            "{\n  \"firstOkAt\": 1000,\n  \"ok\": 3,\n  \"lastErrorAt\": 3000,\n"
            "  \"lastOk\": true\n}");
}

TEST_F(Review, TheSuccessCountSaturates) {
  // The count is already the largest 32-bit value, so adding one would wrap to 0. A first success
  // time is present too, so 9 must not replace 5.
  testing::write_file(dir_.path() / kReviewFile, R"({"ok": 4294967295, "firstOkAt": 5})");
  count_dictation(dir_.path(), true, 9);
  EXPECT_EQ(read_counts(dir_.path()).ok, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(read_counts(dir_.path()).first_ok_at, 5u);
}

TEST_F(Review, DamagedFilesReadAsZeroAndMissingKeysAsTheirZeroValue) {
  struct Case {
    const char* text;
    Counts counts;
  };
  // An unknown key is skipped, but one bad value discards the whole file: a doubled "ok" gives
  // zero, neither 1 nor 2.
  const Case cases[] = {
      {R"({"ok": 5})", {0, 5, 0, false}},
      {R"({"ok": 5, "other": "x"})", {0, 5, 0, false}},
      {R"({"ok": -1})", {}},
      {R"({"ok": 4294967296})", {}},
      {R"({"ok": 1, "ok": 2})", {}},
      {R"({"lastOk": "true"})", {}},
      {R"({"ok": 1} x)", {}},
      {"kein JSON", {}},
      {"[1]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::write_file(dir_.path() / kReviewFile, c.text);
    EXPECT_EQ(read_counts(dir_.path()), c.counts);
  }
  // The next count starts again from zero.
  count_dictation(dir_.path(), false, 77);
  // The last row left "[1]" on disk, so the failure is counted on top of zeros and sets just the
  // error time.
  EXPECT_EQ(read_counts(dir_.path()), (Counts{0, 0, 77, false}));
}

TEST(ReadReviewAsk, WantsAskReviewExactlyTrueAndKeepsOnlyAPlainHttpsAddress) {
  using base::Json;
  struct Case {
    Json reply;
    std::optional<ReviewOffer> offer;
  };
  const std::string long_url = "https://r.example/" + std::string(282, 'a');  // 300 bytes
  // A bad address costs the address alone and the offer still comes back empty; no offer at all
  // means askReview was not the boolean true. Outer white space is trimmed, inner white space or
  // control characters refuse the address. 300 bytes pass and 301 do not.
  const std::vector<Case> cases = {
      {{{"askReview", true}, {"reviewUrl", " https://r.example/x\n"}},
       ReviewOffer{"https://r.example/x"}},
      {{{"askReview", true}, {"reviewUrl", "https://a"}}, ReviewOffer{"https://a"}},
      {{{"askReview", true}}, ReviewOffer{}},
      {{{"askReview", true}, {"reviewUrl", "https://"}}, ReviewOffer{}},
      {{{"askReview", true}, {"reviewUrl", long_url}}, ReviewOffer{long_url}},
      {{{"askReview", true}, {"reviewUrl", long_url + "a"}}, ReviewOffer{}},
      {{{"askReview", true}, {"reviewUrl", "http://r.example/x"}}, ReviewOffer{}},
      {{{"askReview", true}, {"reviewUrl", "https://r.example/a b"}}, ReviewOffer{}},
      {{{"askReview", true}, {"reviewUrl", "https://r.example/a\tb"}}, ReviewOffer{}},
      {{{"askReview", true}, {"reviewUrl", "https://r.example/a\u0085b"}}, ReviewOffer{}},
      {{{"askReview", true}, {"reviewUrl", "https://r.example/a\u007fb"}}, ReviewOffer{}},
      {{{"askReview", true}, {"reviewUrl", 5}}, ReviewOffer{}},
      {{{"askReview", false}, {"reviewUrl", "https://r.example/x"}}, std::nullopt},
      {{{"askReview", "true"}, {"reviewUrl", "https://r.example/x"}}, std::nullopt},
      {{{"askReview", 1}}, std::nullopt},
      {{{"reviewUrl", "https://r.example/x"}}, std::nullopt},
      {"https://r.example/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_review_ask(c.reply), c.offer) << c.reply.dump();
}

}  // namespace
}  // namespace wendrova::storage
