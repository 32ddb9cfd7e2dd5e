// The account tests' application: Core with a plain installation record in a test folder and
// an API client for the stand-in, the main window on the headless platform, and helpers to
// script the stand-in and watch the events the main window got.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/api_test_support.h"
#include "api/client.h"
#include "api/install.h"
#include "base/json.h"
#include "core/core.h"
#include "platform/headless/headless.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "standin/server.h"
#include "storage/settings.h"
#include "support/support.h"

namespace wendrova::account {

class AccountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    hl_ = &platform::headless::install();
    ASSERT_TRUE(server_.start());
    store_ = api::plain_install_store(dir_.path());
    auto client = api::make_api_client(server_.base_url());
    ASSERT_TRUE(client) << client.error();
    core_ = std::make_shared<core::Core>(store_, *client, storage::default_settings(),
                                         base::default_clock().now());
    shell::Builder builder;
    builder.manage(core_);
    auto built = builder.build();
    ASSERT_TRUE(built) << built.error();
    app_ = std::make_unique<shell::App>(std::move(*built));
    handle_ = app_->handle();
    platform::WindowOptions main;
    main.label = "main";
    ASSERT_TRUE(platform::windows().create(main));
  }

  void TearDown() override {
    // Background refreshes hold the handle; end them before the stand-in goes away.
    if (app_) handle_.runtime().shutdown();
    handle_ = shell::AppHandle();
    app_.reset();
    core_.reset();
  }

  void script(const std::string& path, int status, const base::Json& body,
              std::uint64_t times = 1) {
    standin::Script s;
    s.path = path;
    s.status = status;
    s.body = base::to_compact_json(body);
    s.times = times;
    server_.script(std::move(s));
  }

  // A registered installation, optionally with the given account fields.
  api::Install registered(std::optional<std::string> email = std::nullopt,
                          std::optional<std::string> relogin = std::nullopt) {
    auto install = get_credentials(core_->api, store_);
    EXPECT_TRUE(install) << (install ? "" : install.error().text);
    api::Install record = install.value_or(api::Install{});
    record.email = std::move(email);
    record.relogin = std::move(relogin);
    EXPECT_TRUE(api::save_install(store_, record));
    return record;
  }

  api::Install record() { return api::load_install(store_).value_or(api::Install{}); }

  std::size_t requests_to(const std::string& path) { return server_.requests_to(path).size(); }

  std::size_t changed_events() { return hl_->windows_.events_for("main", "changed").size(); }

  // A control path of the stand-in, over real HTTP.
  base::Json control_get(const std::string& path) {
    httplib::Client client("127.0.0.1", server_.port());
    auto res = client.Get(path.c_str());
    if (!res || res->status != 200) return nullptr;
    return base::parse_json_strict(res->body).value_or(nullptr);
  }
  bool control_post(const std::string& path, const base::Json& body) {
    httplib::Client client("127.0.0.1", server_.port());
    auto res = client.Post(path.c_str(), base::to_compact_json(body), "application/json");
    return res && res->status == 200;
  }

  // Public, so tests outside the fixture can wait the same way.
 public:
  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 protected:
  testing::TempDir dir_;
  standin::Server server_;
  platform::headless::HeadlessBackend* hl_ = nullptr;
  api::InstallStore store_;
  std::shared_ptr<core::Core> core_;
  std::unique_ptr<shell::App> app_;
  shell::AppHandle handle_;
};

}  // namespace wendrova::account
