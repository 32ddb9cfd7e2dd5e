/*
 * Finds, downloads and installs new versions of the program. check_for_update asks the updater,
 * waits until the program is idle, saves the package to a file of its own and publishes it in
 * pending; run_install copies that entry, installs the file and restarts. The loop, the showing of
 * the window and the user's requests lead into these two, and the checking and installing flags
 * keep each from being started twice. The locks on pending and last_check are held briefly, not
 * across a download or an install.
 */
#include "updates/updates.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>

#include "api/client.h"
#include "bar/bar.h"
#include "core/core.h"
#include "core/windows.h"
#include "platform/platform.h"
#include "shell/app.h"
#include "storage/data_dir.h"

namespace wendrova::updates {
namespace {

using namespace std::chrono_literals;

// The maker's two update hosts, newest first; the second is the one of the application
// configuration, which older builds ask.
constexpr const char* kUpdateHost = "https://updates.lenticorva.one";
constexpr const char* kOldUpdateHost = "https://lenticorva.one";
// The placeholder is handed to the updater unreplaced.
constexpr const char* kEndpointPath = "/download/{{target}}.json";
// Base64 of the minisign public key file of the application configuration.
constexpr const char* kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTVCMDY2OTEyNzRGREU3NgpSV1IyM2s4bmtXYXds"
    "UURnbVRnZkRtenhRMytqY0kzNjRld3cxdWRwSUUwbWdtWDhmb29abUNkMg==";

constexpr const char* kProduct = "Wendrova";
constexpr const char* kLoading = "Update wird geladen …";
constexpr const char* kCheckFailed = "Update-Suche hat nicht geklappt. Später nochmal.";
constexpr const char* kInstallFailed = "Update hat nicht geklappt. Später nochmal.";

// How long a check, and below it an install, sleeps before it asks again whether the program is
// busy.
constexpr auto kBusyCheckWait = 30s;
constexpr auto kBusyInstallWait = 5s;
constexpr auto kFirstCheckDelay = 8s;
constexpr auto kTick = 60s;
// Counted in ticks of kTick: 3 times 60 s is about three quiet minutes.
constexpr std::uint32_t kQuietTicksBeforeInstall = 3;
// 21600 s is six hours for the running loop; the 3600 s below is one hour for a window being
// shown.
constexpr std::uint64_t kLoopCheckAgeSeconds = 21600;
constexpr std::uint64_t kShowCheckAgeSeconds = 3600;
// A package is far larger than a manifest; the shared client's 120 s would cut it off.
constexpr long kFetchTimeoutMs = 15 * 60 * 1000;

void log_failure(const std::string& text) {
  std::fprintf(stderr, "update: %s\n", text.c_str());
  std::fflush(stderr);
}

std::uint64_t now_ms(shell::AppHandle& app) { return app.runtime().clock().wall_ms(); }

// A variable that is set but empty counts as unset, so it cannot produce an endpoint without a
// host.
std::string setting(const char* name, const char* fallback) {
  auto value = platform::system().env(name);
  return value && !value->empty() ? *value : fallback;
}

// kEndpointPath brings its own slash: "host//" becomes "host", and the endpoint then has a single
// one.
std::string without_trailing_slashes(std::string address) {
  while (address.ends_with('/')) address.pop_back();
  return address;
}

// A manifest is a few lines of JSON; the host may not make the program hold more.
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;
// new_package_file builds names from these two and is_package_file recognizes them by the same
// two. If they drift apart, old packages pile up in the data folder.
constexpr std::string_view kPackagePrefix = "update-";
constexpr std::string_view kPackageExtension = ".pkg";

// Built anew for each check and each install, so both read the current endpoints and key. The
// closures hold http by value and do not refer to app. Without the core state the updater is still
// made, but its requests return an error.
shell::Updater make_updater(shell::AppHandle& app) {
  auto core = app.try_state<core::Core>();
  auto http = core ? core->api.http : nullptr;
  shell::Fetch fetch =
      [http](const std::string& url) -> std::expected<shell::FetchReply, std::string> {
    if (!http) return std::unexpected(std::string("kein HTTP-Client"));
    api::HttpRequest request;
    request.url = url;
    request.max_body_bytes = kMaxManifestBytes;
    auto response = http->send(request);
    if (!response) return std::unexpected(response.error());
    // Any HTTP status goes back as a reply for the updater to judge; only a send without an answer
    // is an error.
    return shell::FetchReply{response->status, std::move(response->body)};
  };
  // The package goes to its file as it arrives, never whole into memory.
  shell::Stream stream = [http](const std::string& url,
                                const shell::BodySink& sink) -> std::expected<int, std::string> {
    if (!http) return std::unexpected(std::string("kein HTTP-Client"));
    api::HttpRequest request;
    request.url = url;
    request.timeout_ms = kFetchTimeoutMs;
    request.max_body_bytes = kMaxPackageBytes;
    request.body_sink = sink;
    auto response = http->send(request);
    if (!response) return std::unexpected(response.error());
    return response->status;
  };
  shell::UpdaterConfig config{update_endpoints(), update_public_key(), std::string(kRunningVersion),
                              platform::installer().package_kind()};
  return shell::Updater(std::move(config), std::move(fetch), std::move(stream));
}

// Both ends of the name have to match: "update-4120-0.pkg" is a package, "update-notes.txt" is
// not.
bool is_package_file(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return name.starts_with(kPackagePrefix) && name.ends_with(kPackageExtension);
}

// A fresh name per download, so a newer package never overwrites one being installed.
std::filesystem::path new_package_file() {
  // The process id separates programs that share the data folder, the serial the downloads of one
  // program: process 4120 writes update-4120-0.pkg, then update-4120-1.pkg.
  static std::atomic<std::uint64_t> serial = 0;
  return storage::data_dir() /
         (std::string(kPackagePrefix) + std::to_string(platform::system().process_id()) + "-" +
          std::to_string(serial++) + std::string(kPackageExtension));
}

// Packages of earlier starts or replaced updates: nothing installs them any more.
void remove_old_packages(const std::optional<std::filesystem::path>& keep) {
  // The error_code forms keep a missing or unreadable folder from throwing. An error ends the
  // loop, and what is left waits for a later call.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(storage::data_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!is_package_file(it->path()) || (keep && it->path() == *keep)) continue;
    (void)platform::files().remove_file(it->path());
  }
}

void notice(shell::AppHandle& app, const char* kind, const std::string& text) {
  bar::show_notice(app, kind, text, 0);
}

// Relabels the tray item on the main thread and waits for it; an absent tray is skipped.
void offer_install_in_tray(shell::AppHandle& app) {
  // The lock is a temporary that ends with this condition, so it is not held while this thread
  // waits for the main thread below.
  if (!app.state<core::Core>().tray.lock()->has_value()) return;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  auto posted = app.run_on_main([done] {
    (void)platform::tray().set_item_text(kUpdatesItem, kInstallLabel);
    done->set_value();
  });
  // A job dropped by an ending loop breaks the promise, which ends the wait too.
  if (posted) finished.wait();
}

// Clears checking on every way out of check_for_update, the early returns included. It may be
// created only after the flag was won; otherwise it would clear the flag of the check that holds
// it.
class CheckingFlag {
 public:
  ~CheckingFlag() { update_state().checking = false; }
};

// A query that fails counts as not focused, so a window whose state cannot be read does not hold
// off a quiet install.
bool main_window_focused() {
  auto& windows = platform::windows();
  if (!windows.exists(core::kMainWindow)) return false;
  auto visible = windows.is_visible(core::kMainWindow);
  auto focused = windows.is_focused(core::kMainWindow);
  return visible && *visible && focused && *focused;
}

// The release and file of the waiting update, copied so the install runs without the lock.
std::optional<std::pair<shell::Release, std::filesystem::path>> copy_pending() {
  auto pending = update_state().pending.lock();
  if (!pending->has_value()) return std::nullopt;
  return std::pair{(*pending)->update, (*pending)->file};
}

// The marker has to be written before the restart, while the window can still be asked whether it
// is visible.
void restart_program(shell::AppHandle& app) {
  if (main_window_visible()) (void)storage::write_atomic(storage::data_dir() / kReopenMarker, "1");
  app.restart();
}

}  // namespace

