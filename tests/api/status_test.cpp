#include <gtest/gtest.h>

#include <string>

#include "api/client.h"
#include "api_test_support.h"
#include "platform/headless/headless.h"
#include "standin/server.h"
#include "support/support.h"

namespace wendrova::api {
namespace {

// Two fallbacks that must not be mixed up: kDown stands in when a failing status brings no usable
// message, kNoConnection when a success status brings a body that cannot be read.
const std::string kDown(kServiceDownText);
const std::string kNoConnection(kNoConnectionText);

struct StatusCase {
  int status;
  std::string body;
  ApiErrorClass kind;
  // Can differ from the error's raw text: a 404 has empty raw text but is shown as
  // kNotSupportedText.
  std::string shown;  // api_error_text
};

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::headless::install();
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(other_.start());
    store_ = plain_install_store(dir_.path());
    client_ = make_api_client(server_.base_url()).value();
  }

  void answer_next(int status, std::string body) {
    standin::Script s;
    s.path = "/v1/account";
    s.status = status;
    s.body = std::move(body);
    // A client that followed the redirect would leave a request on other_, which the test can then
    // see.
    if (status >= 300 && status < 400)
      s.headers = {{"Location", other_.base_url() + "/v1/account"}};
    server_.script(std::move(s));
  }

  // Declared first and so destroyed last: the folder outlives the servers, store and client.
  testing::TempDir dir_;
  standin::Server server_;
  standin::Server other_;  // where a redirect points
  InstallStore store_;
  ApiClient client_;
};

TEST_F(StatusTest, FailingRepliesGiveTheirClassAndText) {
  // A message must be a string to be shown: null, a number, a repeated key or a body that is no
  // object falls back to kDown. An empty string does count as a message, so the 422 row shows
  // nothing at all.
  const StatusCase cases[] = {
      {404, R"({"message":"Gibt es nicht."})", ApiErrorClass::NotSupported,
       std::string(kNotSupportedText)},
      {408, R"({"message":"Zu langsam."})", ApiErrorClass::Retry, "Zu langsam."},
      {429, R"({"error":"slow_down"})", ApiErrorClass::Retry, kDown},
      {500, R"({"message":"Kaputt.","error":"x"})", ApiErrorClass::Retry, "Kaputt."},
      {503, "<!doctype html><html><body>Bad Gateway</body></html>", ApiErrorClass::Retry, kDown},
      {400, R"({"message":null})", ApiErrorClass::Refused, kDown},
      {403, R"({"message":"Gesperrt."})", ApiErrorClass::Refused, "Gesperrt."},
      {409, "", ApiErrorClass::Refused, kDown},
      {422, R"({"message":""})", ApiErrorClass::Refused, ""},
      {410, R"("nur ein Text")", ApiErrorClass::Refused, kDown},
      {400, R"({"message":7})", ApiErrorClass::Refused, kDown},
      {400, R"({"message":"a","message":"b"})", ApiErrorClass::Refused, kDown},
      // No redirects: the credential never goes to another host.
      {302, R"({"message":"Umgezogen."})", ApiErrorClass::Retry, "Umgezogen."},
      {307, "", ApiErrorClass::Retry, kDown},
      // Success without a JSON body is unreadable for a JSON call.
      {200, "", ApiErrorClass::Retry, kNoConnection},
      {204, "", ApiErrorClass::Retry, kNoConnection},
      {200, "<html></html>", ApiErrorClass::Retry, kNoConnection},
  };
  for (const auto& c : cases) {
    answer_next(c.status, c.body);
    auto result = api_request(client_, store_, ApiRequest{HttpMethod::Get, "/v1/account", {}});
    ASSERT_FALSE(result) << c.status << " " << c.body;
    EXPECT_EQ(result.error().kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(api_error_text(result.error()), c.shown) << c.status << " " << c.body;
  }
  // Checked after the loop, so it covers both the 302 and the 307 row.
  EXPECT_TRUE(other_.requests().empty());
}

// Within 400 to 499, the codes 404, 408 and 429 leave the Refused default. Values outside that
// range give Retry, even 200, because a caller may classify a success whose body was unreadable.
TEST(ClassifyStatus, CoversTheWholeRange) {
  const std::pair<int, ApiErrorClass> cases[] = {
      {400, ApiErrorClass::Refused},      {401, ApiErrorClass::Refused},
      {404, ApiErrorClass::NotSupported}, {408, ApiErrorClass::Retry},
      {429, ApiErrorClass::Retry},        {499, ApiErrorClass::Refused},
      {399, ApiErrorClass::Retry},        {500, ApiErrorClass::Retry},
      {599, ApiErrorClass::Retry},        {200, ApiErrorClass::Retry},
  };
  for (const auto& [status, kind] : cases) {
    ApiError e = classify_status(status, "t");
    EXPECT_EQ(e.kind, kind) << status;
    EXPECT_EQ(e.text, kind == ApiErrorClass::NotSupported ? "" : "t") << status;
  }
}

// The body is not parsed on this path, so an empty 204 and "kein JSON" succeed here although the
// JSON call fails on such replies. A failing status still gets its class and message.
TEST_F(StatusTest, CallsWithoutAReplyTakeAnyTwoHundredAsSuccess) {
  for (int status : {200, 201, 204}) {
    answer_next(status, "");
    EXPECT_TRUE(
        api_request_without_reply(client_, store_, ApiRequest{HttpMethod::Post, "/v1/account", {}}))
        << status;
  }
  answer_next(200, "kein JSON");
  EXPECT_TRUE(
      api_request_without_reply(client_, store_, ApiRequest{HttpMethod::Post, "/v1/account", {}}));
  answer_next(500, R"({"message":"Kaputt."})");
  auto failed =
      api_request_without_reply(client_, store_, ApiRequest{HttpMethod::Post, "/v1/account", {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (ApiError{ApiErrorClass::Retry, "Kaputt."}));
}

// Unknown keys are skipped and null reads as absent. A wrong type, a repeated key or a top-level
// array makes the whole parse fail, not just the one field.
TEST(ApiErrorBody, ReadsMessageAndErrorAndRefusesOtherShapes) {
  auto both = parse_api_error_body(R"({"message":"m","error":"e","extra":{}})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->message, "m");
  EXPECT_EQ(both->error, "e");
  auto none = parse_api_error_body(R"({"message":null})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message, std::nullopt);
  EXPECT_FALSE(parse_api_error_body(R"({"error":1})"));
  EXPECT_FALSE(parse_api_error_body("[]"));
  EXPECT_FALSE(parse_api_error_body(R"({"error":"a","error":"b"})"));
}

}  // namespace
}  // namespace wendrova::api
