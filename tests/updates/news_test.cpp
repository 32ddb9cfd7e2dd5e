#include "updates/news.h"

#include <gtest/gtest.h>

#include "platform/headless/headless.h"
#include "shell/app.h"
#include "standin/server.h"
#include "standin/standin_updates.h"
#include "storage/data_dir.h"
#include "support/support.h"
#include "update_fixture.h"

namespace wendrova::updates {
namespace {

// An exact version match beats feed order, so "neu" wins over the earlier "alt". Only when there
// is none does the first visible entry for a platform key or "alle" count, whatever its version.
// The status is compared with its case: "Released" stays hidden, while null or no status is shown.
TEST(NewsFeed, TheEntryForThisVersionWinsThenTheFirstForThisPlatformOrAll) {
  const std::vector<std::string> keys{"windows"};
  struct Case {
    const char* why;
    const char* feed;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"a later entry for exactly this version",
       R"({"entries":[{"title":"alt","platforms":{"windows":"1.3.3"}},
                      {"title":"neu","platforms":{"windows":"1.3.4"}}]})",
       "neu"},
      {"no entry for the version, one for all",
       R"({"entries":[{"title":"mac","platforms":{"mac":"1.3.4"}},
                      {"title":"alle","platforms":{"alle":"0.1"}}]})",
       "alle"},
      {"a hidden status and a null one",
       R"({"entries":[{"title":"geplant","status":"planned","platforms":{"windows":"1.3.4"}},
                      {"title":"Released","status":"Released","platforms":{"windows":"1.3.4"}},
                      {"title":"offen","status":null,"platforms":{"windows":"1.3.0"}}]})",
       "offen"},
      {"a version with a blank only in the second pass",
       R"({"entries":[{"title":"blank","status":"released","platforms":{"windows":"1.3.4 "}}]})",
       "blank"},
      {"empty platforms never match", R"({"entries":[{"title":"leer","platforms":{}}]})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto feed = read_feed(c.feed);
    ASSERT_TRUE(feed);
    auto chosen = choose_entry(*feed, keys, "1.3.4");
    EXPECT_EQ(chosen ? std::optional(chosen->title) : std::nullopt, c.title);
  }
  // One bad entry makes the whole feed unreadable: a missing title, a doubled key, a version that
  // is not a string or null platforms. Text after the JSON value does so too.
  for (const char* broken :
       {R"({"entries":[{"platforms":{}}]})", R"({"entrys":[]})",
        R"({"entries":[{"title":"a","title":"b"}]})",
        R"({"entries":[{"title":"a","platforms":{"windows":1}}]})",
        R"({"entries":[{"title":"a","platforms":null}]})", R"({"entries":[]} x)", "kein JSON"}) {
    SCOPED_TRACE(broken);
    EXPECT_FALSE(read_feed(broken));
  }
}

class WhatsNewTest : public UpdateAppTest {
 protected:
  void SetUp() override {
    UpdateAppTest::SetUp();
    // A skip in the base class ends only its own SetUp, so this one has to stop by itself.
    if (IsSkipped()) return;
    hl_->system_.set_env("WENDROVA_WEBSITE", second_.base_url());
    // Without the file no version counts as seen, so the first whats_new call asks the server.
    std::filesystem::remove(seen());
  }
  std::filesystem::path seen() const { return data_ / kSeenVersionFile; }
  void feed(std::string text) {
    std::lock_guard guard(second_.state().mutex);
    second_.state().slot<standin::NewsState>().feed = std::move(text);
  }
  // A scripted answer serves one request; after it the server returns to the feed set with feed().
  void answer(int status) {
    standin::Script s;
    s.path = "/neuigkeiten.json";
    s.status = status;
    s.body = "{}";
    second_.script(s);
  }
  std::size_t fetched() const { return second_.requests_to("/neuigkeiten.json").size(); }
};

TEST_F(WhatsNewTest, TellsOncePerVersionAndRecordsItOnlyAfterAnAnswer) {
  feed(R"({"entries":[{"title":"Schneller","platforms":{"windows":"1.3.4"}}]})");
  answer(500);
  EXPECT_EQ(whats_new(handle_), nullptr);
  // An HTTP error must not mark the version as seen, or its news would never be shown.
  EXPECT_FALSE(std::filesystem::exists(seen()));
  answer(404);
  EXPECT_EQ(whats_new(handle_), nullptr);
  EXPECT_FALSE(std::filesystem::exists(seen()));

  EXPECT_EQ(whats_new(handle_), (base::Json{{"version", "1.3.4"}, {"title", "Schneller"}}));
  EXPECT_EQ(testing::read_file(seen()), "1.3.4");
  EXPECT_EQ(whats_new(handle_), nullptr);
  // Three requests for four calls: the 500, the 404 and the feed. The last call finds 1.3.4 in the
  // seen file and asks nothing.
  EXPECT_EQ(fetched(), 3u);
  auto request = second_.requests_to("/neuigkeiten.json").back();
  EXPECT_FALSE(request.header("User-Agent"));
  EXPECT_FALSE(request.header("Authorization"));
}

TEST_F(WhatsNewTest, AnUnreadableFeedCountsAsSeenAndAnOlderSeenVersionAsks) {
  testing::write_file(seen(), "1.3.3\n");
  feed(R"({"entries":[{"platforms":{"windows":"1.3.4"}}]})");
  // The entry has no title, so the feed cannot be read. The version is recorded all the same,
  // which keeps a broken feed from being fetched again at each start.
  EXPECT_EQ(whats_new(handle_), nullptr);
  EXPECT_EQ(testing::read_file(seen()), "1.3.4");
  // White space around the recorded version is ignored, so the request count stays at 1.
  testing::write_file(seen(), "  1.3.4\r\n");
  EXPECT_EQ(whats_new(handle_), nullptr);
  EXPECT_EQ(fetched(), 1u);
}

}  // namespace
}  // namespace wendrova::updates
