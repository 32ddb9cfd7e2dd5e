/*
 * Builds the application's fixed configuration and serves its embedded pages under a content
 * security policy. The context is filled once from the constants and holds a pointer to the asset
 * table, which later calls read. Serving a file looks it up by key, unpacks it and, for HTML, puts
 * a nonce into the body and a matching policy beside it. A separate check decides which window may
 * use which bridge operation.
 */
#include "bridge/app_config.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

#include "base/encoding.h"
#include "shell/panic.h"

namespace wendrova::bridge {
namespace {

constexpr std::string_view kProductName = "Wendrova";
constexpr std::string_view kIdentifier = "one.lenticorva.parlendo.desktop";
constexpr std::string_view kVersion = "1.3.4";
constexpr std::string_view kDescription = "Wendrova: sprechen statt tippen, auf dem Computer";
constexpr std::string_view kPackageName = "parlendo-desktop";

// The command channel of the page bridge: the desktop's own page scheme, and the loopback
// address on which the headless desktop serves its windows.
constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src wendrova: http://127.0.0.1:*";

constexpr std::string_view kUpdateEndpoint = "https://lenticorva.one/download/{{target}}.json";
// A minisign public-key file (comment line with the key id, then "Ed", the id and the key).
constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTVCMDY2OTEyNzRGREU3NgpSV1IyM2s4bmtXYXds"
    "UURnbVRnZkRtenhRMytqY0kzNjRld3cxdWRwSUUwbWdtWDhmb29abUNkMg==";

constexpr std::string_view kMimeTypes[][2] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
};

// Accepts exactly three unsigned numbers joined by dots, such as "1.3.4", and panics on anything
// else: "1.3" lacks the second dot, and "1.3.4-beta" has text after the last number.
SemanticVersion parse_version(std::string_view text) {
  SemanticVersion v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(at, end, *parts[i]);
    bool separator_ok = i < 2 ? (next != end && *next == '.') : next == end;
    if (ec != std::errc() || !separator_ok) {
      shell::panic("no semantic version: " + std::string(text));
    }
    at = next + 1;
  }
  return v;
}

// The comparison is case-sensitive, so "A.HTML" gets the generic binary type.
std::string mime_type(std::string_view key) {
  for (const auto& [ext, type] : kMimeTypes)
    if (key.ends_with(ext)) return std::string(type);
  return "application/octet-stream";
}

// Gives 32 hex digits from 16 random bytes. It panics when the random source fails, since a page
// must not go out with a predictable nonce.
std::string fresh_nonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    shell::panic("the system's random source failed");
  }
  return base::hex_encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, as it would match at every position and the loop
// would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// The context stores the address of assets, so the table must outlive the context and its copies.
AppContext build_app_context(const AssetTable& assets) {
  AppContext c;
  c.product_name = kProductName;
  c.identifier = kIdentifier;
  c.content_security_policy = kPolicy;
  c.page_bridge = true;
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.updater = base::Json::object();
  c.updater["endpoints"] = base::Json::array({kUpdateEndpoint});
  c.updater["pubkey"] = kUpdatePublicKey;
  c.updater["windows"] = {{"installMode", "passive"}};
  c.package = {std::string(kProductName),
               parse_version(kVersion),
               {},
               std::string(kDescription),
               std::string(kPackageName)};
  for (const char* op : {"emit", "emit_to", "listen", "unlisten"})
    c.access.push_back({op, {"main", "overlay"}});
  c.assets = &assets;
  return c;
}

// Denies by default: the page must come from the assets, and some grant must name both the
// operation and the window exactly.
bool page_may_use(const AppContext& context, std::string_view window, std::string_view operation,
                  bool page_from_assets) {
  if (!page_from_assets) return false;
  return std::ranges::any_of(context.access, [&](const AccessGrant& g) {
    return g.operation == operation && std::ranges::find(g.windows, window) != g.windows.end();
  });
}

// Rebuilds the stored policy directive by directive, adding the table's shared script hashes and
// those of this page to script-src. The order of directives is kept.
std::string page_policy(const AppContext& context, std::string_view page,
                        std::optional<std::string_view> nonce) {
  std::string scripts;
  for (auto h : context.assets->script_hashes) scripts += " " + std::string(h);
  for (auto h : context.assets->inline_hashes(page)) scripts += " " + std::string(h);
  std::string policy;
  std::string_view rest = context.content_security_policy;
  while (!rest.empty()) {
    auto end = rest.find("; ");
    std::string directive(rest.substr(0, end));
    // Without a further "; " the directive was the last one, and an empty rest ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (directive.starts_with("script-src")) directive += scripts;
    // A browser ignores 'unsafe-inline' in a directive that carries a nonce, so the nonce is added
    // just when the caller passes one; otherwise the page's inline styles would stop working.
    if (directive.starts_with("style-src") && nonce) {
      directive += " 'nonce-" + std::string(*nonce) + "'";
    }
    if (!policy.empty()) policy += "; ";
    policy += directive;
  }
  return policy;
}

// Gives nullopt for an unknown key and for a file that does not unpack. Files other than HTML get
// an empty policy.
std::optional<platform::PageFile> serve_asset(const AppContext& context, std::string_view path,
                                              std::string_view nonce) {
  // Query and fragment are not part of the key: "index.html?x=1" looks up "index.html".
  auto key = path.substr(0, path.find_first_of("?#"));
  const AssetFile* file = context.assets->find(key);
  if (file == nullptr) return std::nullopt;
  auto body = decompress(*file);
  if (!body) return std::nullopt;
  platform::PageFile out{std::move(*body), mime_type(key), ""};
  if (key.ends_with(".html")) {
    // This must be tested before the replacement removes the placeholder. Body and policy have to
    // carry the same nonce, or the browser refuses the styles marked with it.
    bool has_nonce = out.body.find(kStyleNoncePlaceholder) != std::string::npos;
    if (has_nonce) replace_all(out.body, kStyleNoncePlaceholder, nonce);
    out.content_security_policy =
        page_policy(context, key, has_nonce ? std::optional(nonce) : std::nullopt);
  }
  return out;
}

// Draws a new nonce for each call. The temporary string lives until the inner call returns, and by
// then its text has been copied into the result.
std::optional<platform::PageFile> serve_asset(const AppContext& context, std::string_view path) {
  return serve_asset(context, path, fresh_nonce());
}

}  // namespace wendrova::bridge
