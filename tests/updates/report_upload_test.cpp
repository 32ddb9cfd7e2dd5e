#include "updates/report_upload.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/headless/headless.h"
#include "standin/server.h"
#include "support/support.h"

namespace wendrova::updates {
namespace {

class ReportUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::headless::install();
    ASSERT_TRUE(server_.start());
    auto client = api::make_api_client(server_.base_url());
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    store_ = api::install_store(dir_.path());
    auto install = api::get_credentials(client_, store_);
    ASSERT_TRUE(install);
    install_ = *install;
    // Drops whatever the setup itself requested, since NothingWaitingSendsNothing expects no
    // request on any path.
    server_.clear_requests();
  }

  Report report(const std::string& type, std::optional<std::string> kind) {
    Report r = new_report(type);
    r.kind = std::move(kind);
    r.time = 1700000000;
    r.frames = {Frame{"wendrova", "0x10", {}, {}}};
    return r;
  }
  void write(const char* name, const Report& r) {
    std::string json;
    write_report_json(r, json);
    testing::write_file(dir_ / name, json);
  }
  bool exists(const char* name) { return std::filesystem::exists(dir_ / name); }
  std::vector<standin::RecordedRequest> sent() { return server_.requests_to("/v1/crash"); }
  void upload() { upload_reports(client_, store_, dir_.path()); }

  testing::TempDir dir_;
  standin::Server server_;
  api::ApiClient client_;
  api::InstallStore store_;
  api::Install install_;
};

TEST_F(ReportUpload, SendsCrashThenHangWithTheCredentialAndDeletesBoth) {
  Report crash = report("panic", std::nullopt), hang = report("AppHang", "hang");
  write(kCrashFile, crash);
  write(kHangFile, hang);
  upload();
  auto requests = sent();
  // An assertion that ends the test, because the indexing below needs both requests. Index 0 must
  // be the crash, index 1 the hang.
  ASSERT_EQ(requests.size(), 2u);
  std::string crash_json, hang_json;
  write_report_json(crash, crash_json);
  write_report_json(hang, hang_json);
  EXPECT_EQ(requests[0].body, crash_json);
  EXPECT_EQ(requests[1].body, hang_json);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + install_.install_id + "." + install_.token);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_FALSE(exists(kCrashFile));
  EXPECT_FALSE(exists(kHangFile));
}

TEST_F(ReportUpload, NothingWaitingSendsNothing) {
  upload();
  EXPECT_TRUE(server_.requests().empty());
}

// The file has its keys in another order and one key, secret, that a report does not know. The
// body sent has the writer's own order and lacks that key, so file content reaches the server only
// through the parsed record.
TEST_F(ReportUpload, TheBodyIsTheRecordWrittenAgainNotTheFilesBytes) {
  testing::write_file(dir_ / kHangFile,
                      R"({"frames":[],"time":3,"type":"AppHang","kind":"hang","device":"computer",)"
                      R"("osVersion":"unknown","appVersion":"1.3.4","process":"app",)"
                      R"("platform":"linux","secret":"x"})");
  upload();
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].body,
            R"({"platform":"linux","process":"app","appVersion":"1.3.4","osVersion":"unknown",)"
            R"("device":"computer","type":"AppHang","kind":"hang","time":3,"frames":[]})");
}

TEST_F(ReportUpload, AnyAnswerDeletesTheFileAndNoAnswerKeepsIt) {
  auto script = [](int status, bool drop) {
    standin::Script s;
    s.path = "/v1/crash";
    s.status = status;
    s.drop = drop;
    // A reused connection that dies is tried once more on a fresh one.
    s.times = drop ? 2 : 1;
    return s;
  };
  struct Case {
    const char* name;
    standin::Script script;
    bool deleted;
  } cases[] = {
      {"server error", script(500, false), true},
      {"credential refused", script(401, false), true},
      {"connection dropped", script(200, true), false},
  };
  for (const auto& c : cases) {
    // Written anew each round, because an answered upload deletes the file and the next round
    // would have nothing to send.
    write(kCrashFile, report("panic", std::nullopt));
    server_.script(c.script);
    upload();
    EXPECT_EQ(!exists(kCrashFile), c.deleted) << c.name;
  }
}

TEST_F(ReportUpload, WithoutAnInstallationOrForAnotherServerTheFilesWait) {
  write(kCrashFile, report("panic", std::nullopt));
  write(kHangFile, report("AppHang", "hang"));
  auto other = install_;
  // The added slash is enough to make this another server: the stored address has to match the
  // client's exactly before its credential is used.
  other.server = server_.base_url() + "/";
  ASSERT_TRUE(api::save_install(store_, other));
  upload();
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(exists(kCrashFile) && exists(kHangFile));

  // Now the store holds no installation at all, which must also leave both files for a later
  // upload.
  storage::remove_protected_record(store_.records, store_.name);
  upload();
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(exists(kCrashFile) && exists(kHangFile));
}

TEST_F(ReportUpload, AnUnreadableCrashReportIsDroppedAndTheHangReportStillSent) {
  // JSON cut off after its first key. No later run could parse it either, so it is deleted, and
  // the hang report after it must still get its turn.
  testing::write_file(dir_ / kCrashFile, "{\"platform\":");
  write(kHangFile, report("AppHang", "hang"));
  upload();
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_NE(sent()[0].body.find("\"AppHang\""), std::string::npos);
  EXPECT_FALSE(exists(kCrashFile));
}

}  // namespace
}  // namespace wendrova::updates
