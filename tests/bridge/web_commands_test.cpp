/*
 * Checks the commands that leave the program for the browser or the clipboard. Each goes through
 * call(), and the headless platform records what was opened or copied, or fails on request, so
 * that addresses, order and error texts can be compared. The addresses come from three sources:
 * the website setting, the API setting and the review offer in the core's state.
 */
#include <gtest/gtest.h>

#include "account/summary.h"
#include "bridge_fixture.h"
#include "core/core.h"
#include "shell/openers.h"

namespace wendrova::bridge {
namespace {

class WebCommandsTest : public BridgeTest {};

// The website's pages hang below the same address the news feed is read from: the built-in
// one, or WENDROVA_WEBSITE (without its trailing "/").
TEST_F(WebCommandsTest, EachPageOpensItsAddress) {
  // The account page hangs below the API address and not the website, so it stays the same in both
  // rounds. The trailing "/" must go, or the address would read "8443//konto".
  hl_->system_.set_env("PARLENDO_API", "http://localhost:8443/");
  {
    auto state = core_->state.lock();
    state->account_summary =
        core::AccountSummary{storage::ReviewOffer{"https://bewertung.example/wendrova"}};
  }
  // Both slashes at the end of the second address are dropped, so "/seite//" leads to
  // "/seite/hilfe/".
  for (const auto& [website, site] : std::vector<std::pair<std::string, std::string>>{
           {"", "https://wendrova.de"},
           {"http://127.0.0.1:9/seite//", "http://127.0.0.1:9/seite"}}) {
    SCOPED_TRACE(website);
    hl_->system_.set_env("WENDROVA_WEBSITE", website);
    // The list of opened addresses grows over both rounds, so each round compares just what was
    // added after this mark: from 0 in the first, from 6 in the second.
    const auto before = static_cast<std::ptrdiff_t>(hl_->urls_.opened().size());
    for (const auto& [command, args] :
         std::vector<std::pair<std::string, std::string>>{{"open_help", "{}"},
                                                          {"open_konto", "{}"},
                                                          {"open_neuigkeiten", "{}"},
                                                          {"open_review_page", "{}"},
                                                          {"open_legal", R"({"page":"widerruf"})"},
                                                          {"team_archive_open_web", "{}"}}) {
      EXPECT_EQ(call(command, args), ok("null")) << command;
    }
    const auto opened = hl_->urls_.opened();
    EXPECT_EQ(std::vector<std::string>(opened.begin() + before, opened.end()),
              (std::vector<std::string>{
                  site + "/hilfe/", "http://localhost:8443/konto", site + "/neuigkeiten/",
                  "https://bewertung.example/wendrova", site + "/widerruf/", site + "/app/"}));
  }
}

TEST_F(WebCommandsTest, AFailingOpenerIsReportedInEachCommandsWords) {
  // The failure is armed anew for each command. open_help replaces the opener's message with its
  // own, while team_archive_open_web passes it on.
  hl_->urls_.fail_next("kein Browser");
  EXPECT_EQ(call("open_help"), fail("Browser ließ sich nicht öffnen."));
  hl_->urls_.fail_next("kein Browser");
  EXPECT_EQ(call("team_archive_open_web"), fail("kein Browser"));
  {
    auto state = core_->state.lock();
    // The offer is there but has no address, so the command must fail with its own words.
    state->account_summary = core::AccountSummary{storage::ReviewOffer{std::nullopt}};
  }
  EXPECT_EQ(call("open_review_page"), fail("Die Seite für Bewertungen ist gerade nicht bekannt."));
  EXPECT_TRUE(hl_->urls_.opened().empty());
}

TEST_F(WebCommandsTest, TheBrowserGetsOnlyWebAddressesThatAreNoOptions) {
  // A leading "-" could be read as an option by a program that is handed the address, and
  // "HTTPS//x" lacks the colon that makes a scheme.
  for (const std::string url :
       {"-https://x", "file:///etc/passwd", "javascript:alert(1)", "ftp://x", "", "HTTPS//x"}) {
    EXPECT_FALSE(shell::open_in_browser(url)) << url;
  }
  EXPECT_TRUE(hl_->urls_.opened().empty());
  EXPECT_TRUE(shell::open_in_browser("http://localhost:1/x"));
}

TEST_F(WebCommandsTest, ASecretIsCopiedApartAndAFailingClipboardIsSaidOnce) {
  EXPECT_EQ(call("copy_text", R"({"text":"ABCD-EFGH","secret":true})"), ok("null"));
  EXPECT_EQ(call("copy_text", R"({"text":""})"), ok("null"));
  auto log = hl_->clipboard_.log();
  ASSERT_EQ(log.size(), 2u);
  // The secret flag selects a separate clipboard action; the text itself is passed on unchanged.
  EXPECT_EQ(log[0].action, "set-secret");
  EXPECT_EQ(log[0].text, "ABCD-EFGH");
  EXPECT_EQ(log[1].action, "set");
  EXPECT_EQ(hl_->clipboard_.content(), "");
  hl_->clipboard_.fail_writes(true);
  EXPECT_EQ(call("copy_text", R"({"text":"x"})"), fail("Zwischenablage nicht erreichbar."));
}

}  // namespace
}  // namespace wendrova::bridge
