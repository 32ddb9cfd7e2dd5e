/*
 * Checks how the calendar link is kept in calendar.json: read, saved, marked broken and removed.
 * Each test works on a real file in its own temporary folder, through a Core built on that folder.
 * What the card shows and what can be loaded for use are checked side by side, because they come
 * from the same record but only the loaded link carries the refresh token.
 */
#include "meetings/calendar_link.h"

#include <gtest/gtest.h>

#include "../api/api_test_support.h"
#include "base/json.h"
#include "core/core.h"
#include "platform/headless/headless.h"
#include "storage/settings.h"
#include "support/support.h"

namespace wendrova::meetings {
namespace {

class CalendarLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::headless::install();
    core_ = std::make_unique<core::Core>(api::plain_install_store(dir_.path()), api::ApiClient{},
                                         storage::default_settings(), base::default_clock().now());
  }
  std::filesystem::path record_path() const { return dir_.path() / "calendar.json"; }

  // Declared before core_, so it is destroyed after it and the folder outlives the Core that uses
  // it.
  testing::TempDir dir_;
  std::unique_ptr<core::Core> core_;
};

TEST_F(CalendarLinkTest, StoredRecordsGiveTheViewByTheRules) {
  struct Case {
    const char* text;
    const char* view;
    bool loads;
  };
  // Reading is lenient about what is missing or extra and strict about what is malformed. A
  // missing `broken` counts as false and unknown fields are skipped, but a field given twice, a
  // `broken` that is not a boolean or text after the object voids the whole record. An array is
  // read by position, in the order provider, email, refreshToken, broken.
  const Case cases[] = {
      {R"({"provider":"google","email":"a@b.de","refreshToken":"r","broken":false})",
       R"({"connected":true,"email":"a@b.de","broken":false})", true},
      // An empty refresh token is no link.
      {R"({"provider":"google","email":"a@b.de","refreshToken":"","broken":false})",
       R"({"connected":false,"email":"","broken":false})", false},
      // A broken link still shows, and can still be revoked.
      {R"({"provider":"google","email":"a@b.de","refreshToken":"r","broken":true})",
       R"({"connected":true,"email":"a@b.de","broken":true})", true},
      {R"({"provider":"google","email":"a@b.de","refreshToken":"r","extra":[1,2]})",
       R"({"connected":true,"email":"a@b.de","broken":false})", true},
      {R"({"provider":"google","email":"a@b.de","email":"c@d.de","refreshToken":"r"})",
       R"({"connected":false,"email":"","broken":false})", false},
      // Without a provider the card shows it; the event fetch ignores it.
      {R"({"email":"a@b.de","refreshToken":"r"})",
       R"({"connected":true,"email":"a@b.de","broken":false})", true},
      {R"(["google","a@b.de","r",true])", R"({"connected":true,"email":"a@b.de","broken":true})",
       true},
      {R"({"provider":"google","email":"a@b.de","refreshToken":"r","broken":"no"})",
       R"({"connected":false,"email":"","broken":false})", false},
      {R"({"provider":"google","email":"a@b.de","refreshToken":"r"} x)",
       R"({"connected":false,"email":"","broken":false})", false},
  };
  for (const auto& c : cases) {
    // The same Core serves every row, so each read has to take the file as it is now.
    testing::write_file(record_path(), c.text);
    EXPECT_EQ(write_calendar_view(calendar_view(*core_)), c.view) << c.text;
    EXPECT_EQ(load_calendar_link(*core_).has_value(), c.loads) << c.text;
    EXPECT_EQ(testing::read_file(record_path()), c.text) << "a read never repairs the file";
  }
}

TEST_F(CalendarLinkTest, SavedLinkIsPrettyJsonInFieldOrderAndReadsBackWithoutItsToken) {
  ASSERT_TRUE(save_calendar_link(*core_, CalendarLink{"google", "a@b.de", "secret", false}));
  EXPECT_EQ(testing::read_file(record_path()),
            "{\n  \"provider\": \"google\",\n  \"email\": \"a@b.de\",\n  \"refreshToken\": "
            "\"secret\",\n  \"broken\": false\n}");
  EXPECT_EQ(load_calendar_link(*core_)->refresh_token, "secret");
  // read_calendar_link blanks the token and load_calendar_link returns it, so code that exchanges
  // or revokes the token needs the latter.
  EXPECT_EQ(read_calendar_link(*core_)->refresh_token, "");
  EXPECT_EQ(write_calendar_view(calendar_view(*core_)).find("secret"), std::string::npos);
  remove_calendar_link(*core_);
  EXPECT_FALSE(std::filesystem::exists(record_path()));
  // With the file gone the view falls back to its default: not connected, no address, not broken.
  EXPECT_EQ(calendar_view(*core_), CalendarView{});
}

TEST_F(CalendarLinkTest, BrokenMarkLeavesALinkSavedMeanwhileAndADisconnectAlone) {
  const CalendarLink old_link{"google", "a@b.de", "old-token", false};
  ASSERT_TRUE(save_calendar_link(*core_, old_link));
  // A connect during the refused fetch stored a new token: the old copy must not come back.
  ASSERT_TRUE(save_calendar_link(*core_, CalendarLink{"google", "c@d.de", "new-token", false}));
  // The mark applies only if the stored link is still the one that was refused. Writing the old
  // copy back with its flag set would undo the new connection.
  mark_calendar_link_broken(core_->install.records, old_link);
  EXPECT_EQ(load_calendar_link(*core_), (CalendarLink{"google", "c@d.de", "new-token", false}));

  remove_calendar_link(*core_);
  // After a disconnect there is nothing to mark, and the call must not create the file again.
  mark_calendar_link_broken(core_->install.records, old_link);
  EXPECT_FALSE(std::filesystem::exists(record_path()));

  ASSERT_TRUE(save_calendar_link(*core_, old_link));
  // Here the stored link is unchanged since the copy was taken, so the mark is set.
  mark_calendar_link_broken(core_->install.records, old_link);
  EXPECT_TRUE(load_calendar_link(*core_)->broken);
}

}  // namespace
}  // namespace wendrova::meetings
