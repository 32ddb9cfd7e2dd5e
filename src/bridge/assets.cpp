/*
 * Finds built-in files and the hashes of a page's inline scripts by exact key, and unpacks a file
 * into a new string.
 */
#include "bridge/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace wendrova::bridge {

const AssetFile* AssetTable::find(std::string_view key) const {
  // Binary search relies on the key order of files; it yields the first key not below the wanted
  // one, hence the equality check.
  auto it = std::ranges::lower_bound(files, key, {}, &AssetFile::key);
  if (it == files.end() || it->key != key) return nullptr;
  return &*it;
}

std::span<const std::string_view> AssetTable::inline_hashes(std::string_view page) const {
  for (const auto& p : page_hashes)
    if (p.page == page) return p.hashes;
  return {};
}

std::expected<std::string, std::string> decompress(const AssetFile& file) {
  std::string out(file.plain_size, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t size = out.size();
  auto result = BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.plain_size) {
    return std::unexpected("asset " + std::string(file.key) + " does not decompress");
  }
  return out;
}

}  // namespace wendrova::bridge
