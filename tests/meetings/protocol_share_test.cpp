/*
 * Checks the rules for recipients and the stored form of a share. Typed addresses are first
 * brought to one normal form, then filtered by the team's rule and the user's own addresses. The
 * store tests fix the exact text of share.json and which older or damaged forms can still be read.
 */
#include "meetings/protocol_share.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/headless/headless.h"
#include "support/support.h"

namespace wendrova::meetings {
namespace {

TEST(NormalizeAddress, KeepsOnlyOneAddressInLowerCase) {
  struct Case {
    std::string typed;
    std::optional<std::string> address;
  };
  // Outer spaces, commas, semicolons and one pair of angle brackets are removed, but a space
  // inside the brackets is an error. The limit is 254 bytes: 249 letters plus the five of "@b.de"
  // pass, 250 do not.
  const Case cases[] = {
      {" <Anna.Berg@Example.COM>, ", "anna.berg@example.com"},
      {";;ÄRGER@Müller.DE;", "ärger@müller.de"},
      {"< a@b.de>", std::nullopt},
      {"an na@b.de", std::nullopt},
      {"a@b@c.de", std::nullopt},
      {"a@bde", std::nullopt},
      {"a@.b.de", std::nullopt},
      {"a@b.de.", std::nullopt},
      {"@b.de", std::nullopt},
      {"a.b.de", std::nullopt},
      {"a@b.de\u00a0x", std::nullopt},
      {std::string(250, 'a') + "@b.de", std::nullopt},
      {std::string(249, 'a') + "@b.de", std::string(249, 'a') + "@b.de"},
      // Only the characters addresses are made of.
      {"<script>@x.de", std::nullopt},
      {"javascript:alert(1)@x.de", std::nullopt},
      {"\"a b\"@x.de", std::nullopt},
      {"a@x.de/pfad", std::nullopt},
      {"a@x_y.de", std::nullopt},
      {"a@-x.de", std::nullopt},
      {"a@x..de", std::nullopt},
      {".a@x.de", std::nullopt},
      {"a..b@x.de", std::nullopt},
      {"O'Brien+Liste@Sub.Mail-Dienst.de", "o'brien+liste@sub.mail-dienst.de"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_address(c.typed), c.address) << c.typed;
}

TEST(AllowedRecipients, FollowTheRuleWithoutOwnAddressesOrRepeats) {
  const std::vector<std::string> typed = {"B@firma.de",   "b@firma.de",   "c@sub.firma.de",
                                          "ICH@firma.de", "d@extern.org", "kein"};
  const std::vector<std::string> own = {" ich@FIRMA.de "};
  EXPECT_EQ(allowed_recipients({"all", std::nullopt}, own, typed),
            (std::vector<std::string>{"b@firma.de", "c@sub.firma.de", "d@extern.org"}));
  // The domain must match exactly; "sub.firma.de" does not belong to "firma.de".
  EXPECT_EQ(allowed_recipients({"company", "firma.de"}, own, typed),
            (std::vector<std::string>{"b@firma.de"}));
  // A company rule without a domain allows nobody, rather than everybody.
  EXPECT_TRUE(allowed_recipients({"company", std::nullopt}, own, typed).empty());
}

class ShareStoreTest : public ::testing::Test {
 protected:
  // The store writes through the platform layer, so the headless one has to be in place first.
  void SetUp() override { platform::headless::install(); }
  testing::TempDir dir_;
};

TEST_F(ShareStoreTest, WritesAllKeysInOrderAndReadsEveryStoredForm) {
  Share share;
  share.key = "k";
  share.pending = {"b@x.de"};
  share.due = 7;
  share.automatic = true;
  share.expires_at = 9;
  share.attempts = 2;
  share.error = "Wird später nachgeholt.";
  ASSERT_TRUE(write_share_store(dir_.path(), share));
  EXPECT_EQ(testing::read_file(dir_ / "share.json"),
            "{\n  \"key\": \"k\",\n  \"pending\": [\n    \"b@x.de\"\n  ],\n  \"due\": 7,\n"
            "  \"auto\": true,\n  \"stopped\": false,\n  \"sent\": [],\n  \"expiresAt\": 9,\n"
            "  \"attempts\": 2,\n  \"nextTry\": 0,\n  \"error\": \"Wird später nachgeholt.\",\n"
            "  \"failed\": false\n}");
  EXPECT_EQ(read_share_store(dir_.path()), share);

  struct Case {
    const char* text;
    std::optional<Share> share;
  };
  // Keys that are absent keep their defaults and unknown keys are skipped. The array form fills
  // the fields in the written order and may stop early, but with 11 fields a twelfth element makes
  // it unreadable.
  Share partial;
  partial.key = "k";
  partial.pending = {"a@b.de"};
  const Case cases[] = {
      {R"({"key":"k","pending":["a@b.de"],"other":[1]})", partial},
      {R"(["k",["a@b.de"]])", partial},
      {R"({"expiresAt":null,"error":null})", Share{}},
      {R"({"attempts":"2"})", std::nullopt},
      {R"({"key":"k","key":"l"})", std::nullopt},
      {R"(["k",[],0,false,false,[],null,0,0,null,false,1])", std::nullopt},
      {R"({"due":-1})", std::nullopt},
      {"[", std::nullopt},
  };
  // One bad value gives up the whole share instead of just that field. A missing file gives
  // nullopt as well, so the result alone does not tell damaged from absent.
  for (const auto& c : cases) {
    testing::write_file(dir_ / "share.json", c.text);
    EXPECT_EQ(read_share_store(dir_.path()), c.share) << c.text;
  }
  std::filesystem::remove(dir_ / "share.json");
  EXPECT_EQ(read_share_store(dir_.path()), std::nullopt);
}

}  // namespace
}  // namespace wendrova::meetings
