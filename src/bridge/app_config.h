// The application's built-in configuration: identity, version, the pages' content security
// policy, the access list of the shell's page operations, the updater's settings and the asset
// table; and the serving of the table's files to the windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "bridge/assets.h"
#include "platform/window.h"

namespace wendrova::bridge {

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::string rgba;  // width * height * 4 bytes
};

// One shell operation the pages of some windows may call; only pages from the asset table.
struct AccessGrant {
  std::string operation;  // "emit", "emit_to", "listen", "unlisten"
  std::vector<std::string> windows;
};

struct AppContext {
  std::string product_name;
  std::string identifier;
  std::string content_security_policy;
  bool page_bridge = false;
  std::vector<std::string> bundle_icons;
  base::Json updater;  // {"endpoints": [...], "pubkey": ..., "windows": {"installMode": ...}}
  std::optional<RgbaImage> default_window_icon;
  PackageInfo package;
  std::vector<AccessGrant> access;
  const AssetTable* assets = nullptr;
};

// Assembles the fixed values once per start. The default window icon is an icon resource of a
// Windows executable; the desktops built so far have none, so it stays empty and the windows
// open without one.
AppContext build_app_context(const AssetTable& assets);

// Whether a page of that window may call the shell operation; a page that is not from the asset
// table may call none.
bool page_may_use(const AppContext& context, std::string_view window, std::string_view operation,
                  bool page_from_assets);

// The policy an HTML page is served with: the configured one, with the script hashes and the
// page's own hashes added to script-src and, when the page carries style nonces, the nonce to
// style-src.
std::string page_policy(const AppContext& context, std::string_view page,
                        std::optional<std::string_view> nonce);

// A file of the asset table for a request path ("/index.html"; a query or fragment is ignored),
// decompressed afresh. An HTML page has its style-nonce placeholder replaced by `nonce` and
// carries its policy. None for a path that is not in the table.
std::optional<platform::PageFile> serve_asset(const AppContext& context, std::string_view path,
                                              std::string_view nonce);
// The same with a fresh random nonce for this load.
std::optional<platform::PageFile> serve_asset(const AppContext& context, std::string_view path);

}  // namespace wendrova::bridge