// Never deleted, so a task still running while the program ends cannot reach a destroyed state.
// The first call may come from any thread, since C++ initializes local statics once.
UpdateState& update_state() {
  static UpdateState* state = new UpdateState;
  return *state;
}

// No earlier check, or a clock set back since, counts as due; the second test also keeps the
// unsigned subtraction from wrapping. Partial seconds are dropped: with 3600, a gap of 3,599,999
// ms is not due and 3,600,000 ms is.
bool is_due(std::optional<std::uint64_t> last_ms, std::uint64_t now_ms, std::uint64_t seconds) {
  if (!last_ms || now_ms < *last_ms) return true;
  return (now_ms - *last_ms) / 1000 >= seconds;
}

// Dictation and meeting are read under one lock, so the answer describes a single moment.
bool is_busy(shell::AppHandle& app) {
  auto state = app.state<core::Core>().state.lock();
  return state->dictation_state != core::DictationState::kIdle || state->meeting.has_value();
}

bool main_window_visible() {
  auto& windows = platform::windows();
  if (!windows.exists(core::kMainWindow)) return false;
  auto visible = windows.is_visible(core::kMainWindow);
  return visible && *visible;
}

std::optional<std::string> pending_update_version() {
  auto pending = update_state().pending.lock();
  if (!pending->has_value()) return std::nullopt;
  return (*pending)->version;
}

