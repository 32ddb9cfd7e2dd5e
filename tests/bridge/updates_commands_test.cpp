#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "bridge_fixture.h"
#include "standin/server.h"
#include "standin/standin_updates.h"
#include "storage/data_dir.h"
#include "updates/news.h"

namespace wendrova::bridge {
namespace {

// The four commands of the update and feedback forms against a stand-in that plays the API's
// ticket desk, the update hosts and the website's news feed.
class UpdateCommandsTest : public BridgeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    api_url_ = server_.base_url();
    BridgeTest::SetUp();
    // The program makes its data folder at start; seen-version.txt is written into it.
    std::filesystem::create_directories(storage::data_dir());
    // A version file left by an earlier test would make whats_new take the news as already told.
    std::filesystem::remove(storage::data_dir() / updates::kSeenVersionFile);
  }
  standin::Server server_;
};

TEST_F(UpdateCommandsTest, TheFormsAreSentAsTicketsAndAnswerTheTicketId) {
  auto review = call("send_review", R"({"rating":4,"text":"Gut zu gebrauchen","publish":false,)"
                                    R"("name":"","role":"","city":"","email":""})");
  ASSERT_TRUE(review);
  ASSERT_TRUE(review->ok) << review->body;
  EXPECT_TRUE(review->body.starts_with("\"WT-")) << review->body;

  auto support = call("send_support", R"({"category":"wunsch","text":"Mehr Tastenkürzel",)"
                                      R"("email":"ich@example.org"})");
  ASSERT_TRUE(support);
  ASSERT_TRUE(support->ok) << support->body;
  // Each form gets a ticket of its own, so the two ids must differ.
  EXPECT_NE(support->body, review->body);

  auto tickets = server_.requests_to("/v1/support");
  ASSERT_EQ(tickets.size(), 2u);
  // The review call names no category; the command files it under "bewertung".
  EXPECT_NE(tickets[0].body.find(R"("category":"bewertung")"), std::string::npos);
  EXPECT_NE(tickets[0].body.find(R"("rating":4)"), std::string::npos);
  EXPECT_NE(tickets[1].body.find(R"("category":"wunsch")"), std::string::npos);
  EXPECT_NE(tickets[1].body.find(R"("email":"ich@example.org")"), std::string::npos);
}

TEST_F(UpdateCommandsTest, WhatsNewNamesTheNewsOfTheRunningVersionOnce) {
  {
    // The block gives the lock back before call() makes the server answer from this state.
    std::lock_guard guard(server_.state().mutex);
    server_.state().slot<standin::NewsState>().feed =
        R"({"entries":[{"title":"Schneller","platforms":{"windows":"1.3.4"}}]})";
  }
  EXPECT_EQ(call("whats_new"), ok(R"({"version":"1.3.4","title":"Schneller"})"));
  EXPECT_EQ(call("whats_new"), ok("null"));
  // The second call answers null without fetching the feed again, so the count stays at one.
  EXPECT_EQ(server_.requests_to("/neuigkeiten.json").size(), 1u);
}

TEST_F(UpdateCommandsTest, CheckUpdatesAnswersAtOnceAndAsksTheUpdateHostInTheBackground) {
  EXPECT_EQ(call("check_updates"), ok("null"));
  EXPECT_TRUE(
      testing::wait_until([&] { return !server_.requests_to("/download/windows.json").empty(); },
                          std::chrono::seconds(20)));
}

}  // namespace
}  // namespace wendrova::bridge
