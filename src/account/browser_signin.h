// Sign-in with a Google or Microsoft account: the maker's server names the provider's page,
// the browser shows it, and the provider sends the browser back to a small listener on
// 127.0.0.1 with a one-time grant. The listener is the only server the program runs.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "account/account.h"
#include "base/clock.h"
#include "base/json.h"
#include "shell/app.h"

namespace wendrova::account {

enum class SignInProvider { Google, Microsoft };

// "google" / "microsoft": the word in the server's paths.
std::string_view provider_word(SignInProvider provider);
// "Google" / "Microsoft".
std::string_view provider_display_name(SignInProvider provider);
// "/parlendo-google" / "/parlendo-microsoft" on the listener.
std::string_view redirect_path(SignInProvider provider);
// The "https://" origin of the provider's sign-in service followed by "/".
std::string_view sign_in_page_prefix(SignInProvider provider);

inline constexpr std::string_view kSignInNotStartedText = "Anmeldung ließ sich nicht starten.";
inline constexpr std::string_view kSignInNotFinishedText =
    "Anmeldung ließ sich nicht abschließen. Bitte nochmal.";
inline constexpr std::string_view kSignInTooLongText =
    "Die Anmeldung hat zu lange gedauert. Bitte nochmal.";
inline constexpr std::string_view kBrowserFailedText = "Browser ließ sich nicht öffnen.";

// How long the listener waits for the browser, and for one connection's request.
inline constexpr base::Duration kSignInWaitLimit = std::chrono::seconds(600);
inline constexpr base::Duration kRequestReadLimit = std::chrono::seconds(5);

// The result of waiting for the browser.
struct RedirectOutcome {
  enum class Kind { Grant, Code, Failed };
  Kind kind = Kind::Failed;
  // The grant, the provider's error code, or the user's message.
  std::string text;
  bool operator==(const RedirectOutcome&) const = default;
};

class LoopbackListener;

// A TCP socket listening on 127.0.0.1 at a port the system chose. The socket closes when the
// last copy is dropped, or when a wait on it ends.
struct Loopback {
  std::shared_ptr<LoopbackListener> listener;
  int port = 0;
};

// Fails with kSignInNotStartedText.
std::expected<Loopback, std::string> bind_loopback();
// 32 lower-case hex digits from 16 random bytes.
std::string random_state();
// Serves one connection at a time, one request each, until a GET of the provider's redirect
// path with this exact state comes, the limit passes on clock, or stop is requested. Requests
// that do not match get a 404 and the wait goes on. Closes the listening socket on return.
RedirectOutcome await_sign_in_redirect(Loopback loopback, const std::string& state,
                                       SignInProvider provider, std::stop_token stop = {},
                                       base::Clock& clock = base::default_clock());

// The listener's reading of what one connection sent. Complete once the header's empty line
// came or the bytes exceed 8191; the request is answered then.
bool sign_in_request_complete(std::string_view bytes);
struct SignInReply {
  std::string response;                    // the complete HTTP response
  std::optional<RedirectOutcome> outcome;  // none: not the redirect, the wait goes on
};
// A GET of the provider's redirect path with this exact state ends the wait with its grant or
// error code; anything else is answered 404.
SignInReply examine_sign_in_request(std::string_view bytes, const std::string& state,
                                    SignInProvider provider);

// The raw value of the first parameter called name; nothing is percent-decoded.
std::optional<std::string> query_param(std::string_view query, std::string_view name);
// The complete HTTP response of a reply page with the brand colours.
std::string html_page_response(std::string_view title, std::string_view text);
// The user's message for a provider's error code.
std::string sign_in_error_text(SignInProvider provider, std::string_view code);

// The whole flow, ending in fetch_account and a summary refresh.
std::expected<AccountView, std::string> browser_sign_in(shell::AppHandle& app,
                                                        SignInProvider provider);

// The account page's commands; they answer with the account view's JSON.
std::expected<base::Json, std::string> account_google(shell::AppHandle& app);
std::expected<base::Json, std::string> account_microsoft(shell::AppHandle& app);

}  // namespace wendrova::account
