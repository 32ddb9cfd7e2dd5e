// A running application (its loop on a thread of its own) with Core on the stand-in, and
// recordings stored in its data folder as a finished dictation leaves them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "api/install.h"
#include "audio/recordings.h"
#include "audio/segments.h"
#include "core/core.h"
#include "send_fixture.h"
#include "shell/app.h"
#include "storage/data_dir.h"

namespace wendrova::dictation {

class RunningAppTest : public StandinTest {
 protected:
  void SetUp() override {
    testing::set_env("LOCALAPPDATA", dir_.path().string());
    testing::set_env("XDG_RUNTIME_DIR", dir_.path().string());
    StandinTest::SetUp();
    data_ = storage::data_dir();
    // The data folder is the process's own and other tests leave recordings in it.
    std::filesystem::remove_all(data_ / "recordings");
    std::filesystem::remove(data_ / "history.json");
    auto client = api::make_api_client(server_.base_url());
    ASSERT_TRUE(client);
    core_ = std::make_shared<core::Core>(api::install_store(data_), *client,
                                         storage::default_settings(), base::default_clock().now());
    shell::Builder builder;
    builder.manage(core_);
    builder.setup([](shell::AppHandle& app) -> std::expected<void, std::string> {
      platform::WindowOptions w;
      w.label = "main";
      return app.windows().create(w);
    });
    auto built = builder.build();
    ASSERT_TRUE(built);
    app_.emplace(std::move(*built));
    handle_ = app_->handle();
    loop_ = std::thread([this] { app_->run([](shell::AppHandle&, shell::RunEvent&) {}); });
    while (!hl_->windows_.window("main")) std::this_thread::yield();
  }

  void TearDown() override {
    hl_->loop_.quit(0);
    loop_.join();
  }

  // A recording folder of the data folder with meta.json and `samples` of a tone.
  std::filesystem::path stored(const audio::Meta& meta, std::size_t samples = 16000) {
    auto folder = data_ / "recordings" / meta.id;
    std::filesystem::create_directories(folder);
    auto writer = audio::open_segment_writer(folder);
    EXPECT_TRUE(writer && audio::write_samples(*writer, tone_samples(samples)));
    EXPECT_TRUE(audio::finish_segments(std::move(*writer)));
    EXPECT_TRUE(audio::write_meta(folder, meta));
    return folder;
  }

  std::filesystem::path data_;
  std::shared_ptr<core::Core> core_;
  std::optional<shell::App> app_;
  shell::AppHandle handle_;
  std::thread loop_;
};

}  // namespace wendrova::dictation
