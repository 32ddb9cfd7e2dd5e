// A built application on the headless desktop with Core in a test data folder, and a way to
// call the dispatcher directly and wait for the call's one answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "api/client.h"
#include "api/install.h"
#include "bridge/dispatcher.h"
#include "core/core.h"
#include "platform/headless/headless.h"
#include "shell/app.h"
#include "storage/protected_store.h"
#include "support/support.h"

namespace wendrova::bridge {

struct Answer {
  bool ok = false;
  std::string body;  // the JSON text of the value or of the failure
  bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << (a.ok ? "ok " : "fail ") << a.body;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hl_ = &platform::headless::install();
    hl_->system_.set_env("XDG_RUNTIME_DIR", dir_.path().string());
    hl_->system_.set_env("PARLENDO_API", api_url_);
    hl_->system_.set_env("WENDROVA_UPDATE_HOST", api_url_);
    hl_->system_.set_env("WENDROVA_UPDATE_HOST_OLD", api_url_);
    hl_->system_.set_env("WENDROVA_WEBSITE", api_url_);
    // The region is decided once per process; every test of this program sees Switzerland.
    hl_->system_.set_env("PARLENDO_TEST_REGION", "de_CH");
    hl_->system_.set_env("XDG_DOWNLOAD_DIR", downloads_.path().string());
    api::InstallStore store;
    store.data_dir = dir_.path();
    store.records = storage::ProtectedStore{dir_.path(), false};
    auto client = api::make_api_client(api_url_);
    ASSERT_TRUE(client) << client.error();
    core_ = std::make_shared<core::Core>(store, *client, storage::default_settings(),
                                         base::default_clock().now());
    shell::Builder builder;
    builder.manage(core_);
    auto built = builder.build();
    ASSERT_TRUE(built) << built.error();
    app_.emplace(std::move(*built));
    handle_ = app_->handle();
  }

  // Calls the dispatcher as the shell does; none when it did not take the call.
  std::optional<Answer> call(const std::string& command, const std::string& args_json = "{}") {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    auto args = base::parse_json_strict(args_json);
    EXPECT_TRUE(args) << args_json;
    shell::Invoke invoke{"main", command, args ? *args : base::Json::object(),
                         shell::Reply([promise](bool ok, std::string body) {
                           promise->set_value({ok, std::move(body)});
                         })};
    if (!invoke_handler(handle_, invoke)) return std::nullopt;
    invoke = shell::Invoke{"main", "", {}, shell::Reply([](bool, std::string) {})};
    if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << command << " was not answered";
      return std::nullopt;
    }
    return answered.get();
  }

  static Answer ok(const std::string& json) { return {true, json}; }
  static Answer fail(const std::string& text) { return {false, base::to_compact_json(text)}; }

  // The server, the update hosts and the website. Nothing listens at the default, so a
  // command that asks them fails at once; a test with a stand-in sets it before SetUp.
  std::string api_url_ = "http://127.0.0.1:9";
  testing::TempDir dir_;
  testing::TempDir downloads_;
  platform::headless::HeadlessBackend* hl_ = nullptr;
  std::shared_ptr<core::Core> core_;
  std::optional<shell::App> app_;
  shell::AppHandle handle_;
};

}  // namespace wendrova::bridge
