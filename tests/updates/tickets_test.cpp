#include "updates/tickets.h"

#include <gtest/gtest.h>

#include "platform/headless/headless.h"
#include "standin/server.h"
#include "support/support.h"

namespace wendrova::updates {
namespace {

// The fixed text for a reply that gives neither a usable ticket nor a message to pass on.
const std::string kFailure =
    "Senden hat nicht geklappt. Bitte später nochmal oder schreib an hilfe@wendrova.de.";

class Tickets : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::headless::install();
    ASSERT_TRUE(server_.start());
    auto client = api::make_api_client(server_.base_url());
    ASSERT_TRUE(client);
    client_ = *client;
  }
  void answer(int status, std::string body, std::string content_type = "application/json") {
    standin::Script s;
    s.path = "/v1/support";
    s.status = status;
    s.body = std::move(body);
    s.content_type = std::move(content_type);
    server_.script(std::move(s));
  }
  // Passes every check as it stands and is unpublished, so a test changes only the field it is
  // about.
  ReviewForm review(std::string text = "Sehr gut") {
    ReviewForm form;
    form.rating = 5;
    form.text = std::move(text);
    return form;
  }
  standin::Server server_;
  api::ApiClient client_;
};

// Text and address lose their outer blanks, and the keys come in alphabetical order.
TEST_F(Tickets, SupportSendsTheSortedBodyWithoutCredential) {
  auto sent = send_support(client_, "fehler", "  Das Mikro geht nicht.  ", " ich@example.org ");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(sent->starts_with("WT-"));
  auto requests = server_.requests_to("/v1/support");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(
      requests[0].body,
      R"({"app":"desktop","category":"fehler","email":"ich@example.org","platform":"Windows",)"
      R"("text":"Das Mikro geht nicht.","version":"1.3.4"})");
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Sending a ticket must not register an installation along the way either.
  EXPECT_TRUE(server_.requests_to("/v1/install").empty());
}

TEST_F(Tickets, AReviewCarriesItsPublicFieldsOnlyWhenPublished) {
  auto form = review();
  // Far over the 40 letters a published name may have, yet the form passes: unpublished, the name
  // is neither checked nor sent. The blank address trims to nothing and its key is left out.
  form.name = std::string(100, 'n');
  form.email = "   ";
  ASSERT_TRUE(send_review(client_, form));
  form.publish = true;
  form.name = " Eva ";
  // Unlike the blank address, an empty role stays in a published body as an empty string.
  form.role = "";
  form.city = " Bern ";
  ASSERT_TRUE(send_review(client_, form));
  auto requests = server_.requests_to("/v1/support");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            R"({"app":"desktop","category":"bewertung","platform":"Windows","publish":false,)"
            R"("rating":5,"text":"Sehr gut","version":"1.3.4"})");
  EXPECT_EQ(requests[1].body,
            R"({"app":"desktop","category":"bewertung","city":"Bern","name":"Eva",)"
            R"("platform":"Windows","publish":true,"rating":5,"role":"","text":"Sehr gut",)"
            R"("version":"1.3.4"})");
}

TEST_F(Tickets, TheFormsAreCheckedInOrderBeforeAnythingIsSent) {
  // Applies one edit to a fresh valid form and folds success and error into one string, so a
  // single column can hold either outcome.
  auto with = [&](auto edit) {
    auto form = review();
    edit(form);
    auto sent = send_review(client_, form);
    return sent ? std::string("sent") : sent.error();
  };
  const std::string too_long = "Bitte fasse dich etwas kürzer, höchstens 4000 Zeichen.";
  const std::string name = "Für die Website brauchen wir deinen Vornamen, höchstens 40 Zeichen.";
  struct Case {
    const char* why;
    std::function<void(ReviewForm&)> edit;
    std::string result;
  };
  // Six stars with an empty text get the message about stars, so the rating is checked before the
  // text. Length counts after trimming: 4000 letters between two blanks pass although the string
  // has 4002.
  const Case cases[] = {
      {"no stars", [](ReviewForm& f) { f.rating = 0; }, "Bitte wähle 1 bis 5 Sterne."},
      {"six stars, any text", [](ReviewForm& f) { f.rating = 6, f.text = ""; },
       "Bitte wähle 1 bis 5 Sterne."},
      {"two letters in blanks", [](ReviewForm& f) { f.text = "  ab  "; },
       "Bitte schreib ein paar Worte."},
      {"three single letters", [](ReviewForm& f) { f.text = "a b c"; }, "sent"},
      {"4000 characters in blanks",
       [](ReviewForm& f) { f.text = " " + std::string(4000, 'x') + " "; }, "sent"},
      {"4001 characters", [](ReviewForm& f) { f.text = std::string(4001, 'x'); }, too_long},
      {"4000 umlauts",
       [](ReviewForm& f) {
         // Each umlaut takes two bytes in UTF-8, so this text has 8000 bytes but 4000 characters.
         // A limit counted in bytes would refuse it.
         f.text.clear();
         for (int i = 0; i < 4000; ++i) f.text += "ä";
       },
       "sent"},
      {"published without a name", [](ReviewForm& f) { f.publish = true; }, name},
      {"published with 41 letters",
       [](ReviewForm& f) { f.publish = true, f.name = std::string(41, 'n'); }, name},
      {"a 61-letter role",
       [](ReviewForm& f) { f.publish = true, f.name = "Eva", f.role = std::string(61, 'r'); },
       "Beruf und Ort bitte kurz halten."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(with(c.edit), c.result);
  }
  // The topic has to match exactly: a capital letter or a leading blank is refused, not corrected
  // as the blanks around the text are.
  for (const char* topic : {"Fehler", "", " fehler"}) {
    SCOPED_TRACE(topic);
    EXPECT_EQ(send_support(client_, topic, "Geht nicht", "").error(),
              "Bitte wähle, worum es geht.");
  }
  EXPECT_EQ(send_support(client_, "wunsch", " x ", "").error(),
            "Bitte schreib kurz, worum es geht.");
  EXPECT_EQ(server_.requests_to("/v1/support").size(), 3u);  // the three that passed
}

TEST_F(Tickets, TheReplyBecomesTheTicketIdTheServersMessageOrTheFixedText) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string result;
  };
  // A ticket must be a string that is not blank, and it is returned untrimmed, as "T-17 " shows.
  // The server's message is passed on for 400 and 429, but not for 500 or for a 200 without a
  // ticket.
  const Case cases[] = {
      {200, R"({"ticket":"T-17 "})", true, "T-17 "},
      {200, R"({"ticket":"  "})", false, kFailure},
      {200, R"({"ticket":null,"message":"Danke"})", false, kFailure},
      {429, R"({"message":"Zu viele Nachrichten."})", false, "Zu viele Nachrichten."},
      {400, R"({"message":"Text fehlt."})", false, "Text fehlt."},
      {400, R"({"error":"bad"})", false, kFailure},
      {500, R"({"message":"Kaputt."})", false, kFailure},
      {200, "<html>Wartung</html>", false, kFailure},
      {200, R"({"ticket":7})", false, kFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer(c.status, c.body);
    auto sent = send_support(client_, "sonstiges", "Eine Frage", "");
    // Has to end the test on a mismatch, as the next line reads the value or the error by c.ok,
    // and reading the one that is not there is undefined.
    ASSERT_EQ(sent.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *sent : sent.error(), c.result);
  }
}

}  // namespace
}  // namespace wendrova::updates
