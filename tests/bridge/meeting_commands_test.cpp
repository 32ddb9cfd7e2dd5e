#include <gtest/gtest.h>

#include <string>

#include "app/core.h"
#include "audio/recordings.h"
#include "bridge_fixture.h"
#include "meetings/speakers.h"
#include "standin/server.h"

namespace wendrova::bridge {
namespace {

constexpr const char* kId = "1773446400000-00001a2b";  // 14.03.2026, 00:00 UTC

class MeetingCommandsTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    ASSERT_TRUE(server_.start());
    auto client = api::make_api_client(server_.base_url());
    ASSERT_TRUE(client);
    core_->api = *client;
  }

  std::filesystem::path folder() const { return dir_.path() / "recordings" / kId; }

  audio::Meta meeting() {
    audio::Meta meta;
    meta.id = kId;
    meta.kind = audio::RecordingKind::kMeeting;
    meta.state = audio::RecordingState::kDone;
    meta.created_at = 1'773'446'400'000;
    meta.language = "de";
    meta.me = "Sprecher 2";
    meta.lines = {{"Sprecher 1", 0.0, 2.0, "Hallo"}, {"Sprecher 2", 2.0, 4.0, "Hi"}};
    audio::Summary summary;
    summary.title = "Alt";
    meta.summary = summary;
    meta.template_name = "allgemein";
    meta.attempts = 0;
    return meta;
  }

  void store(const audio::Meta& meta) {
    std::filesystem::create_directories(folder());
    ASSERT_TRUE(audio::write_meta(folder(), meta));
  }

  static std::string rename_args(const std::string& label, const std::string& name) {
    base::Json args = {{"id", kId}, {"label", label}, {"name", name}};
    return base::to_compact_json(args);
  }

  standin::Server server_;
};

TEST_F(MeetingCommandsTest, RenamingASpeakerCleansTheNameAndKnowsOnlyTranscriptLabels) {
  store(meeting());
  struct Case {
    std::string label;
    std::string name;
    Answer answer;
    std::string names_json;
  };
  const Case cases[] = {
      {"Sprecher 1", "  Anna \t Berg\n", ok("null"), R"({"Sprecher 1":"Anna Berg"})"},
      {"Sprecher 2", std::string(41, 'b'), ok("null"),
       R"({"Sprecher 1":"Anna Berg","Sprecher 2":")" + std::string(40, 'b') + R"("})"},
      {"Sprecher 1", "   ", ok("null"), R"({"Sprecher 2":")" + std::string(40, 'b') + R"("})"},
      {"Sprecher 3", "Carl", fail("Diesen Sprecher gibt es nicht."),
       R"({"Sprecher 2":")" + std::string(40, 'b') + R"("})"},
      {"sprecher 2", "Carl", fail("Diesen Sprecher gibt es nicht."),
       R"({"Sprecher 2":")" + std::string(40, 'b') + R"("})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("rename_speaker", rename_args(c.label, c.name)), c.answer) << c.label;
    EXPECT_EQ(testing::read_file(folder() / "names.json"), c.names_json) << c.label;
  }
}

TEST_F(MeetingCommandsTest, RewritingStoresTheNewProtocolAndItsTemplate) {
  store(meeting());
  EXPECT_EQ(call("rewrite_protocol", R"({"id":")" + std::string(kId) + R"(","template":"kunde"})"),
            ok("null"));
  const auto sent = server_.requests_to("/v1/meeting/summary");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"lang":"de","recordingId":")" + std::string(kId) +
                R"(","template":"kunde","transcript":"Sprecher 1: Hallo\n\nIch: Hi"})");
  auto meta = audio::read_meta(folder());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->summary->title, "Protokoll " + std::string(kId));
  EXPECT_EQ(meta->template_name, "kunde");
  EXPECT_EQ(meta->state, audio::RecordingState::kDone);

  // The reply's own template wins; an empty argument is sent as an empty template.
  standin::Script s;
  s.path = "/v1/meeting/summary";
  s.status = 200;
  s.body = R"({"title":"Neu","template":"teamrunde"})";
  server_.script(s);
  EXPECT_EQ(call("rewrite_protocol", R"({"id":")" + std::string(kId) + R"(","template":""})"),
            ok("null"));
  EXPECT_NE(server_.requests_to("/v1/meeting/summary").back().body.find(R"("template":"")"),
            std::string::npos);
  EXPECT_EQ(audio::read_meta(folder())->template_name, "teamrunde");
}

