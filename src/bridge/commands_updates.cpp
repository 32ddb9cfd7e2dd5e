// Updates, news and feedback. The update loop, the news and sending reviews and support
// requests are not part of this build: each command reads its arguments as the page sends
// them and then says so.
#include "bridge/args.h"
#include "bridge/commands.h"

namespace wendrova::bridge::commands {

void check_updates(shell::AppHandle&, const shell::Invoke& call) {
  call.reply.fail(std::string(kUpdatesMissingText));
}

void whats_new(shell::AppHandle&, const shell::Invoke& call) {
  call.reply.fail(std::string(kUpdatesMissingText));
}

void send_review(shell::AppHandle&, const shell::Invoke& call) {
  auto failed =
      first_failure(rating_arg(call, "rating"), text_arg(call, "text"), bool_arg(call, "publish"),
                    text_arg(call, "name"), text_arg(call, "role"), text_arg(call, "city"),
                    text_arg(call, "email"));
  if (failed) return call.reply.fail(*failed);
  call.reply.fail(std::string(kFeedbackMissingText));
}

void send_support(shell::AppHandle&, const shell::Invoke& call) {
  auto failed =
      first_failure(text_arg(call, "category"), text_arg(call, "text"), text_arg(call, "email"));
  if (failed) return call.reply.fail(*failed);
  call.reply.fail(std::string(kFeedbackMissingText));
}

}  // namespace wendrova::bridge::commands
