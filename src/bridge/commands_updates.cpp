// Updates, news and feedback: the update command and the tray's item start a check or the
// install of a waiting update; the news banner and the two forms run as their own tasks.
#include "bridge/args.h"
#include "bridge/commands.h"
#include "core/core.h"
#include "updates/news.h"
#include "updates/tickets.h"
#include "updates/updates.h"

namespace wendrova::bridge::commands {
namespace {

void answer_ticket(const shell::Invoke& call, const std::expected<std::string, std::string>& sent) {
  if (sent) return call.reply.ok(*sent);
  call.reply.fail(sent.error());
}

}  // namespace

void check_updates(shell::AppHandle& app, const shell::Invoke& call) {
  updates::check_updates(app);
  call.reply.ok(nullptr);
}

void whats_new(shell::AppHandle& app, const shell::Invoke& call) {
  call.reply.ok(updates::whats_new(app));
}

void send_review(shell::AppHandle& app, const shell::Invoke& call) {
  auto rating = rating_arg(call, "rating");
  auto text = text_arg(call, "text");
  auto publish = bool_arg(call, "publish");
  auto name = text_arg(call, "name");
  auto role = text_arg(call, "role");
  auto city = text_arg(call, "city");
  auto email = text_arg(call, "email");
  auto failed = first_failure(rating, text, publish, name, role, city, email);
  if (failed) return call.reply.fail(*failed);
  updates::ReviewForm form{*rating, *publish, *text, *name, *role, *city, *email};
  answer_ticket(call, updates::send_review(app.state<core::Core>().api, form));
}

void send_support(shell::AppHandle& app, const shell::Invoke& call) {
  auto category = text_arg(call, "category");
  auto text = text_arg(call, "text");
  auto email = text_arg(call, "email");
  auto failed = first_failure(category, text, email);
  if (failed) return call.reply.fail(*failed);
  answer_ticket(call, updates::send_support(app.state<core::Core>().api, *category, *text, *email));
}

}  // namespace wendrova::bridge::commands
