// Commands that open a page of the maker's website or of the API server in the browser.
#include <array>
#include <string_view>

#include "api/client.h"
#include "bridge/args.h"
#include "bridge/commands.h"
#include "core/core.h"
#include "shell/openers.h"
#include "updates/news.h"

namespace wendrova::bridge::commands {
namespace {

constexpr const char* kKontoUnreachableText = "Die Kontoseite ist gerade nicht erreichbar.";
constexpr const char* kReviewPageUnknownText =
    "Die Seite für Bewertungen ist gerade nicht bekannt.";
constexpr const char* kNoSuchPageText = "Diese Seite gibt es nicht.";
// The allowed values of open_legal's page argument. Each is also the path segment on the website,
// so an entry must match the address of its page exactly.
constexpr std::array<std::string_view, 4> kLegalPages = {"nutzungsbedingungen", "avv", "widerruf",
                                                         "business"};

// Answers the call itself on both paths, so a command uses it as its last step and sends no reply
// of its own.
void open_or_fail(const shell::Invoke& call, const std::string& url) {
  if (!shell::open_in_browser(url)) return call.reply.fail(shell::kBrowserFailedText);
  call.reply.ok(nullptr);
}

}  // namespace

void open_help(shell::AppHandle&, const shell::Invoke& call) {
  open_or_fail(call, updates::website_address() + "/hilfe/");
}

void open_konto(shell::AppHandle&, const shell::Invoke& call) {
  const std::string url = api::api_base() + "/konto";
  // Only the encrypted server, or one on this computer.
  if (!url.starts_with("https://") && !url.starts_with("http://localhost"))
    return call.reply.fail(kKontoUnreachableText);
  open_or_fail(call, url);
}

void open_neuigkeiten(shell::AppHandle&, const shell::Invoke& call) {
  open_or_fail(call, updates::website_address() + "/neuigkeiten/");
}

void open_review_page(shell::AppHandle& app, const shell::Invoke& call) {
  // Copied out under the lock and used after it, so the state isn't held while the browser is
  // started. It stays empty when there is no account summary or the summary has no review offer.
  std::optional<std::string> url;
  {
    auto state = app.state<core::Core>().state.lock();
    if (state->account_summary && state->account_summary->review_offer)
      url = state->account_summary->review_offer->url;
  }
  if (!url) return call.reply.fail(kReviewPageUnknownText);
  open_or_fail(call, *url);
}

void open_legal(shell::AppHandle&, const shell::Invoke& call) {
  auto page = text_arg(call, "page");
  if (!page) return call.reply.fail(page.error());
  bool known = false;
  // The argument becomes part of the address below, so it must equal a listed name first. For
  // example, avv opens /avv/ on the website, while AVV is refused.
  for (auto name : kLegalPages) known = known || *page == name;
  if (!known) return call.reply.fail(kNoSuchPageText);
  open_or_fail(call, updates::website_address() + "/" + *page + "/");
}

void team_archive_open_web(shell::AppHandle&, const shell::Invoke& call) {
  // Doesn't go through open_or_fail: the page gets the opener's own error text instead of
  // kBrowserFailedText.
  auto opened = shell::open_in_browser(updates::website_address() + "/app/");
  if (!opened) return call.reply.fail(opened.error());
  call.reply.ok(nullptr);
}

}  // namespace wendrova::bridge::commands
