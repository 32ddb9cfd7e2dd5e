#include "desktop/run.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "api/client.h"
#include "api/install.h"
#include "audio/devices.h"
#include "audio/volume.h"
#include "bridge/app_config.h"
#include "bridge/dispatcher.h"
#include "core/core.h"
#include "desktop/desktop.h"
#include "dictation/hotkey_worker.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/thread.h"
#include "shell/app.h"
#include "shell/panic.h"
#include "storage/data_dir.h"
#include "storage/protected_store.h"
#include "storage/settings.h"
#include "updates/panic_reporter.h"
#include "updates/seen_version.h"

namespace wendrova {
namespace desktop {
namespace {

constexpr const char* kVersion = WENDROVA_VERSION;
// A second start with this taps the dictation hot key of the running program.
constexpr const char* kDictateFlag = "--diktat";

constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

// The configuration is built on a thread of its own with a large stack while this one waits.
std::shared_ptr<const bridge::AppContext> build_context_on_own_thread() {
  std::shared_ptr<const bridge::AppContext> context;
  auto thread = platform::start_thread("app-config", kConfigStackBytes, [&] {
    shell::run_guarded("app-config", [&] {
      context =
          std::make_shared<bridge::AppContext>(bridge::build_app_context(bridge::builtin_assets()));
    });
  });
  if (!thread) shell::panic("app-config: " + thread.error());
  thread->join();
  if (!context) shell::exit_after_panic();
  return context;
}

bool settings_missing(const std::filesystem::path& dir) {
  std::error_code ec;
  auto status = std::filesystem::status(dir / "settings.json", ec);
  return ec || !std::filesystem::exists(status);
}

}  // namespace

void fail_start(const std::string& why) {
  const std::string line = "Wendrova konnte nicht starten: " + why + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(nullptr);
  std::_Exit(shell::kPanicExitCode);
}

bool has_flag(const std::vector<std::string>& args, const std::string& flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

Mode choose_mode(const std::vector<std::string>& args) {
  Mode mode;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--archiv") {
      mode.kind = Mode::Kind::kArchive;
      mode.archive_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return mode;
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--datei") {
      mode.kind = Mode::Kind::kFile;
      mode.file = i + 1 < args.size() ? args[i + 1] : "";
      mode.meeting = has_flag(args, "--meeting");
      mode.paste = has_flag(args, "--einfuegen");
      return mode;
    }
  }
  return mode;
}

int run_desktop(const std::vector<std::string>& args) {
  auto dir = storage::data_dir();

  // Panics and native faults from here on leave a report for the next start.
  updates::install_panic_reporter(dir);
  platform::install_fault_recorder(dir, kVersion);

  auto install = api::install_store(dir);
  storage::prepare_data_dir(dir);
  if (install.records.folder != dir) storage::prepare_data_dir(install.records.folder);
  bool first_run = settings_missing(dir);
  storage::Settings settings = storage::load_settings(dir);
  audio::set_mic_preference(settings.mic);
  if (first_run) {
    (void)storage::write_settings(dir, settings);
    updates::write_seen_version(dir, kVersion);
  }

  auto client = api::build_api_client();
  if (!client) shell::panic(client.error());
  auto core = std::make_shared<core::Core>(std::move(install), std::move(*client), settings,
                                           base::default_clock().now());

  shell::Builder builder;
  builder.service(shell::single_instance_service(
      std::string(storage::kAppId),
      [](shell::AppHandle& app, std::vector<std::string> second, std::string) {
        // The command a desktop's own keyboard shortcut runs where programs get no global
        // shortcut (GNOME before 48): a tap of the dictation hot key.
        if (has_flag(second, kDictateFlag)) return dictation::tap_hotkey(app);
        show_main_window(app, std::nullopt);
      },
      args));
  builder.service(shell::global_hotkey_service(dictation::on_hotkey));
  builder.manage(core);
  builder.setup([first_run](shell::AppHandle& app) { return setup_app(app, first_run); });
  builder.on_window_event(on_main_window_event);
  builder.invoke_handler(bridge::invoke_handler);
  auto context = build_context_on_own_thread();
  builder.page_access(
      [context](const std::string& window, const std::string& operation, bool own_page) {
        return bridge::page_may_use(*context, window, operation, own_page);
      });
  platform::windows().set_page_source(
      [context](const std::string& path) { return bridge::serve_asset(*context, path); });
  auto app = builder.build();
  if (!app) shell::panic("Wendrova konnte nicht starten: " + app.error());
  // Only past the single-instance check: a second start must not give back, or forget, a
  // volume that the running instance has lowered.
  audio::restore_volume_at_start(dir);
  return app->run([core](shell::AppHandle&, shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::kExit) {
      // The runtime waits for its tasks on the way out; a request to a server that does not
      // answer must not hold the quit. The recording it was sending stays pending.
      core->api.http->cancel_all();
      audio::restore_volume();
    }
    if (event.kind == shell::RunEventKind::kExitRequested && !event.code) {
      event.prevent_exit = true;
    }
  });
}

}  // namespace desktop

}  // namespace wendrova
