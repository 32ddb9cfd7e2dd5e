// The front-end files built into the executable: each one brotli-compressed by the build, with
// the CSP hash sources of the scripts. Files are decompressed one at a time, per request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace wendrova::bridge {

// Written by the build into every `style` element of a page as its nonce attribute; serving a
// page replaces it with that load's nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__WENDROVA_STYLE_NONCE__";

struct AssetFile {
  std::string_view key;  // the path inside ui/ with a leading "/", "/index.html"
  std::span<const std::uint8_t> compressed;
  std::size_t plain_size = 0;
};

// The hash sources of one page's inline scripts.
struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const AssetFile> files;  // sorted by key
  // "'sha256-…'", one per script file of ui/, in key order.
  std::span<const std::string_view> script_hashes;
  std::span<const PageScriptHashes> page_hashes;  // one per HTML page

  const AssetFile* find(std::string_view key) const;
  // The page's own list; empty for a page without inline scripts or one that is no page.
  std::span<const std::string_view> inline_hashes(std::string_view page) const;
};

// The table the build generated from ui/.
const AssetTable& builtin_assets();

// The file as the build stored it. Fails only on data that is not the build's (a damaged
// table), with an English text for the log.
std::expected<std::string, std::string> decompress(const AssetFile& file);

}  // namespace wendrova::bridge