std::vector<std::string> update_endpoints() {
  return {without_trailing_slashes(setting("WENDROVA_UPDATE_HOST", kUpdateHost)) + kEndpointPath,
          without_trailing_slashes(setting("WENDROVA_UPDATE_HOST_OLD", kOldUpdateHost)) +
              kEndpointPath};
}

std::string update_public_key() {
  auto value = platform::system().env("WENDROVA_UPDATE_PUBKEY");
  return value ? *value : kPublicKey;
}

std::string format_up_to_date(std::string_view product) {
  return std::string(product) + " ist aktuell";
}

// With a package already waiting, a request to check becomes a request to install. Otherwise the
// check is spawned, because it blocks on the network and on a busy program; the task owns a copy
// of the handle, as the caller's reference may end first.
void check_updates(shell::AppHandle& app) {
  if (pending_update_version()) {
    install_update(app, true);
    return;
  }
  shell::AppHandle handle = app;
  app.runtime().spawn("update-check", [handle]() mutable { check_for_update(handle, true); });
}

void check_silently(shell::AppHandle& app) {
  shell::AppHandle handle = app;
  app.runtime().spawn("update-check", [handle]() mutable { check_for_update(handle, false); });
}

// Blocks its thread through check, wait and download. The time is stamped before the request, so a
// failed check counts too and the next one is due only after the full interval.
void check_for_update(shell::AppHandle& app, bool interactive) {
  auto& state = update_state();
  // exchange gives the previous value, so of two checks that start together one goes on and the
  // other leaves without a notice.
  if (state.checking.exchange(true)) return;
  CheckingFlag clear_when_done;
  *state.last_check.lock() = now_ms(app);
  // With nothing pending, no package in the folder is wanted. This has to stay behind the checking
  // flag, or it could delete the file that another check is still downloading.
  if (!pending_update_version()) remove_old_packages(std::nullopt);

  // The detail goes to the log in any case; the user sees a fixed text, and only after asking for
  // the check.
  auto fail = [&](const std::string& text) {
    log_failure(text);
    if (interactive) notice(app, "error", kCheckFailed);
  };
  auto updater = make_updater(app);
  auto found = updater.check();
  if (!found) return fail(found.error());
  if (!*found) {
    if (interactive) notice(app, "info", format_up_to_date(kProduct));
    return;
  }
  const shell::Release& release = **found;
  // The version already waiting is not downloaded again; a different one goes on and replaces it.
  if (pending_update_version() == release.version) return;
  // A false from sleep_for abandons the update found. Until the program is idle, checking stays
  // set and other checks return at once.
  while (is_busy(app)) {
    if (!app.runtime().sleep_for(kBusyCheckWait)) return;
  }
  if (interactive) notice(app, "info", kLoading);
  const auto file = new_package_file();
  // pending is set only after the whole download succeeded, so an install never picks up a partial
  // file. The new entry starts with failed unset and gets its own first try.
  if (auto loaded = updater.download(release, file); !loaded) return fail(loaded.error());
  *state.pending.lock() = PendingUpdate{release, file, release.version, false};
  // An install under way holds its own file open; what is left of older ones goes.
  if (!state.installing) remove_old_packages(file);

  offer_install_in_tray(app);
  (void)app.emit_to(core::kMainWindow, "changed", nullptr);
  // A dictation may have begun during the download; the package then stays pending for the loop or
  // the next request.
  if (interactive && !is_busy(app)) install_update(app, true);
}

