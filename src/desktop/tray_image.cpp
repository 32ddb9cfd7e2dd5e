// The tray images, drawn and encoded as PNG at first use.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "storage/data_dir.h"

namespace wendrova::desktop {
namespace {

// Draws a microphone, with or without a recording dot, and encodes it as PNG without an image
// library. Two renderings share the shape test inked: a 44-pixel one in black whose alpha alone
// carries the shape, and a 48-pixel one in colour with a dark edge. Both produce rows of a filter
// byte plus RGBA pixels, which encode wraps in a stored zlib stream and PNG chunks. The finished
// strings are kept for the life of the program and handed out together by tray_images.
constexpr int kSize = 44;

// The CRC-32 that PNG chunks need, a byte at a time through a table built on the first call. Each
// entry is its index after eight shift steps: 128 reaches 1 after seven, so t[128] is 0xEDB88320.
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
  // Reading the bytes as unsigned char keeps values from 0x80 up from being sign-extended before
  // the XOR.
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Most significant byte first, as PNG requires: 48 becomes 00 00 00 30.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts the data alone, while the checksum covers type and data. An empty IEND
// therefore has length 0 but still a checksum over its four letters.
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
  // Runs at least once, so empty input still gets a final block. A stored block holds at most
  // 65535 bytes, and both drawings (7788 and 9264 bytes) fit in one.
  do {
    std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    bool last = pos + n == raw.size();
    out.push_back(last ? 1 : 0);
    // Length and its complement, low byte first: 7788 is 0x1E6C and gives 6C 1E 93 E1.
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xFF));
    out.push_back(static_cast<char>((~n >> 8) & 0xFF));
    out.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  // Adler-32 over the uncompressed bytes. The modulus keeps both sums within 16 bits, so they pack
  // into one word, written high byte first unlike the block length.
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
    // Distance beyond the straight part, which rounds both ends: the capsule spans y 2 to 30.
    double dy = py < top ? py - top : py - bottom;
    return (px - cx) * (px - cx) + dy * dy <= r * r;
  };
  double d = std::hypot(x - 22, y - 22);
  // The lower half of a ring. Its inner radius of 9 leaves a gap of 1 below the capsule, and its
  // bottom at 33.5 overlaps the stand, which starts at 32.
  bool cradle = y >= 22 && d >= 9 && d <= 11.5;
  bool stand = std::abs(x - 22) <= 1.25 && y >= 32 && y <= 37;
  bool foot = std::abs(y - 37) <= 1.25 && std::abs(x - 22) <= 6;
  bool dot = recording && std::hypot(x - 36, y - 36) <= 6;
  return in_capsule(x, y) || cradle || stand || foot || dot;
}

// An RGBA PNG of rows that each start with their filter byte.
std::string encode(const std::string& raw, int size) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(size));
  put_u32(header, static_cast<std::uint32_t>(size));
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", zlib_stored(raw));
  chunk(png, "IEND", "");
  return png;
}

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
      // Two by two samples give five alpha steps: 0, 63, 127, 191 and 255.
      raw.push_back(static_cast<char>(hits * 255 / 4));
    }
  }
  return encode(raw, kSize);
}

// The untinted drawing: the 44-pixel drawing 2 px in from each side, so that its dark edge of
// 2 px fits. Samples on a 4 x 4 grid per pixel; each sample is the dot (accent), the
// microphone (light), within the edge of either (dark) or clear.
constexpr int kShownSize = kSize + 4;
// 48 pixels of 4 samples make a grid of 192 by 192.
constexpr int kGrid = 4;
constexpr double kEdge = 2.0;
struct Rgb {
  int r, g, b;
};
constexpr Rgb kLight{0xF4, 0xEF, 0xE7};
constexpr Rgb kDark{0x16, 0x12, 0x0E};
constexpr Rgb kAccent{0xD4, 0x43, 0x0F};

std::string draw_shown(bool recording) {
  constexpr int n = kShownSize * kGrid;
  constexpr double step = 1.0 / kGrid;
  // Sample 0 lies at -1.875 and sample 191 at 45.875, so the margin on each side falls outside the
  // 44-pixel drawing.
  auto at = [](int i) { return (i + 0.5) * step - 2.0; };  // sample to drawing coordinates
  std::vector<std::uint8_t> mic(n * n), dot(n * n);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      bool any = inked(at(i), at(j), recording);
      // Repeats the circle in inked. Centre and radius must agree in both, or part of the dot is
      // coloured as microphone.
      bool is_dot = recording && std::hypot(at(i) - 36, at(j) - 36) <= 6;
      dot[j * n + i] = is_dot;
      mic[j * n + i] = any && !is_dot;
    }
  }
  // The edge: every sample within kEdge of an inked one.
  const int reach = static_cast<int>(kEdge * kGrid);
  // A separate plane, so that edge samples do not grow further edges of their own.
  std::vector<std::uint8_t> edge(n * n);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      if (!mic[j * n + i] && !dot[j * n + i]) continue;
      for (int dj = -reach; dj <= reach; ++dj) {
        for (int di = -reach; di <= reach; ++di) {
          int y = j + dj, x = i + di;
          // Clips to the grid and to a disc of radius 8 samples: an offset of 5 and 6 (61) is
          // inside, 6 and 6 (72) is not.
          if (x < 0 || y < 0 || x >= n || y >= n || di * di + dj * dj > reach * reach) continue;
          edge[y * n + x] = 1;
        }
      }
    }
  }
  std::string raw;
  for (int y = 0; y < kShownSize; ++y) {
    raw.push_back(0);
    for (int x = 0; x < kShownSize; ++x) {
      int r = 0, g = 0, b = 0, covered = 0;
      for (int sy = 0; sy < kGrid; ++sy) {
        for (int sx = 0; sx < kGrid; ++sx) {
          int k = (y * kGrid + sy) * n + x * kGrid + sx;
          // The order decides the colour, because edge is also set on the inked samples
          // themselves.
          const Rgb* c = dot[k] ? &kAccent : mic[k] ? &kLight : edge[k] ? &kDark : nullptr;
          if (c == nullptr) continue;
          r += c->r;
          g += c->g;
          b += c->b;
          ++covered;
        }
      }
      // Avoids a division by zero and leaves the pixel fully transparent.
      if (covered == 0) {
        raw += std::string(4, '\0');
        continue;
      }
      // Averages over covered samples only, so clear ones lower the alpha without darkening the
      // colour. Four dark samples give red 22 and alpha 63.
      raw.push_back(static_cast<char>(r / covered));
      raw.push_back(static_cast<char>(g / covered));
      raw.push_back(static_cast<char>(b / covered));
      raw.push_back(static_cast<char>(covered * 255 / (kGrid * kGrid)));
    }
  }
  return encode(raw, kShownSize);
}

}  // namespace

// The first call draws both variants, whichever is asked for; the returned references stay valid
// afterwards.
const std::string& tray_image(bool recording) {
  static const std::string normal = draw(false);
  static const std::string with_dot = draw(true);
  return recording ? with_dot : normal;
}

const std::string& tray_shown_image(bool recording) {
  static const std::string normal = draw_shown(false);
  static const std::string with_dot = draw_shown(true);
  return recording ? with_dot : normal;
}

std::string tray_icon_name(bool recording) {
  return std::string(storage::kAppId) + (recording ? "-tray-recording" : "-tray");
}

platform::TrayImage tray_images(bool recording) {
  return {tray_image(recording), true, tray_shown_image(recording), tray_icon_name(recording)};
}

}  // namespace wendrova::desktop
