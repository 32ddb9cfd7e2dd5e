// Build step: turns the front-end folder into a C++ source with the asset table. Every file is
// brotli-compressed; every `style` element of a page gets the style-nonce placeholder first;
// every script file and every inline script of a page gets its CSP hash source.
//
//   embed_assets assets <ui-dir> <out.cpp>
//   embed_assets text <file> <out.h> <namespace> <constant>   (a file as a string_view header)
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/assets.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes only when the content changed, so that an unchanged front end rebuilds nothing.
void write_file(const fs::path& path, const std::string& content) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    if (read_file(path) == content) return;
  }
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string hash_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  std::string b64(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(size));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli failed");
  }
  out.resize(size);
  return out;
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Position of the next start tag `<name` (followed by white space, "/" or ">") at or after
// from, ignoring case; npos when there is none.
std::size_t find_tag(const std::string& lower_html, const std::string& name, std::size_t from) {
  std::string open = "<" + name;
  for (auto at = lower_html.find(open, from); at != std::string::npos;
       at = lower_html.find(open, at + 1)) {
    auto next = at + open.size();
    if (next >= lower_html.size()) return std::string::npos;
    char c = lower_html[next];
    if (c == '>' || c == '/' || std::isspace(static_cast<unsigned char>(c))) return at;
  }
  return std::string::npos;
}

std::string with_style_nonces(const std::string& html) {
  std::string out;
  std::string low = lower(html);
  std::size_t copied = 0;
  for (auto at = find_tag(low, "style", 0); at != std::string::npos;
       at = find_tag(low, "style", at + 1)) {
    auto insert = at + 6;
    out.append(html, copied, insert - copied);
    out += " nonce=\"";
    out += wendrova::bridge::kStyleNoncePlaceholder;
    out += "\"";
    copied = insert;
  }
  out.append(html, copied);
  return out;
}

// The contents of the page's `script` elements that have no src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  std::string low = lower(html);
  for (auto at = find_tag(low, "script", 0); at != std::string::npos;
       at = find_tag(low, "script", at + 1)) {
    auto tag_end = low.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(at, tag_end - at);
    auto close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    static const std::regex src_attribute(R"(\ssrc\s*=)");
    if (!std::regex_search(tag, src_attribute))
      scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
  }
  return scripts;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string byte_array(const std::string& name, const std::string& bytes) {
  std::string out = "alignas(8) constexpr std::uint8_t " + name + "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out += "\n    ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
    out += ',';
  }
  return out + "\n};\n";
}

bool is_page(const std::string& key) { return key.ends_with(".html"); }

int embed_assets(const fs::path& dir, const fs::path& out_path) {
  std::map<std::string, fs::path> files;  // sorted by key
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    files["/" + fs::relative(entry.path(), dir).generic_string()] = entry.path();
  }

  std::string data, table, hashes, pages, page_table;
  std::size_t index = 0, page_index = 0;
  for (const auto& [key, path] : files) {
    std::string plain = read_file(path);
    if (is_page(key)) {
      plain = with_style_nonces(plain);
      std::string list = "kPageHashes" + std::to_string(page_index);
      auto scripts = inline_scripts(plain);
      if (scripts.empty()) {
        page_table += "    {" + quoted(key) + ", {}},\n";
      } else {
        pages += "constexpr std::string_view " + list + "[] = {";
        for (const auto& s : scripts) pages += quoted(hash_source(s)) + ", ";
        pages += "};\n";
        page_table += "    {" + quoted(key) + ", " + list + "},\n";
      }
      ++page_index;
    }
    if (key.ends_with(".js")) hashes += "    " + quoted(hash_source(plain)) + ",\n";
    std::string name = "kFile" + std::to_string(index++);
    data += byte_array(name, compress(plain));
    table += "    {" + quoted(key) + ", " + name + ", " + std::to_string(plain.size()) + "},\n";
  }

  std::string out =
      "// Generated by tools/embed from ui/: do not edit.\n"
      "#include <cstdint>\n#include <string_view>\n\n#include \"bridge/assets.h\"\n\n"
      "namespace wendrova::bridge {\nnamespace {\n\n" +
      data + "\nconstexpr AssetFile kFiles[] = {\n" + table + "};\n\n";
  out += hashes.empty() ? "constexpr std::span<const std::string_view> kScriptHashes{};\n"
                        : "constexpr std::string_view kScriptHashes[] = {\n" + hashes + "};\n";
  out += pages;
  out += page_table.empty() ? "constexpr std::span<const PageScriptHashes> kPages{};\n"
                            : "constexpr PageScriptHashes kPages[] = {\n" + page_table + "};\n";
  out +=
      "\n}  // namespace\n\nconst AssetTable& builtin_assets() {\n"
      "  static const AssetTable table{kFiles, kScriptHashes, kPages};\n  return table;\n}\n\n"
      "}  // namespace wendrova::bridge\n";
  write_file(out_path, out);
  return 0;
}

int embed_text(const fs::path& file, const fs::path& out_path, const std::string& ns,
               const std::string& name) {
  std::string text = read_file(file);
  const std::string delimiter = "embed";
  if (text.find(")" + delimiter + "\"") != std::string::npos) {
    throw std::runtime_error(file.string() + " holds the raw-string delimiter");
  }
  std::string out = "// Generated by tools/embed from " + file.filename().string() +
                    ": do not edit.\n#pragma once\n\n#include <string_view>\n\nnamespace " + ns +
                    " {\n\ninline constexpr std::string_view " + name + " =\n    R\"" + delimiter +
                    "(" + text + ")" + delimiter + "\";\n\n}  // namespace " + ns + "\n";
  write_file(out_path, out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 3 && args[0] == "assets") return embed_assets(args[1], args[2]);
    if (args.size() == 5 && args[0] == "text") {
      return embed_text(args[1], args[2], args[3], args[4]);
    }
    std::cerr << "usage: embed_assets assets <ui-dir> <out.cpp>\n"
                 "       embed_assets text <file> <out.h> <namespace> <constant>\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
}
