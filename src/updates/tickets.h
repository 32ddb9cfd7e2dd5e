// The review and support forms: each is checked, becomes one ticket posted to the maker's API
// without the installation's credential, and comes back as a ticket id or a German message.
// Every call blocks its thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "api/client.h"
#include "base/json.h"

namespace wendrova::updates {

// The maker's support address, named when a ticket could not be sent.
inline constexpr const char* kSupportEmail = "hilfe@wendrova.de";

struct ReviewForm {
  std::uint8_t rating = 0;
  bool publish = false;
  std::string text, name, role, city, email;
};

// The platform text of tickets ("Windows"), at most 40 characters.
std::string platform_name();

// The ticket id, or the first failed check's message, or the sending's failure text.
std::expected<std::string, std::string> send_review(const api::ApiClient& client,
                                                    const ReviewForm& form);
std::expected<std::string, std::string> send_support(const api::ApiClient& client,
                                                     const std::string& category,
                                                     const std::string& text,
                                                     const std::string& email);

// POST /v1/support with the body (keys in ascending byte order), 20 s at most. The server's
// message is passed on only for 400 and 429.
std::expected<std::string, std::string> post_ticket(const api::ApiClient& client,
                                                    const nlohmann::json& body);

}  // namespace wendrova::updates