// The flag is set here and not in the task, so a second request before the task begins starts no
// second install. run_install has to clear it on every path that does not restart, or no later
// install could start.
void install_update(shell::AppHandle& app, bool interactive) {
  if (!pending_update_version()) return;
  if (update_state().installing.exchange(true)) return;
  shell::AppHandle handle = app;
  app.runtime().spawn("update-install",
                      [handle, interactive]() mutable { run_install(handle, interactive); });
}

void run_install(shell::AppHandle& app, bool interactive) {
  auto& state = update_state();
  while (is_busy(app)) {
    if (!app.runtime().sleep_for(kBusyInstallWait)) {
      state.installing = false;
      return;
    }
  }
  if (auto copy = copy_pending()) {
    auto installed = make_updater(app).install(copy->first, copy->second);
    if (!installed) {
      log_failure(installed.error().text);
      {
        // failed stops run_update_loop from retrying the same package every minute. A request by
        // the user still runs, because install_update does not look at it.
        auto pending = state.pending.lock();
        if (pending->has_value()) (*pending)->failed = true;
      }
      if (interactive) {
        // A copy that may not replace itself says so; everything else may work next time.
        bool not_replaceable =
            installed.error().kind == platform::InstallError::Kind::kNotReplaceable;
        notice(app, "error", not_replaceable ? installed.error().text : kInstallFailed);
      }
      state.installing = false;
      return;
    }
  }
  restart_program(app);
}

// Runs on the caller's thread and gives up at once when the program is busy, since quitting does
// not wait. It tries even a package marked failed, and neither a notice nor a restart follows.
void install_on_quit(shell::AppHandle& app) {
  if (is_busy(app)) return;
  auto copy = copy_pending();
  if (!copy) return;
  (void)make_updater(app).install(copy->first, copy->second);
}

// Blocks its thread until sleep_for returns false. After the first check, each tick decides
// separately whether to install and whether to check again.
void run_update_loop(shell::AppHandle& app) {
  auto& runtime = app.runtime();
  auto& state = update_state();
  if (!runtime.sleep_for(kFirstCheckDelay)) return;
  check_for_update(app, false);
  std::uint32_t idle_minutes = 0;
  while (runtime.sleep_for(kTick)) {
    // Only an unbroken run of quiet ticks counts: idle, idle, busy, idle gives 1, 2, 0, 1.
    if (is_busy(app) || main_window_focused()) {
      idle_minutes = 0;
    } else if (idle_minutes != std::numeric_limits<std::uint32_t>::max()) {
      // Stops at the maximum, as wrapping to 0 would look like fresh activity.
      ++idle_minutes;
    }
    bool install = false;
    {
      // The decision is taken in a block of its own, so the lock is released before
      // install_update, which takes it again through pending_update_version.
      auto pending = state.pending.lock();
      install =
          pending->has_value() && idle_minutes >= kQuietTicksBeforeInstall && !(*pending)->failed;
    }
    if (install) install_update(app, false);
    auto last = *state.last_check.lock();
    // Every check stamps last_check, so one started by the user or by showing the window also puts
    // this one off.
    if (is_due(last, now_ms(app), kLoopCheckAgeSeconds)) check_for_update(app, false);
  }
}

// Goes through check_silently, so showing the window does not wait for the network.
void check_on_show(shell::AppHandle& app) {
  auto last = *update_state().last_check.lock();
  if (is_due(last, now_ms(app), kShowCheckAgeSeconds)) check_silently(app);
}

}  // namespace wendrova::updates
