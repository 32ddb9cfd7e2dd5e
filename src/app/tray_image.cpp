// The tray images, drawn and encoded as PNG at first use.
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "app/desktop.h"

namespace wendrova::app {
namespace {

// Side length of the square image in pixels. The coordinates in inked are fixed to this 44-pixel
// grid, so the drawing does not scale with it.
constexpr int kSize = 44;

// The CRC-32 that PNG requires of each chunk, computed bytewise through a table built on the first
// call.
std::uint32_t crc32(const std::string& bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts the data alone, but the checksum covers type and data: the empty IEND has
// length 0 and still a checksum over its four letters.
void chunk(std::string& png, const char* type, const std::string& data) {
  put_u32(png, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type) + data;
  png += body;
  put_u32(png, crc32(body));
}

// A zlib stream of stored (uncompressed) blocks: the image is small.
std::string zlib_stored(const std::string& raw) {
  std::string out = "\x78\x01";
  std::size_t pos = 0;
  // Runs once even for empty input, because the stream needs a final block. The image has 44 rows
  // of 1 + 44 * 4 = 177 bytes, 7788 in all, and fits into one block.
  do {
    std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    bool last = pos + n == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    // The length is followed by its complement, both low byte first: 7788 is 0x1E6C, which gives
    // 6C 1E 93 E1.
    out.push_back(static_cast<char>(~n & 0xFF));
    out.push_back(static_cast<char>((~n >> 8) & 0xFF));
    out.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  // Adler-32 over the uncompressed bytes, stored high byte first, unlike the block lengths.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_u32(out, (b << 16) | a);
  return out;
}

// Coverage of a pixel by the microphone drawing (capsule, cradle, stand) and the dot.
bool inked(double x, double y, bool recording) {
  auto in_capsule = [](double px, double py) {
    double cx = 22, top = 8, bottom = 24, r = 6;
    if (py >= top && py <= bottom) return std::abs(px - cx) <= r;
    double dy = py < top ? py - top : py - bottom;
    return (px - cx) * (px - cx) + dy * dy <= r * r;
  };
  // The lower half of a ring. It reaches down to 33.5 and so overlaps the stand, which starts at
  // 32.
  double d = std::hypot(x - 22, y - 22);
  bool cradle = y >= 22 && d >= 9 && d <= 11.5;
  bool stand = std::abs(x - 22) <= 1.25 && y >= 32 && y <= 37;
  bool foot = std::abs(y - 37) <= 1.25 && std::abs(x - 22) <= 6;
  bool dot = recording && std::hypot(x - 36, y - 36) <= 6;
  return in_capsule(x, y) || cradle || stand || foot || dot;
}

// Tests four points in each pixel to smooth the edges: 0 to 4 hits give an alpha of 0, 63, 127,
// 191 or 255. The colour stays black, so alpha alone carries the shape.
std::string draw(bool recording) {
  std::string raw;
  for (int y = 0; y < kSize; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < kSize; ++x) {
      int hits = 0;
      for (int sy = 0; sy < 2; ++sy)
        for (int sx = 0; sx < 2; ++sx)
          hits += inked(x + 0.25 + sx * 0.5, y + 0.25 + sy * 0.5, recording);
      raw += std::string(3, '\0');
      raw.push_back(static_cast<char>(hits * 255 / 4));
    }
  }
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, kSize);
  put_u32(header, kSize);
  // The explicit length keeps the zero bytes, at the first of which a plain literal would end.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", zlib_stored(raw));
  chunk(png, "IEND", "");
  return png;
}

}  // namespace

// The first call draws both images, whichever is asked for; later calls only hand out references
// to them.
const std::string& tray_image(bool recording) {
  static const std::string normal = draw(false);
  static const std::string with_dot = draw(true);
  return recording ? with_dot : normal;
}

}  // namespace wendrova::app
