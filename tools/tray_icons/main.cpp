// Writes the tray's untinted images as PNG files named as in the icon theme, for the package
// to install: wendrova-tray-icons <folder>.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "desktop/desktop.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: wendrova-tray-icons <folder>\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (bool recording : {false, true}) {
    const std::string& png = wendrova::desktop::tray_shown_image(recording);
    std::ofstream out(dir / (wendrova::desktop::tray_icon_name(recording) + ".png"),
                      std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (!out) {
      std::cerr << "cannot write into " << dir << "\n";
      return 1;
    }
  }
  return 0;
}
