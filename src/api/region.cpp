/*
 * Turns a locale name into a yes or no on the region, and a stored node into an address that may
 * be used. The locale text is lowered once and then read piece by piece; the live lookup feeds
 * that parser, and the cached answer is taken from the lookup a single time. The node functions do
 * not look up the region themselves: the caller passes region and setting in as flags.
 */
#include "api/region.h"

#include <mutex>

#include "base/utf8.h"
#include "platform/platform.h"

namespace wendrova::api {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_two_letters(std::string_view piece) {
  return piece.size() == 2 && is_ascii_letter(piece[0]) && is_ascii_letter(piece[1]);
}

bool is_swiss_code(std::string_view code) { return code == "ch" || code == "li"; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool swiss_region_from_locale(std::string_view locale_name) {
  const std::string text = ascii_lower(locale_name);

  // A locale extension's region override ("en_US@rg=chzzzz") names the region outright.
  if (auto at = text.find("rg="); at != std::string::npos) {
    // at + 3 is at most the length of the text, so substr cannot throw; a short tail just yields
    // fewer than two characters.
    std::string_view after = std::string_view(text).substr(at + 3, 2);
    // An override for another country ends the search too: "de_CH@rg=uszzzz" gives false. Anything
    // but two letters falls through to the pieces below.
    if (is_two_letters(after)) return is_swiss_code(after);
  }

  std::string_view rest = text;
  // Encoding and modifiers go first, or "de_ch.utf-8" would give the piece "ch.utf", which is not
  // two letters.
  if (auto cut = rest.find_first_of(".@"); cut != std::string_view::npos) {
    rest = rest.substr(0, cut);
  }
  bool first = true;
  while (true) {
    auto sep = rest.find_first_of("_-");
    // Pieces of another length are passed over: "de-Latn-CH" is read as "de", "latn", "ch" and
    // gives true.
    std::string_view piece = rest.substr(0, sep);
    // The first piece is the language ("CH" alone is no region).
    if (!first && is_two_letters(piece)) return is_swiss_code(piece);
    first = false;
    if (sep == std::string_view::npos) return false;
    rest = rest.substr(sep + 1);
  }
}

bool swiss_region_now() {
  auto& system = platform::system();
  // A test value that is not valid UTF-8 is ignored and the real locale decides; an empty one
  // gives false.
  if (auto test = system.env("PARLENDO_TEST_REGION"); test && base::is_valid_utf8(*test)) {
    return swiss_region_from_locale(*test);
  }
  const std::string name = system.locale_name();
  if (name.empty() || !base::is_valid_utf8(name)) return false;
  return swiss_region_from_locale(name);
}

bool detect_swiss_region() {
  static std::once_flag once;
  static bool swiss = false;
  // Threads that arrive together wait for the one lookup, so reading the plain bool afterwards is
  // no race.
  std::call_once(once, [] { swiss = swiss_region_now(); });
  return swiss;
}

namespace swiss {

std::optional<std::string> usable_node(std::string_view api_base, std::string_view node) {
  std::string_view t = base::trim(node);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  // The credential and the audio go to this address, so only a secure one, or plain http
  // when the API itself is reached that way (a local server).
  const bool https = base::starts_with_ignoring_ascii_case(t, "https://");
  const bool http = base::starts_with_ignoring_ascii_case(t, "http://") &&
                    base::starts_with_ignoring_ascii_case(api_base, "http://");
  if (!https && !http) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> dictate_base(std::string_view api_base, const InstallStore& store,
                                        bool region, bool setting) {
  if (!region || !setting) return std::nullopt;
  // With either flag off the store is not asked at all.
  auto node = stored_swiss_node(store, api_base);
  if (!node) return std::nullopt;
  return usable_node(api_base, *node);
}

}  // namespace swiss
}  // namespace wendrova::api
