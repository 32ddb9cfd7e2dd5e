// The sign-in listener's reading of a connection: the bytes arrive in pieces (the first input
// byte sets their size), are read until the request is complete or the input ends, and are
// answered. Only the redirect with the exact state may end the wait, a grant or code is always
// a short token, and every answer is a whole HTTP response.
#include <cstdlib>
#include <string>

#include "account/browser_signin.h"
#include "fuzz_support.h"

namespace {

using wendrova::account::RedirectOutcome;

const std::string kState = "0123456789abcdef0123456789abcdef";

bool is_token(const std::string& text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void check_reply(const std::string& request, const wendrova::account::SignInReply& reply) {
  if (!reply.outcome) {
    if (!reply.response.starts_with("HTTP/1.1 404 Not Found\r\n")) std::abort();
    return;
  }
  if (request.find("state=" + kState) == std::string::npos) std::abort();
  const auto& outcome = *reply.outcome;
  if (outcome.kind == RedirectOutcome::Kind::Grant && !is_token(outcome.text, 20, 128))
    std::abort();
  if (outcome.kind == RedirectOutcome::Kind::Code && !is_token(outcome.text, 1, 32)) std::abort();
  if (outcome.kind == RedirectOutcome::Kind::Failed) std::abort();
  constexpr std::string_view kLength = "Content-Length: ";
  const auto at = reply.response.find(kLength);
  const auto head_end = reply.response.find("\r\n\r\n");
  if (!reply.response.starts_with("HTTP/1.1 200 OK\r\n") || at == std::string::npos ||
      head_end == std::string::npos) {
    std::abort();
  }
  const auto length = std::stoul(reply.response.substr(at + kLength.size()));
  if (reply.response.size() - head_end - 4 != length) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendrova;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0];
  std::string_view rest = fuzz::as_text(data + 1, size - 1);
  std::string request;
  while (!rest.empty() && !wendrova::account::sign_in_request_complete(request)) {
    const auto take = std::min(piece, rest.size());
    request.append(rest.substr(0, take));
    rest.remove_prefix(take);
  }
  if (request.size() > 8191 + piece) std::abort();
  for (auto provider :
       {wendrova::account::SignInProvider::Google, wendrova::account::SignInProvider::Microsoft}) {
    check_reply(request, wendrova::account::examine_sign_in_request(request, kState, provider));
  }
  return 0;
}
