// The account page's commands, on the API client's account code. All but account_skip_relogin
// run as tasks: they wait for the server.
#include "account/account.h"
#include "account/browser_signin.h"
#include "bridge/args.h"
#include "bridge/commands.h"

namespace wendrova::bridge::commands {

// Hands the account code's outcome straight to answer, which replies with the value or the
// unchanged failure text.
void account_state(shell::AppHandle& app, const shell::Invoke& call) {
  answer(call, account::account_state(app));
}

// An email that is missing or not text ends the call with that failure, before the account code is
// reached.
void account_login(shell::AppHandle& app, const shell::Invoke& call) {
  auto email = text_arg(call, "email");
  if (!email) return call.reply.fail(email.error());
  answer(call, account::account_login(app, *email));
}

// Both arguments are read before either is judged, and the order given to first_failure decides:
// with both missing, the page is told about requestId only.
void account_verify(shell::AppHandle& app, const shell::Invoke& call) {
  auto request_id = text_arg(call, "requestId");
  auto code = text_arg(call, "code");
  if (auto failed = first_failure(request_id, code)) return call.reply.fail(*failed);
  answer(call, account::account_verify(app, *request_id, *code));
}

void account_google(shell::AppHandle& app, const shell::Invoke& call) {
  answer(call, account::account_google(app));
}

void account_microsoft(shell::AppHandle& app, const shell::Invoke& call) {
  answer(call, account::account_microsoft(app));
}

void account_logout(shell::AppHandle& app, const shell::Invoke& call) {
  answer(call, account::account_logout(app));
}

void account_delete(shell::AppHandle& app, const shell::Invoke& call) {
  answer(call, account::account_delete(app));
}

// Replies with ok directly, since the result is passed on as a plain value with no failure branch.
void account_skip_relogin(shell::AppHandle& app, const shell::Invoke& call) {
  call.reply.ok(account::account_skip_relogin(app));
}

}  // namespace wendrova::bridge::commands
