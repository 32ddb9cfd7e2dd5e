/*
 * Decides what goes up and what the chat is told, without changing the record or sending anything
 * itself. is_due_for_archive answers for one recording and pending_uploads for a whole list; both
 * apply the sent and resend lists first and then worth_archiving, so a change to the rule for the
 * lists has to be made in both. The webhook check and its hint take their prefix from
 * slack_webhook_prefix, so an override in the environment reaches both.
 */
#include "archive/selection.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "archive/entry.h"
#include "base/utf8.h"
#include "platform/platform.h"

namespace wendrova::archive {
namespace {

constexpr std::string_view kDefaultWebhookPrefix = "https://hooks.slack.com/services/";
// The longest address is the built-in prefix and 216 bytes more.
constexpr std::size_t kMaxAfterPrefix = 249 - kDefaultWebhookPrefix.size();

// The chat service reads "&", "<" and ">" as markup (links, mentions of the whole channel).
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands that the replacements bring in are not escaped
  // again.
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// Everything but the lists: finished since the archive began, and with something to keep.
bool worth_archiving(const storage::ArchiveState& state, const audio::Meta& meta) {
  if (meta.state != audio::RecordingState::kDone) return false;
  if (meta.created_at < state.since) return false;
  // Meetings return here, so the dictations switch does not affect them; a meeting without lines
  // still counts once it has a summary.
  if (is_meeting(meta)) return !meta.lines.empty() || meta.summary.has_value();
  return state.dictations && meta.text && !base::trim(*meta.text).empty();
}

}  // namespace

bool is_due_for_archive(const storage::ArchiveState& state, const audio::Meta& meta) {
  if (state.was_sent(meta.id) && !state.must_resend(meta.id)) return false;
  return worth_archiving(state, meta);
}

std::vector<audio::Recording> pending_uploads(const storage::ArchiveState& state,
                                              const std::vector<audio::Recording>& recordings) {
  // Looked up once per recording: a linear search of both lists for each of thousands of
  // recordings made the once-a-minute pass cost seconds.
  const std::unordered_set<std::string_view> sent(state.sent.begin(), state.sent.end());
  // Both sets hold views of the ids inside `state`, so they are valid only while its lists stay
  // unchanged.
  const std::unordered_set<std::string_view> resend(state.resend.begin(), state.resend.end());
  std::vector<audio::Recording> due;
  for (const auto& recording : recordings) {
    const audio::Meta& meta = recording.meta;
    // A resend mark outweighs the sent list: an id in both goes up again.
    if (sent.contains(meta.id) && !resend.contains(meta.id)) continue;
    if (worth_archiving(state, meta)) due.push_back(recording);
  }
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    return a.meta.created_at < b.meta.created_at;
  });
  return due;
}

std::string slack_webhook_prefix() {
  auto value = platform::system().env("WENDROVA_SLACK_WEBHOOK_PREFIX");
  // An empty variable counts as unset; otherwise the empty prefix would match every address.
  return value && !value->empty() ? *value : std::string(kDefaultWebhookPrefix);
}

bool is_slack_webhook(std::string_view address) {
  const std::string prefix = slack_webhook_prefix();
  // With the built-in prefix of 33 bytes the upper limit is 249; a longer override moves it up by
  // the difference.
  if (address.size() < prefix.size() || address.size() > prefix.size() + kMaxAfterPrefix)
    return false;
  if (!address.starts_with(prefix)) return false;
  // Decoded first, so that white space outside ASCII is tested as whole characters and not byte by
  // byte.
  return std::ranges::none_of(base::decode_utf8(address), base::is_white_space);
}

std::string slack_webhook_hint() {
  return "Bitte die Webhook-Adresse aus Slack einfügen (beginnt mit " + slack_webhook_prefix() +
         ").";
}

std::string slack_notice_text(const std::optional<audio::Summary>& named) {
  if (!named) return {};
  std::string title(base::trim(named->title));
  // The title is trimmed before the test, so one made of blanks also falls back to "Meeting".
  std::string text = "*" + (title.empty() ? std::string("Meeting") : escaped(title)) + "*\n";
  std::string summary(base::trim(named->summary));
  if (!summary.empty()) text += escaped(summary) + "\n";
  if (!named->todos.empty()) {
    // The leading line break leaves a blank line after the summary, or after the title when there
    // is no summary.
    text += "\n*To-dos*\n";
    for (const auto& todo : named->todos) text += "\u2022 " + escaped(todo) + "\n";
  }
  return text;
}

}  // namespace wendrova::archive
