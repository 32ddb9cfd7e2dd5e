// The console tool against the stand-in: a data folder with the tool's two records, a run of
// one subcommand with its streams, and signing a folder's tool into a team.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "api/api_test_support.h"
#include "archive/cli.h"
#include "platform/headless/headless.h"
#include "standin/server.h"
#include "support/support.h"

namespace wendrova::archive {
namespace {

using base::Json;

// One data folder with the tool's two records.
struct Folder {
  testing::TempDir dir;
  api::InstallStore credentials = [this] {
    auto s = api::plain_install_store(dir.path());
    s.name = std::string(api::kInstallCliRecord);
    return s;
  }();
  storage::ArchiveStore store{{dir.path(), false}, std::string(storage::kArchiveCliRecord)};
};

struct ToolRun {
  CliResult result;
  std::string out, err;
  int code = -1;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hl_ = &platform::headless::install();
    ASSERT_TRUE(server_.start());
    client_ = api::make_api_client(server_.base_url()).value();
  }

  ToolRun run(Folder& f, std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    ToolContext ctx{std::move(args), client_, f.credentials, f.store, f.dir.path(), &in, &err};
    ToolRun r;
    r.result = archive_cli(ctx);
    r.code = print_cli_result(r.result, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  std::string last_mail_code() {
    std::lock_guard guard(server_.state().mutex);
    return server_.state().mails.back().code;
  }

  // Signs the folder's tool in through `anmelden` and puts the account into team-1.
  void sign_in(Folder& f, const std::string& email) {
    auto login =
        api::api_request(client_, f.credentials,
                         {api::HttpMethod::Post, "/v1/account/login", Json{{"email", email}}});
    ASSERT_TRUE(login);
    ASSERT_TRUE(
        api::api_request(client_, f.credentials,
                         {api::HttpMethod::Post, "/v1/account/verify",
                          Json{{"requestId", (*login)["requestId"]}, {"code", last_mail_code()}}}));
    api::HttpRequest r{
        api::HttpMethod::Post,
        server_.base_url() + "/_standin/team",
        {},
        base::to_compact_json(Json{{"email", email}, {"teamId", "team-1"}, {"name", "Praxis"}}),
        "application/json",
        {}};
    auto reply = client_.http->send(r);
    ASSERT_TRUE(reply && reply->status == 200);
  }

  void answer(const std::string& path, int status, std::string body) {
    standin::Script s;
    s.path = path;
    s.status = status;
    s.body = std::move(body);
    server_.script(std::move(s));
  }

  platform::headless::HeadlessBackend* hl_ = nullptr;
  standin::Server server_;
  api::ApiClient client_;
};

}  // namespace
}  // namespace wendrova::archive
