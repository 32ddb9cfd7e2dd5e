/*
 * Keeps the sending state of a meeting's protocol in a JSON file in its folder and carries out the
 * user's decisions about it. The three share_protocol_ functions find the folder, change the share
 * under one lock and write it back; adding addresses or sending now then wakes the outbox, which
 * does the actual sending. Typed and calendar addresses both pass through normalize_address and
 * allowed_recipients, so the stored lists hold one comparable form. A record that cannot be read
 * is moved aside and blocks automatic sending until a readable one is written.
 */
#include "meetings/protocol_share.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>

#include "api/install.h"
#include "base/utf8.h"
#include "core/core.h"
#include "core/outbox_wake.h"
#include "crypto/cipher.h"
#include "meetings/calendar_link.h"
#include "platform/platform.h"
#include "shell/app.h"
#include "storage/data_dir.h"

namespace wendrova::meetings {
namespace {

// Thirty addresses with their states fit many times over.
constexpr std::uint64_t kShareMaxBytes = 1 << 20;

// The order is part of the stored format: a share kept as an array is read by position, so entry 0
// is "key" and entry 10 is "failed". Moving a name would put old values into the wrong fields.
constexpr std::array<std::string_view, 11> kShareKeys = {
    "key",       "pending",  "due",     "auto",  "stopped", "sent",
    "expiresAt", "attempts", "nextTry", "error", "failed"};

// One mutex serves all meetings of the process. It is not recursive, so code that holds the lock
// must not ask for it again.
std::mutex& share_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string recording_not_found() { return std::string(audio::kRecordingNotFoundText); }

bool is_address_edge(char c) { return c == ',' || c == ';' || c == '<' || c == '>'; }

// Decoded first, so white space beyond ASCII is found too.
bool has_white_space(std::string_view text) {
  return std::ranges::any_of(base::decode_utf8(text), base::is_white_space);
}

// Reads one field of the record into out; false when its value has the wrong type.
template <class T>
bool read_field(const base::Json& value, T& out) {
  // A value of the wrong type leaves out unchanged.
  auto read = base::json_as<T>(value);
  if (!read) return false;
  out = std::move(*read);
  return true;
}

bool read_share_field(std::string_view key, const base::Json& value, Share& share) {
  if (key == "key") return read_field(value, share.key);
  if (key == "pending") return read_field(value, share.pending);
  if (key == "due") return read_field(value, share.due);
  if (key == "auto") return read_field(value, share.automatic);
  if (key == "stopped") return read_field(value, share.stopped);
  if (key == "sent") return read_field(value, share.sent);
  if (key == "expiresAt") return read_field(value, share.expires_at);
  if (key == "attempts") return read_field(value, share.attempts);
  if (key == "nextTry") return read_field(value, share.next_try);
  if (key == "error") return read_field(value, share.error);
  if (key == "failed") return read_field(value, share.failed);
  // An unknown key is passed over and does not make the record unreadable.
  return true;
}

std::vector<std::string> split_typed_addresses(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char32_t c : base::decode_utf8(text)) {
    if (base::is_white_space(c) || c == U',' || c == U';') {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it is emptied before the next piece.
      piece.clear();
      continue;
    }
    base::append_utf8(piece, c);
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::string limit_text() {
  return "Ein Protokoll geht an höchstens " + std::to_string(kMaxShareAddresses) + " Personen.";
}

// Those the team's rule turns away and those beyond the limit are told apart, so nobody
// looks for a team setting that is not the cause.
std::string scheduled_text(std::size_t scheduled, std::size_t refused, std::size_t over_limit) {
  // Example: 3 scheduled, 1 refused and 2 over the limit give "Geht an 3 Teilnehmer.", the
  // sentence about the team's setting for one address, then " 2 weitere bekommen es nicht: "
  // followed by the limit. "weitere" is used when refused addresses were named before.
  std::string text = "Geht an " + participants_text(scheduled) + ".";
  if (refused == 1) text += " Eine Adresse bekommt es nicht (so hat es dein Team eingestellt).";
  if (refused > 1) {
    text += " " + std::to_string(refused) +
            " Adressen bekommen es nicht (so hat es dein Team eingestellt).";
  }
  if (over_limit == 1) {
    text += refused > 0 ? " Eine weitere bekommt es nicht: " : " Eine Adresse bekommt es nicht: ";
  } else if (over_limit > 1) {
    text += " " + std::to_string(over_limit) +
            (refused > 0 ? " weitere bekommen es nicht: " : " Adressen bekommen es nicht: ");
  }
  if (over_limit > 0) text += limit_text();
  return text;
}

bool is_ascii_alnum(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

// Letters beyond ASCII are taken (umlaut domains); controls among them are not.
bool is_wide_letter(char32_t c) { return c >= 0xA0; }

bool is_local_char(char32_t c) {
  return is_ascii_alnum(c) || is_wide_letter(c) ||
         std::u32string_view(U".!#$%&'*+/=?^_`{|}~-").find(c) != std::u32string_view::npos;
}

// A local part and a domain of the characters addresses are made of: no brackets, quotes,
// colons or parentheses that would let a script or a link pass for an address.
bool has_address_form(std::string_view address) {
  // Relies on the checks normalize_address has made: exactly one "@", a local part that is not
  // empty and a domain with a dot. Without them front() and back() could be called on an empty
  // string.
  const auto at = address.find('@');
  const std::u32string local = base::decode_utf8(address.substr(0, at));
  const std::u32string domain = base::decode_utf8(address.substr(at + 1));
  if (local.front() == U'.' || local.back() == U'.' || local.find(U"..") != std::u32string::npos) {
    return false;
  }
  if (!std::ranges::all_of(local, is_local_char)) return false;
  std::size_t start = 0;
  // The comparison includes the end, so a domain ending in a dot yields one more, empty label and
  // is turned down. For "firma.de" the labels are "firma" and "de"; start is then 9, past the size
  // of 8, and the loop ends.
  while (start <= domain.size()) {
    std::size_t end = domain.find(U'.', start);
    if (end == std::u32string::npos) end = domain.size();
    const std::u32string_view label = std::u32string_view(domain).substr(start, end - start);
    if (label.empty() || label.front() == U'-' || label.back() == U'-') return false;
    if (!std::ranges::all_of(label, [](char32_t c) {
          return is_ascii_alnum(c) || is_wide_letter(c) || c == U'-';
        })) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

std::expected<std::filesystem::path, std::string> folder_of(core::Core& core, std::string_view id) {
  return audio::recording_dir(audio::recordings_dir(core.install.data_dir), id);
}

}  // namespace

// The names must match those in read_share_field, which passes over a name it does not know, so a
// misspelt one would lose its value without an error.
base::Json share_to_json(const Share& share) {
  base::Json out = base::Json::object();
  out["key"] = share.key;
  out["pending"] = share.pending;
  out["due"] = share.due;
  out["auto"] = share.automatic;
  out["stopped"] = share.stopped;
  out["sent"] = share.sent;
  out["expiresAt"] = share.expires_at ? base::Json(*share.expires_at) : base::Json(nullptr);
  out["attempts"] = share.attempts;
  out["nextTry"] = share.next_try;
  out["error"] = share.error ? base::Json(*share.error) : base::Json(nullptr);
  out["failed"] = share.failed;
  return out;
}

// Takes an object by field name or an array by position. Fields that are absent keep their
// defaults, but one value of the wrong type rejects the whole record, so a share is not used half
// read.
std::optional<Share> share_from_json(const base::Json& value) {
  Share share;
  if (value.is_object()) {
    for (const auto& [key, field] : value.items()) {
      if (!read_share_field(key, field, share)) return std::nullopt;
    }
    return share;
  }
  // A shorter array is accepted; in a longer one the extra positions would have no field.
  if (!value.is_array() || value.size() > kShareKeys.size()) return std::nullopt;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!read_share_field(kShareKeys[i], value[i], share)) return std::nullopt;
  }
  return share;
}

// An empty result means absent, too large or unreadable alike. Callers that must tell these apart
// ask share_state_unknown.
std::optional<Share> read_share_store(const std::filesystem::path& folder) {
  auto bytes = platform::files().read_file(folder / kShareFile, kShareMaxBytes);
  if (!bytes) return std::nullopt;
  auto value = base::parse_json_strict(*bytes);
  if (!value) return std::nullopt;
  return share_from_json(*value);
}

// Tells a share that was not there from one that was lost, and moves an unreadable file aside
// while doing so. A readable file answers false even when an older record lies aside, which is how
// a new decision by the user ends the unknown state.
bool share_state_unknown(const std::filesystem::path& folder) {
  auto& files = platform::files();
  const auto path = folder / kShareFile;
  const auto kept = folder / kShareUnreadableFile;
  auto bytes = files.read_file(path, kShareMaxBytes);
  // After the move the share file itself is missing, so the record kept aside carries the answer
  // on to later calls. A lookup that fails for another reason than absence also counts as unknown.
  if (!bytes && bytes.error().code == ENOENT) {
    std::error_code ec;
    return std::filesystem::symlink_status(kept, ec).type() !=
           std::filesystem::file_type::not_found;
  }
  if (bytes) {
    auto value = base::parse_json_strict(*bytes);
    if (value && share_from_json(*value)) return false;
  }
  // When the move fails the answer is still true, and the next call tries it again.
  if (files.rename_replace(path, kept)) {
    std::cerr << "Wendrova: share.json von " << folder.filename().string()
              << " war nicht lesbar und liegt jetzt daneben als " << kShareUnreadableFile
              << "; für dieses Meeting wird nichts verschickt, bis du es auf seiner Seite "
                 "entscheidest.\n";
  }
  return true;
}

// Callers hold lock_share_store from their read up to this call; otherwise two changes made at the
// same time could overwrite each other.
std::expected<void, std::string> write_share_store(const std::filesystem::path& folder,
                                                   const Share& share) {
  return storage::write_atomic(folder / kShareFile, base::to_pretty_json(share_to_json(share)));
}

std::unique_lock<std::mutex> lock_share_store() { return std::unique_lock(share_mutex()); }

std::optional<std::string> normalize_address(std::string_view text) {
  std::string_view trimmed = base::trim(text);
  while (!trimmed.empty() && is_address_edge(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && is_address_edge(trimmed.back())) trimmed.remove_suffix(1);
  std::string address = base::to_lower(trimmed);
  const auto at = address.find('@');
  if (at == std::string::npos || at == 0) return std::nullopt;
  const std::string_view domain = std::string_view(address).substr(at + 1);
  if (domain.find('@') != std::string_view::npos) return std::nullopt;
  if (domain.find('.') == std::string_view::npos || domain.starts_with('.')) return std::nullopt;
  // The limit counts bytes of UTF-8, so an umlaut weighs more than one.
  if (address.ends_with('.') || address.size() > kMaxAddressBytes) return std::nullopt;
  // Must come last, because has_address_form builds on the checks above.
  if (has_white_space(address) || !has_address_form(address)) return std::nullopt;
  return address;
}

// More lenient than a plain comparison, because the user's own addresses come from the sign-in and
// the calendar link without passing through normalize_address.
bool address_in_list(const std::vector<std::string>& list, std::string_view address) {
  const std::string_view wanted = base::trim(address);
  return std::ranges::any_of(list, [&](const std::string& entry) {
    return base::equal_ignoring_ascii_case(base::trim(entry), wanted);
  });
}

// Gives normalized addresses in the order of the candidates, without the user's own, repeats and
// invalid ones. A rule other than "all" or "company" lets nobody through, and so does "company"
// without a domain.
std::vector<std::string> allowed_recipients(const account::TeamPolicy& policy,
                                            const std::vector<std::string>& own,
                                            const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const auto& candidate : candidates) {
    auto address = normalize_address(candidate);
    if (!address || address_in_list(own, *address)) continue;
    if (std::ranges::find(out, *address) != out.end()) continue;
    bool allowed = policy.to == "all";
    if (policy.to == "company" && policy.domain) {
      allowed = address->substr(address->rfind('@') + 1) == *policy.domain;
    }
    if (allowed) out.push_back(std::move(*address));
  }
  return out;
}

std::vector<std::string> share_suggestions(const audio::Meta& meta,
                                           const std::optional<Share>& share,
                                           const account::TeamPolicy& policy,
                                           const std::vector<std::string>& own) {
  if (!meta.event) return {};
  std::vector<std::string> emails;
  for (const auto& attendee : meta.event->attendees) emails.push_back(attendee.email);
  auto allowed = allowed_recipients(policy, own, emails);
  if (share) {
    // A plain comparison is enough here, since sent is filled from pending, which holds normalized
    // addresses.
    std::erase_if(allowed, [&](const std::string& a) {
      return std::ranges::find(share->sent, a) != share->sent.end();
    });
  }
  return allowed;
}

std::string participants_text(std::size_t count) { return std::to_string(count) + " Teilnehmer"; }

// Unlike within_three_days it asks for neither a calendar event nor a recent end, so the user can
// also share an old meeting by hand.
bool is_finished_meeting(const audio::Meta& meta) {
  return meta.kind == audio::RecordingKind::kMeeting &&
         meta.state == audio::RecordingState::kDone && meta.summary.has_value();
}

// The 32 random bytes are kept as base64 text, which upload_body decodes again before sealing.
std::expected<std::string, std::string> new_share_key() {
  auto bytes = crypto::random_bytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  return crypto::encode_b64(*bytes);
}

std::optional<std::string> calendar_email(core::Core& core) {
  auto link = read_calendar_link(core);
  if (!link || link->email.empty()) return std::nullopt;
  return link->email;
}

// Either address may be missing, and the list may be empty. It is used to keep the user from being
// a recipient of their own protocol.
std::vector<std::string> own_addresses(core::Core& core) {
  std::vector<std::string> own;
  if (auto install = api::load_install(core.install); install && install->email) {
    own.push_back(*install->email);
  }
  if (auto email = calendar_email(core)) own.push_back(std::move(*email));
  return own;
}

std::expected<std::string, std::string> share_protocol_to(shell::AppHandle& app,
                                                          std::string_view id,
                                                          std::string_view addresses) {
  auto& core = app.state<core::Core>();
  auto folder = folder_of(core, id);
  if (!folder) return std::unexpected(folder.error());
  auto meta = audio::read_meta(*folder);
  if (!meta) return std::unexpected(recording_not_found());
  if (!is_finished_meeting(*meta)) return std::unexpected(std::string(kNotFinishedText));
  auto install = api::load_install(core.install);
  if (!install || !install->email) return std::unexpected(std::string(kSignInFirstText));
  // Fetched before the lock is taken, so other users of the store do not wait for it.
  auto policy = account::fetch_team_policy(app, api::now_millis());
  if (!policy) return std::unexpected(std::string(kNoTeamRuleText));

  std::vector<std::string> typed;
  for (const auto& piece : split_typed_addresses(addresses)) {
    // Pieces that are no address are dropped without a message; the user gets an error when none
    // is left.
    auto address = normalize_address(piece);
    if (address && std::ranges::find(typed, *address) == typed.end()) typed.push_back(*address);
  }
  if (typed.empty()) return std::unexpected(std::string(kNoAddressText));
  const std::vector<std::string> own = own_addresses(core);

  // Held from the read to the write, so a result recorded by the outbox in between is not lost.
  auto lock = lock_share_store();
  // Typing addresses is the user's decision also for a share whose state was lost; the lost
  // record stays aside.
  (void)share_state_unknown(*folder);
  // Read after the call above: an unreadable file has been moved aside by then, and the share
  // starts empty.
  Share share = read_share_store(*folder).value_or(Share{});
  std::vector<std::string> fresh = allowed_recipients(*policy, own, typed);
  std::erase_if(fresh, [&](const std::string& a) { return address_in_list(share.sent, a); });
  // What is neither allowed, already sent nor the user's own was turned away by the team's rule.
  std::size_t refused = std::ranges::count_if(typed, [&](const std::string& a) {
    return std::ranges::find(fresh, a) == fresh.end() && !address_in_list(share.sent, a) &&
           !address_in_list(own, a);
  });
  // The check keeps the unsigned subtraction from wrapping. With a limit of 30, 28 sent and 5
  // fresh addresses, cap is 2, so 2 are scheduled and 3 are over the limit.
  const std::size_t cap =
      share.sent.size() >= kMaxShareAddresses ? 0 : kMaxShareAddresses - share.sent.size();
  const std::size_t scheduled = std::min(cap, fresh.size());
  const std::size_t over_limit = fresh.size() - scheduled;

  // Nothing is written when nobody new is scheduled, so a refused share is not made due again
  // by addresses that were all turned away.
  if (scheduled > 0) {
    // An existing key is kept, so a share that is extended goes on using the key it had.
    if (share.key.empty()) {
      auto key = new_share_key();
      if (!key) return std::unexpected(key.error());
      share.key = std::move(*key);
    }
    for (std::size_t i = 0; i < scheduled; ++i) {
      // An address still waiting counts as scheduled in the answer, but is not entered twice.
      if (std::ranges::find(share.pending, fresh[i]) == share.pending.end()) {
        share.pending.push_back(fresh[i]);
      }
    }
    // These are the fields is_due looks at, so the share can go out on the next pass, without the
    // ten minutes an automatic one waits. attempts is kept, so after another failure the wait goes
    // on from the earlier count.
    share.stopped = false;
    share.failed = false;
    share.due = 0;
    share.next_try = 0;
    share.error.reset();
    if (auto written = write_share_store(*folder, share); !written) {
      return std::unexpected(written.error());
    }
    // The outbox pass takes the same lock, so it is given back before the pass is woken.
    lock.unlock();
    core::wake_outbox(app, core::OutboxWork::kShares);
    return scheduled_text(scheduled, refused, over_limit);
  }
  // Nobody new was scheduled, and the causes are told from the narrowest to the most general: the
  // limit, the company's domain, another rule. What remains are addresses already served or the
  // user's own.
  if (share.sent.size() >= kMaxShareAddresses) return std::unexpected(limit_text());
  if (refused > 0 && policy->to == "company" && policy->domain) {
    return std::unexpected("Dein Team schickt Protokolle nur an Adressen @" + *policy->domain +
                           ".");
  }
  if (refused > 0) return std::unexpected(std::string(kAddressesRefusedText));
  return std::unexpected(std::string(kAlreadySentText));
}

std::expected<void, std::string> share_protocol_now(shell::AppHandle& app, std::string_view id) {
  auto folder = folder_of(app.state<core::Core>(), id);
  if (!folder) return std::unexpected(folder.error());
  {
    auto lock = lock_share_store();
    auto share = read_share_store(*folder);
    if (!share) return std::unexpected(recording_not_found());
    // This clears the waiting times alone. A share that is stopped, refused or without recipients
    // still does not pass is_due.
    share->due = 0;
    share->next_try = 0;
    if (auto written = write_share_store(*folder, *share); !written) {
      return std::unexpected(written.error());
    }
  }
  core::wake_outbox(app, core::OutboxWork::kShares);
  return {};
}

std::expected<void, std::string> share_protocol_stop(shell::AppHandle& app, std::string_view id) {
  auto folder = folder_of(app.state<core::Core>(), id);
  if (!folder) return std::unexpected(folder.error());
  auto lock = lock_share_store();
  auto share = read_share_store(*folder);
  // For a lost record an empty, stopped share is written. It makes the state readable again and
  // keeps the automatic scheduling away from this meeting.
  if (!share && share_state_unknown(*folder)) share = Share{};
  if (!share) return std::unexpected(recording_not_found());
  // A request already on its way is not called back. When its answer comes, record_reply finds
  // pending empty, still enters the served addresses in sent and leaves stopped as it is.
  share->pending.clear();
  share->stopped = true;
  share->error.reset();
  return write_share_store(*folder, *share);
}

}  // namespace wendrova::meetings
