// The tray's untinted images as a panel's toolkit decodes them: a light microphone with a dark
// edge that reads on dark and on light panels, and the recording image's accent dot.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "desktop/desktop.h"
#include "support/support.h"

namespace wendrova::desktop::tray_image_test {
namespace {

struct Pixel {
  int r, g, b, a;
};

class Decoded {
 public:
  explicit Decoded(const std::string& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pixbuf_ = gdk_pixbuf_loader_get_pixbuf(loader);
      if (pixbuf_ != nullptr) g_object_ref(pixbuf_);
    }
    g_object_unref(loader);
  }
  ~Decoded() {
    if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
  }
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;

  bool ok() const { return pixbuf_ != nullptr && gdk_pixbuf_get_has_alpha(pixbuf_); }
  int size() const { return gdk_pixbuf_get_width(pixbuf_); }
  Pixel at(int x, int y) const {
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_) +
                      x * gdk_pixbuf_get_n_channels(pixbuf_);
    return {p[0], p[1], p[2], p[3]};
  }

 private:
  GdkPixbuf* pixbuf_ = nullptr;
};

int brightness(const Pixel& p) { return (p.r * 299 + p.g * 587 + p.b * 114) / 1000; }
bool light(const Pixel& p) { return p.a == 255 && brightness(p) > 200; }
bool dark(const Pixel& p) { return p.a == 255 && brightness(p) < 40; }
bool accent(const Pixel& p) { return p.a == 255 && p.r > 180 && p.g < 100 && p.b < 60; }
bool clear(const Pixel& p) { return p.a == 0; }

TEST(TrayShownImage, ALightDrawingWithADarkEdgeAndAnAccentDotWhileRecording) {
  // Places in the 48-pixel image (the drawing sits 2 px in): the capsule's middle, the edge
  // above the capsule, the dot's middle, the edge below the dot, a corner.
  struct Case {
    const char* place;
    int x, y;
    bool (*normal)(const Pixel&);
    bool (*recording)(const Pixel&);
  };
  const Case cases[] = {
      {"capsule", 24, 18, light, light}, {"edge above the capsule", 24, 3, dark, dark},
      {"dot", 38, 38, clear, accent},    {"edge below the dot", 38, 45, clear, dark},
      {"corner", 0, 0, clear, clear},    {"stand", 24, 36, light, light},
  };
  for (bool recording : {false, true}) {
    Decoded image(tray_shown_image(recording));
    ASSERT_TRUE(image.ok()) << "the image does not decode as RGBA PNG";
    EXPECT_EQ(image.size(), 48);
    for (const auto& c : cases) {
      const Pixel p = image.at(c.x, c.y);
      EXPECT_TRUE((recording ? c.recording : c.normal)(p))
          << c.place << (recording ? " (recording)" : "") << ": " << p.r << "," << p.g << "," << p.b
          << " alpha " << p.a;
    }
  }
  // The template drawing stays black on a clear ground.
  Decoded drawn(tray_image(true));
  ASSERT_TRUE(drawn.ok());
  EXPECT_EQ(drawn.size(), 44);
  const Pixel capsule = drawn.at(22, 16);
  EXPECT_EQ(capsule.a, 255);
  EXPECT_EQ(capsule.r + capsule.g + capsule.b, 0);
}

// The program's icon in every size it is installed in: the rounded square of the drawing
// (8 to 248 of 256) fills the picture, none is cut off or drawn small in a corner.
TEST(ProgramIcon, EverySizeShowsTheWholeDrawing) {
  const std::filesystem::path root(WENDROVA_SOURCE_DIR);
  const std::pair<const char*, int> files[] = {
      {"icons/32x32.png", 32},
      {"icons/128x128.png", 128},
      {"icons/128x128@2x.png", 256},
      {"ui/icon.png", 256},
  };
  for (const auto& [file, size] : files) {
    SCOPED_TRACE(file);
    Decoded image(testing::read_file(root / file));
    ASSERT_TRUE(image.ok()) << "does not decode as RGBA PNG";
    ASSERT_EQ(image.size(), size);
    int left = size, top = size, right = -1, bottom = -1;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        if (image.at(x, y).a < 128) continue;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    const int from = size * 8 / 256, to = size * 248 / 256 - 1;
    for (auto [edge, want] : {std::pair{left, from}, std::pair{top, from}, std::pair{right, to},
                              std::pair{bottom, to}}) {
      EXPECT_NEAR(edge, want, 1 + size / 64)
          << "the drawing spans " << left << "," << top << " to " << right << "," << bottom;
    }
    // The middle is the square's colour, not the ground.
    EXPECT_EQ(image.at(size / 2, size * 7 / 8).a, 255);
  }
}

}  // namespace
}  // namespace wendrova::desktop::tray_image_test