TEST_F(MeetingCommandsTest, RewritingFailsWithoutTranscriptWhileBusyAndOnServerFailures) {
  const std::string args = R"({"id":")" + std::string(kId) + R"(","template":"kunde"})";
  auto pending = meeting();
  pending.state = audio::RecordingState::kPending;
  store(pending);
  EXPECT_EQ(call("rewrite_protocol", args),
            fail("Für dieses Meeting gibt es noch kein Transkript."));

  const auto done = meeting();
  store(done);
  const std::string before = testing::read_file(folder() / "meta.json");
  ASSERT_TRUE(app::claim_busy_id(*core_, kId));
  EXPECT_EQ(call("rewrite_protocol", args), fail("Wird gerade verarbeitet. Gleich nochmal."));
  app::release_busy_id(*core_, kId);

  struct Case {
    int status;
    std::string body;
    Answer answer;
  };
  const Case cases[] = {
      {404, "", fail("Das kann der Server noch nicht.")},
      {500, R"({"message":"Kaputt."})", fail("Kaputt.")},
      {200, R"({"title":1})", fail("Keine Verbindung zum Wendrova-Server.")},
  };
  for (const auto& c : cases) {
    standin::Script s;
    s.path = "/v1/meeting/summary";
    s.status = c.status;
    s.body = c.body;
    server_.script(s);
    EXPECT_EQ(call("rewrite_protocol", args), c.answer) << c.status;
    EXPECT_EQ(testing::read_file(folder() / "meta.json"), before);
  }
  // Every failure gave the id back.
  EXPECT_TRUE(app::claim_busy_id(*core_, kId));
}

TEST_F(MeetingCommandsTest, ExportingSavesTheMarkdownUnderTheMeetingsDate) {
  auto meta = meeting();
  meta.summary->title = "Sprecher 1 und Sprecher 2";
  store(meta);
  ASSERT_TRUE(meetings::write_speaker_names(folder(), {{"Sprecher 1", "Anna"}}));
  EXPECT_EQ(call("export_meeting", R"({"id":")" + std::string(kId) + R"("})"),
            ok(R"("Wendrova Meeting 14.03.2026.md")"));
  const auto file = downloads_.path() / "Wendrova Meeting 14.03.2026.md";
  EXPECT_EQ(testing::read_file(file),
            "# Anna und Ich\n\n14.03.2026\n\n## Transkript\n\n\n**Anna** (0:00)  \nHallo"
            "\n\n**Ich** (0:02)  \nHi\n");
  EXPECT_EQ(hl_->urls_.revealed(), (std::vector<std::string>{file.string()}));

  // Any recording with a readable meta.json can be exported.
  auto dictation = meta;
  dictation.id = "1773446400000-00002a2b";
  dictation.kind = audio::RecordingKind::kDictation;
  std::filesystem::create_directories(dir_.path() / "recordings" / dictation.id);
  ASSERT_TRUE(audio::write_meta(dir_.path() / "recordings" / dictation.id, dictation));
  EXPECT_EQ(call("export_meeting", R"({"id":")" + dictation.id + R"("})"),
            ok(R"("Wendrova Meeting 14.03.2026 (2).md")"));
  hl_->system_.set_env("XDG_DOWNLOAD_DIR", (dir_.path() / "nirgends").string());
  EXPECT_EQ(call("export_meeting", R"({"id":")" + std::string(kId) + R"("})"),
            fail("Downloads-Ordner fehlt."));
}

}  // namespace
}  // namespace wendrova::bridge
