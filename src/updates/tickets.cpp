/*
 * Checks a form, builds a JSON body from it and posts it, giving back a ticket id or a German
 * message. send_review and send_support stop at the first broken rule, so an invalid form causes
 * no request; both start their body with common_body and end in post_ticket. Nothing is kept
 * between calls.
 */
#include "updates/tickets.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"
#include "platform/platform.h"
#include "updates/updates.h"

namespace wendrova::updates {
namespace {

constexpr long kTicketTimeoutMs = 20'000;
// Compared with visible_chars, which counts every code point that is not white space, not just
// letters: "1 !?" has three and passes.
constexpr std::size_t kMinLetters = 3;
constexpr std::size_t kMaxTicketChars = 4000;
constexpr std::size_t kMaxNameChars = 40;
constexpr std::size_t kMaxRoleChars = 60;
constexpr std::size_t kMaxCityChars = 40;
constexpr std::size_t kMaxPlatformChars = 40;
constexpr std::array<std::string_view, 5> kSupportTopics = {"fehler", "wunsch", "rechnung",
                                                            "business", "sonstiges"};

constexpr const char* kTooLong = "Bitte fasse dich etwas kürzer, höchstens 4000 Zeichen.";

std::string failure_text() {
  return std::string("Senden hat nicht geklappt. Bitte später nochmal oder schreib an ") +
         kSupportEmail + ".";
}

std::size_t visible_chars(std::string_view text) {
  std::size_t n = 0;
  for (char32_t c : base::decode_utf8(text))
    if (!base::is_white_space(c)) ++n;
  return n;
}

// The trimmed text, or the message of the first length rule it breaks.
std::expected<std::string, std::string> checked_text(std::string_view raw, const char* too_short) {
  std::string text(base::trim(raw));
  if (visible_chars(text) < kMinLetters) return std::unexpected(std::string(too_short));
  // Blanks inside the text count here but not in the minimum above: "a b" has three characters but
  // only two visible ones, and is turned away as too short.
  if (base::char_count(text) > kMaxTicketChars) return std::unexpected(std::string(kTooLong));
  return text;
}

// nlohmann::json keeps object keys sorted, so the order of these assignments, and of those the
// callers add, does not affect the body sent.
nlohmann::json common_body(std::string category, std::string text) {
  nlohmann::json body = nlohmann::json::object();
  body["category"] = std::move(category);
  body["text"] = std::move(text);
  body["app"] = "desktop";
  body["platform"] = platform_name();
  body["version"] = std::string(kRunningVersion);
  return body;
}

// The address is optional in both forms; a blank one leaves the key out instead of sending an
// empty string.
void add_email(nlohmann::json& body, std::string_view email) {
  std::string trimmed(base::trim(email));
  if (!trimmed.empty()) body["email"] = std::move(trimmed);
}

// A key that is present but blank counts as missing, so the user is never shown an empty id or
// message.
bool is_usable(const std::optional<std::string>& text) {
  return text && !base::trim(*text).empty();
}

}  // namespace

std::string platform_name() {
  return std::string(
      base::take_chars(platform::installer().package_kind().display_name, kMaxPlatformChars));
}

std::expected<std::string, std::string> send_review(const api::ApiClient& client,
                                                    const ReviewForm& form) {
  // The rating of a new ReviewForm is 0, so a form without a chosen rating fails here.
  if (form.rating < 1 || form.rating > 5) {
    return std::unexpected(std::string("Bitte wähle 1 bis 5 Sterne."));
  }
  auto text = checked_text(form.text, "Bitte schreib ein paar Worte.");
  if (!text) return std::unexpected(text.error());
  auto body = common_body("bewertung", std::move(*text));
  body["rating"] = form.rating;
  body["publish"] = form.publish;
  // Name, role and city are checked and sent only when the review may be published; otherwise they
  // are ignored. A name is then required, while role and city may be empty and go out as empty
  // strings.
  if (form.publish) {
    std::string name(base::trim(form.name)), role(base::trim(form.role)),
        city(base::trim(form.city));
    std::size_t name_chars = base::char_count(name);
    if (name_chars < 1 || name_chars > kMaxNameChars) {
      return std::unexpected(
          std::string("Für die Website brauchen wir deinen Vornamen, höchstens 40 Zeichen."));
    }
    if (base::char_count(role) > kMaxRoleChars || base::char_count(city) > kMaxCityChars) {
      return std::unexpected(std::string("Beruf und Ort bitte kurz halten."));
    }
    body["name"] = std::move(name);
    body["role"] = std::move(role);
    body["city"] = std::move(city);
  }
  add_email(body, form.email);
  return post_ticket(client, body);
}

std::expected<std::string, std::string> send_support(const api::ApiClient& client,
                                                     const std::string& category,
                                                     const std::string& text,
                                                     const std::string& email) {
  // The match is exact. The category of send_review, "bewertung", is not in the list, so a support
  // ticket cannot pass for a review.
  if (std::find(kSupportTopics.begin(), kSupportTopics.end(), category) == kSupportTopics.end()) {
    return std::unexpected(std::string("Bitte wähle, worum es geht."));
  }
  auto checked = checked_text(text, "Bitte schreib kurz, worum es geht.");
  if (!checked) return std::unexpected(checked.error());
  auto body = common_body(category, std::move(*checked));
  add_email(body, email);
  return post_ticket(client, body);
}

// The transport's own error text is not passed on; a failed send, an unreadable reply and an
// unexpected status all give the same failure_text.
std::expected<std::string, std::string> post_ticket(const api::ApiClient& client,
                                                    const nlohmann::json& body) {
  if (!client.http) return std::unexpected(failure_text());
  api::HttpRequest request;
  request.method = api::HttpMethod::Post;
  request.url = client.base + "/v1/support";
  request.body = body.dump();
  request.content_type = "application/json";
  request.timeout_ms = kTicketTimeoutMs;
  auto response = client.http->send(request);
  if (!response) return std::unexpected(failure_text());
  // The body is parsed before the status is looked at, so a reply that is not a JSON object, such
  // as an HTML error page, is a failure even with status 200.
  auto reply = base::parse_json_strict(response->body);
  if (!reply || !reply->is_object()) return std::unexpected(failure_text());
  auto ticket = base::json_optional<std::string>(*reply, "ticket");
  auto message = base::json_optional<std::string>(*reply, "message");
  // Only a value of the wrong type fails here; an absent key is still allowed, as a success needs
  // no message and a refusal no ticket.
  if (!ticket || !message) return std::unexpected(failure_text());
  const int status = response->status;
  if (status >= 200 && status <= 299 && is_usable(*ticket)) return **ticket;
  // A 200 without a usable ticket skips both branches and ends in the general failure, as does a
  // 500 that carries a message.
  if ((status == 400 || status == 429) && is_usable(*message)) return std::unexpected(**message);
  return std::unexpected(failure_text());
}

}  // namespace wendrova::updates
