// An update host that sends without end, or a package far larger than memory should hold: the
// check and the download keep the program's resident memory small. Linux's peak mark is reset
// before each check, so the figure is the check's own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "update_fixture.h"

namespace wendrova::updates {
namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kMemoryBound = 100 * kMiB;

// A field of /proc/self/status in bytes ("VmHWM:   1234 kB").
std::int64_t status_bytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1)) * 1024;
  }
  return -1;
}

// How far the resident set rose above its level before fn, at its highest while fn ran.
std::int64_t peak_growth(const std::function<void()>& fn) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::int64_t before = status_bytes("VmRSS");
  fn();
  return status_bytes("VmHWM") - before;
}

class UpdateMemoryTest : public UpdateAppTest {
 protected:
  void SetUp() override {
    UpdateAppTest::SetUp();
    if (IsSkipped()) return;
    port_ = host_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serving_ = std::thread([this] { host_.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    hl_->system_.set_env("WENDROVA_UPDATE_HOST", base);
    hl_->system_.set_env("WENDROVA_UPDATE_HOST_OLD", base);
  }
  void TearDown() override {
    host_.stop();
    if (serving_.joinable()) serving_.join();
    UpdateAppTest::TearDown();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Server host_;
  int port_ = 0;
  std::thread serving_;
};

TEST_F(UpdateMemoryTest, AManifestWithoutEndIsCutOffEarly) {
  host_.Get("/download/windows.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      static const std::string blanks(64 << 10, ' ');
      return sink.write(blanks.data(), blanks.size());
    });
  });
  const std::int64_t growth = peak_growth([&] { check_for_update(handle_, false); });
  std::printf("peak growth during an endless manifest: %.1f MiB\n",
              static_cast<double>(growth) / kMiB);
  EXPECT_LT(growth, kMemoryBound);
  EXPECT_FALSE(pending_update_version());
}

TEST_F(UpdateMemoryTest, ALargePackageGoesToItsFileAndIsVerifiedFromThere) {
  // 160 MiB of varied bytes, written and signed from a file so the test holds none of it.
  testing::TempDir dir;
  const auto package = dir / "paket";
  {
    std::ofstream out(package, std::ios::binary);
    std::string block(kMiB, '\0');
    for (int b = 0; b < 160; ++b) {
      for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(b + i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::uint64_t size = std::filesystem::file_size(package);
  const std::string signature = keys_.sign_file(package);
  ASSERT_FALSE(signature.empty());
  const base::Json manifest = {
      {"version", "9.0.0"},
      {"notes", ""},
      {"pub_date", "2026-12-01T10:00:00Z"},
      {"platforms",
       {{"windows-x86_64", {{"url", base() + "/packages/9.0.0"}, {"signature", signature}}}}}};
  host_.Get("/download/windows.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest.dump(), "application/json");
  });
  host_.Get("/packages/9.0.0", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        size, "application/octet-stream",
        [package](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::ifstream in(package, std::ios::binary);
          in.seekg(static_cast<std::streamoff>(offset));
          std::string piece(std::min<std::size_t>(length, 1 << 20), '\0');
          in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
          return sink.write(piece.data(), static_cast<std::size_t>(in.gcount()));
        });
  });

  const std::int64_t growth = peak_growth([&] { check_for_update(handle_, false); });
  std::printf("peak growth during a 160 MiB package: %.1f MiB\n",
              static_cast<double>(growth) / kMiB);
#ifndef __SANITIZE_ADDRESS__
  // The address sanitizer keeps freed pieces in its quarantine, so only a plain build shows
  // what the streaming holds.
  EXPECT_LT(growth, kMemoryBound);
#endif
  ASSERT_EQ(pending_update_version(), "9.0.0");
  const auto file = update_state().pending.lock()->value().file;
  EXPECT_EQ(std::filesystem::file_size(file), size);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace wendrova::updates
