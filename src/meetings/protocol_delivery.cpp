/*
 * Sends finished protocols in two phases. run_share_pass loads the finished meetings once, lets
 * schedule_automatic_shares store a share for fresh ones that have none, then hands the loaded
 * meetings to send_share, which seals and posts what is due. The phases meet in the share stored
 * in the meeting's folder, which the user's actions change as well. Writes therefore start from a
 * new read under lock_share_store, while the network call runs without that lock. Replies and
 * failures set attempts, next_try and failed, which is_due weighs on the next pass.
 */
#include "meetings/protocol_delivery.h"

#include <algorithm>
#include <cmath>

#include "account/account.h"
#include "api/install.h"
#include "api/request.h"
#include "core/core.h"
#include "crypto/cipher.h"
#include "meetings/meeting_event.h"
#include "meetings/protocol_share.h"
#include "shell/app.h"

namespace wendrova::meetings {
namespace {

// A finished meeting as the pass sees it.
struct Finished {
  std::filesystem::path folder;
  audio::Meta meta;
};

// Both times must have passed: due is the planned start, next_try the end of the wait after a
// failed attempt. An automatic share for nobody has neither recipients nor a key, so it is stored
// but does not become due.
bool is_due(const Share& share, std::uint64_t now) {
  return !share.stopped && !share.failed && !share.pending.empty() && !share.key.empty() &&
         now >= share.due && now >= share.next_try;
}

std::vector<Finished> finished_meetings(core::Core& core) {
  std::vector<Finished> out;
  const auto done = core.recordings->list_meetings(
      [](const audio::RecordingSummary& r) { return r.state == audio::RecordingState::kDone; });
  for (const auto& recording : done) {
    // The folder may have changed since the list was taken, so kind and state are checked again on
    // the Meta that is used.
    auto meta = audio::read_meta(recording.folder);
    if (!meta || meta->kind != audio::RecordingKind::kMeeting ||
        meta->state != audio::RecordingState::kDone) {
      continue;
    }
    // within_three_days and share_suggestions read the calendar event from this Meta.
    audio::load_event(recording.folder, *meta);
    out.push_back({recording.folder, std::move(*meta)});
  }
  return out;
}

// Phase one: every fresh meeting without a share gets one, due in ten minutes, to the
// attendees the team's rule allows; also when that is nobody, so it is not looked at again.
bool schedule_automatic_shares(shell::AppHandle& app, const std::vector<Finished>& meetings,
                               const std::vector<std::string>& own, std::uint64_t now) {
  // A share that is there but cannot be read may have gone out already: nothing is scheduled
  // until the user decides on the meeting's page.
  auto unscheduled = [&](const Finished& m) {
    return within_three_days(m.meta, now) && !read_share_store(m.folder) &&
           !share_state_unknown(m.folder);
  };
  // A first look without the lock, so the team's rule is not fetched when no meeting needs a
  // share.
  if (std::ranges::none_of(meetings, unscheduled)) return false;
  auto policy = account::fetch_team_policy(app, now);
  // Without the rule nothing is stored, so the next pass looks at the same meetings again while
  // they are fresh.
  if (!policy) return false;
  bool changed = false;
  for (const auto& meeting : meetings) {
    if (!within_three_days(meeting.meta, now)) continue;
    auto lock = lock_share_store();
    // The user may have created a share while the rule was being fetched. Checking again under the
    // lock keeps that share from being overwritten.
    if (read_share_store(meeting.folder) || share_state_unknown(meeting.folder)) continue;
    Share share;
    share.pending = share_suggestions(meeting.meta, std::nullopt, *policy, own);
    if (share.pending.size() > kMaxShareAddresses) share.pending.resize(kMaxShareAddresses);
    if (!share.pending.empty()) {
      auto key = new_share_key();
      // No share is written without a key, so a later pass can try again.
      if (!key) continue;
      share.key = std::move(*key);
    }
    share.due = now + kAutoShareDelayMs;
    share.automatic = true;
    if (write_share_store(meeting.folder, share)) changed = true;
  }
  return changed;
}

// Builds the request for the addresses now pending, or nothing when the key does not decode or a
// sealing step fails. send_share then gives up without counting an attempt.
std::optional<base::Json> upload_body(const audio::Meta& meta, const audio::SpeakerNames& names,
                                      const Share& share, std::string_view from) {
  auto key_bytes = crypto::decode_b64(share.key);
  if (!key_bytes) return std::nullopt;
  auto key = crypto::key_from_bytes(*key_bytes);
  if (!key) return std::nullopt;
  auto text = crypto::entry_text(protocol_payload(meta, names, from));
  if (!text) return std::nullopt;
  auto sealed = crypto::seal(*key, *text, kProtocolLinkLabel);
  if (!sealed) return std::nullopt;
  base::Json body = base::Json::object();
  body["attendees"] = share.pending;
  body["data"] = crypto::encode_b64(*sealed);
  body["key"] = share.key;
  body["kind"] = "meeting";
  body["startedAt"] = meta.created_at;
  return body;
}

// Records the answer in the share as it is now: only the addresses that went out are moved
// or dropped, so one added meanwhile stays pending and a stop made meanwhile stays.
void record_reply(Share& share, const std::vector<std::string>& posted, const ProtocolReply& reply,
                  std::uint64_t now) {
  // Example: a and b were posted, and the reply has a positive total and holds back b. Then a
  // moves from pending to sent, b stays pending, and attempts and next_try set the time of the
  // next try.
  bool held_back = false;
  for (const auto& address : posted) {
    auto normalized = normalize_address(address);
    const bool waiting =
        normalized && std::ranges::find(reply.waiting, *normalized) != reply.waiting.end();
    auto pending = std::ranges::find(share.pending, address);
    if (waiting) {
      // After a stop pending is empty, so an address held back by the server brings no new
      // attempt.
      if (pending != share.pending.end()) held_back = true;
      continue;
    }
    // An address that is not held back leaves pending even when the server took nothing; it is
    // then not entered in sent.
    if (pending != share.pending.end()) share.pending.erase(pending);
    if (reply.taken && std::ranges::find(share.sent, address) == share.sent.end()) {
      share.sent.push_back(address);
    }
  }
  if (reply.taken && reply.expires_at) share.expires_at = reply.expires_at;
  if (held_back) {
    share.attempts += 1;
    share.next_try = now + share_retry_delay_ms(share.attempts);
    share.error = std::string(kSendLaterText);
  } else {
    share.attempts = 0;
    share.next_try = 0;
    share.error.reset();
  }
}

// A refusal ends the sending until share_protocol_to clears failed; the addresses stay pending.
// Other errors keep the share alive, with a wait chosen by the attempt count, which is raised
// before the delay is looked up.
void record_failure(Share& share, const api::ApiError& error, std::uint64_t now) {
  if (error.kind == api::ApiErrorClass::Refused) {
    share.failed = true;
    share.error = error.text;
    return;
  }
  share.attempts += 1;
  share.error = api::send_error_text({error.kind, error.text});
  share.next_try = now + share_retry_delay_ms(share.attempts);
}

// Phase two for one meeting: true when a send was tried.
bool send_share(core::Core& core, const Finished& meeting, std::string_view from,
                std::uint64_t now) {
  auto share = read_share_store(meeting.folder);
  if (!share || !is_due(*share, now)) return false;
  const std::string busy_id = std::string(kShareBusyPrefix) + meeting.meta.id;
  if (!core::claim_busy_id(core, busy_id)) return false;
  // Another send may have finished between the first read and the claim. Without this second read
  // its addresses could be posted again.
  share = read_share_store(meeting.folder);
  auto meta = audio::read_meta(meeting.folder);
  std::optional<base::Json> body;
  if (share && meta && is_due(*share, now)) {
    audio::load_event(meeting.folder, *meta);
    body = upload_body(*meta, audio::read_speaker_names(meeting.folder), *share, from);
  }
  if (!body) {
    core::release_busy_id(core, busy_id);
    return false;
  }
  // Keeps the addresses as they went out. The request runs without the store lock, so the user can
  // stop or extend the share meanwhile, and the result is compared with the store afterwards.
  const std::vector<std::string> posted = share->pending;
  auto reply = post_protocol(core.api, core.install, *body);
  {
    auto lock = lock_share_store();
    if (auto current = read_share_store(meeting.folder)) {
      if (reply) {
        // now is the time the pass was given, so a retry delay counts from there and not from the
        // end of the request.
        record_reply(*current, posted, read_protocol_reply(*reply), now);
      } else {
        record_failure(*current, reply.error(), now);
      }
      (void)write_share_store(meeting.folder, *current);
    }
  }
  // Released after the result is stored, so whoever claims the id next reads the new state.
  core::release_busy_id(core, busy_id);
  return true;
}

// nullopt takes the place of the own speaker label, as for the title and the summary in
// protocol_payload, so these parts name speakers alike.
std::vector<std::string> summary_list(const std::vector<std::string>& items,
                                      const audio::SpeakerNames& names) {
  return audio::apply_speaker_names_to_list(items, std::nullopt, names);
}

}  // namespace

bool within_three_days(const audio::Meta& meta, std::uint64_t now) {
  if (meta.kind != audio::RecordingKind::kMeeting || meta.state != audio::RecordingState::kDone) {
    return false;
  }
  if (!meta.summary || !meta.event || meta.event->attendees.empty()) return false;
  const std::uint64_t ended = meta.ended_at.value_or(meta.created_at);
  // An end in the future counts as age 0; the unsigned subtraction would otherwise wrap to a huge
  // age. An age of exactly 259,200,000 ms is no longer fresh.
  const std::uint64_t age = ended > now ? 0 : now - ended;
  return age < kFreshMeetingMs;
}

nlohmann::json protocol_payload(const audio::Meta& meta, const audio::SpeakerNames& names,
                                std::string_view from) {
  const audio::Summary summary = meta.summary.value_or(audio::Summary{});
  nlohmann::json payload = nlohmann::json::object();
  payload["v"] = 1;
  payload["kind"] = "protocol";
  payload["title"] =
      meeting_title(audio::apply_speaker_names(summary.title, std::nullopt, names), meta);
  payload["startedAt"] = meta.created_at;
  payload["from"] = std::string(from);
  payload["summary"] = audio::apply_speaker_names(summary.summary, std::nullopt, names);
  payload["decisions"] = summary_list(summary.decisions, names);
  payload["todos"] = summary_list(summary.todos, names);
  payload["questions"] = summary_list(summary.questions, names);
  if (!summary.sections.empty()) {
    nlohmann::json sections = nlohmann::json::array();
    for (const auto& section : summary.sections) {
      // Names are replaced in the items, while the section title goes out as stored.
      sections.push_back({{"items", summary_list(section.items, names)}, {"title", section.title}});
    }
    payload["sections"] = std::move(sections);
  }
  return payload;
}

// Fields of the wrong type leave their defaults, so an odd reply reads as not taken, nobody
// waiting and no end.
ProtocolReply read_protocol_reply(const base::Json& reply) {
  ProtocolReply out;
  if (!reply.is_object()) return out;
  if (auto waiting = reply.find("waiting"); waiting != reply.end() && waiting->is_array()) {
    for (const auto& entry : *waiting) {
      if (!entry.is_string()) continue;
      if (auto address = normalize_address(entry.get<std::string>())) {
        out.waiting.push_back(std::move(*address));
      }
    }
  }
  if (auto total = reply.find("total"); total != reply.end()) {
    auto count = base::json_as<std::uint64_t>(*total);
    out.taken = count && *count > 0;
  }
  if (auto expires = reply.find("expiresAt"); expires != reply.end()) {
    if (auto at = base::json_as<std::uint64_t>(*expires)) out.expires_at = *at;
  }
  return out;
}

std::uint64_t share_retry_delay_ms(std::uint32_t attempts) {
  return api::retry_wait_ms(api::ApiErrorClass::Retry, attempts);
}

std::expected<base::Json, api::ApiError> post_protocol(const api::ApiClient& client,
                                                       const api::InstallStore& store,
                                                       const base::Json& body) {
  // Serialised once; the builder below copies this text into the request it makes.
  const std::string text = base::to_compact_json(body);
  auto sent = api::send_authorized(client, store, true, api::kNoConnectionText,
                                   [&]() -> std::expected<api::HttpRequest, std::string> {
                                     api::HttpRequest http;
                                     http.method = api::HttpMethod::Post;
                                     http.url = client.base + std::string(kProtocolPath);
                                     http.body = text;
                                     http.content_type = "application/json";
                                     return http;
                                   });
  if (!sent) return std::unexpected(sent.error());
  const api::HttpResponse& response = sent->response;
  // The error class read here decides in record_failure between a final refusal and another try.
  if (response.status < 200 || response.status >= 300) {
    return std::unexpected(api::read_api_error(response));
  }
  // A success status with an unreadable body counts as a failed try, so the addresses stay pending
  // and are posted again.
  auto json = base::parse_json_strict(response.body);
  if (!json)
    return std::unexpected(
        api::ApiError{api::ApiErrorClass::Retry, std::string(api::kNoConnectionText)});
  return std::move(*json);
}

bool run_share_pass(shell::AppHandle& app, std::uint64_t now) {
  auto& core = app.state<core::Core>();
  auto install = api::load_install(core.install);
  // The signed-in address becomes the payload's "from", so nothing is scheduled or sent without
  // it.
  if (!install || !install->email) return false;
  const std::vector<std::string> own = own_addresses(core);
  const std::vector<Finished> meetings = finished_meetings(core);
  // A share written here is due ten minutes after now, so send_share leaves it for a later pass.
  bool changed = schedule_automatic_shares(app, meetings, own, now);
  for (const auto& meeting : meetings) {
    if (send_share(core, meeting, *install->email, now)) changed = true;
  }
  return changed;
}

void forget_expired_share_keys(const std::vector<std::filesystem::path>& meetings,
                               std::uint64_t now) {
  for (const auto& folder : meetings) {
    auto lock = lock_share_store();
    auto share = read_share_store(folder);
    // An end equal to now counts as expired. Pending addresses keep the key, because is_due needs
    // one. A key already empty is skipped, so the file is not rewritten on later calls.
    if (!share || share->key.empty() || !share->expires_at || *share->expires_at > now ||
        !share->pending.empty()) {
      continue;
    }
    // The sent addresses stay on record, and share_protocol_to makes a new key when someone is
    // added later.
    share->key.clear();
    (void)write_share_store(folder, *share);
  }
}

}  // namespace wendrova::meetings
