// Shared by the request, sending and file-mode tests: a stand-in server, a plain-codec
// installation record in a test folder, and stored recordings made from samples.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/install.h"
#include "api/request.h"
#include "audio/recordings.h"
#include "audio/segments.h"
#include "platform/headless/headless.h"
#include "standin/server.h"
#include "support/support.h"

namespace wendrova::dictation {

// A 440 Hz tone at a level well above the silence threshold.
inline std::vector<float> tone_samples(std::size_t n, float amplitude = 0.3f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 *
                                                     static_cast<double>(i) / 16000.0));
  }
  return out;
}

inline api::InstallStore plain_store(const std::filesystem::path& dir, std::string_view name) {
  api::InstallStore store;
  store.data_dir = dir;
  store.records = storage::ProtectedStore{dir, false};
  store.name = std::string(name);
  return store;
}

// A dictation waiting to be sent, as completion leaves it.
inline audio::Meta pending_dictation(std::string id = "1700000000000-0000abcd") {
  audio::Meta meta;
  meta.id = std::move(id);
  meta.kind = audio::RecordingKind::kDictation;
  meta.state = audio::RecordingState::kPending;
  meta.created_at = 1'700'000'000'000;
  meta.ended_at = 1'700'000'005'000;
  meta.language = "de";
  meta.smooth = true;
  return meta;
}

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hl_ = &platform::headless::install();
    ASSERT_TRUE(server_.start());
    auto client = api::make_api_client(server_.base_url());
    ASSERT_TRUE(client) << client.error();
    service_.client = std::move(*client);
    service_.store = plain_store(dir_.path(), api::kInstallCliRecord);
    service_.data_dir = dir_.path();
  }

  void script(std::string path, int status, std::string body, std::uint64_t times = 1) {
    standin::Script s;
    s.path = std::move(path);
    s.status = status;
    s.body = std::move(body);
    s.times = times;
    server_.script(std::move(s));
  }

  // A recording folder holding meta.json and the samples as its segments.
  std::filesystem::path store_recording(const audio::Meta& meta,
                                        const std::vector<float>& samples) {
    auto folder = dir_.path() / "recordings" / meta.id;
    std::filesystem::create_directories(folder);
    auto writer = audio::open_segment_writer(folder);
    EXPECT_TRUE(writer);
    if (!writer) return folder;
    EXPECT_TRUE(audio::write_samples(*writer, samples));
    EXPECT_TRUE(audio::finish_segments(std::move(*writer)));
    EXPECT_TRUE(audio::write_meta(folder, meta));
    return folder;
  }

  std::vector<standin::RecordedRequest> dictations() const {
    return server_.requests_to("/v1/dictate");
  }

  platform::headless::HeadlessBackend* hl_ = nullptr;
  testing::TempDir dir_;
  standin::Server server_;
  api::ProcessingService service_;
};

}  // namespace wendrova::dictation
