#include "desktop/desktop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "account/summary.h"
#include "api/install.h"
#include "audio/recordings_cleanup.h"
#include "bar/bar.h"
#include "core/autostart.h"
#include "core/core.h"
#include "core/hotkey.h"
#include "core/windows.h"
#include "meetings/calendar_link.h"
#include "meetings/call_watch.h"
#include "meetings/current_event.h"
#include "outbox/outbox.h"
#include "platform/consent.h"
#include "platform/platform.h"
#include "shell/openers.h"
#include "storage/data_dir.h"
#include "storage/protected_store.h"
#include "updates/hang_watchdog.h"
#include "updates/native_crash.h"
#include "updates/updates.h"

namespace wendrova::desktop {
namespace {

constexpr double kMainWidth = 760;
constexpr double kMainMinWidth = 440;
constexpr double kMainMinHeight = 520;
constexpr double kMainMaxHeight = 860;
constexpr double kMainHeightWithoutMonitor = 700;
constexpr double kMainHeightMargin = 80;
// The title bar and frame that window managers add around the page.
constexpr double kMainFrameAllowance = 48;

platform::WindowOptions main_window_options(double height, bool visible) {
  platform::WindowOptions o;
  o.label = core::kMainWindow;
  o.page = "index.html";
  o.title = "Wendrova";
  o.width = kMainWidth;
  o.height = height;
  o.min_width = kMainMinWidth;
  o.min_height = std::min(kMainMinHeight, height);
  o.centered = true;
  o.visible = visible;
  return o;
}

platform::WindowOptions bar_window_options() {
  platform::WindowOptions o;
  o.label = core::kBarWindow;
  o.page = "overlay.html";
  o.title = "Wendrova Aufnahme";
  o.width = 760;
  o.height = 80;
  o.visible = false;
  o.decorations = false;
  o.transparent = true;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.shadow = false;
  o.resizable = false;
  o.focused = false;
  o.focusable = false;
  o.all_workspaces = true;
  o.accept_first_mouse = true;
  return o;
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

void switch_autostart_on_once(const std::filesystem::path& dir) {
  auto marker = dir / "autostart-default";
  auto on = platform::autostart().is_enabled(core::kAutostartName);
  if (path_exists(marker)) {
    // An entry that is on is written again, so that it starts the program running now and not
    // a copy it was started from before (a build folder, an older place).
    if (on && *on) (void)core::enable_autostart();
    return;
  }
  if (!(on && *on) && !core::enable_autostart()) return;
  (void)storage::write_atomic(marker, "1");
}

// A desktop that asks the user before it takes our paste keys (a Wayland session) gets its
// consent kept like the other credentials, so it asks only once.
constexpr std::string_view kKeyConsentRecord = "key-consent";
constexpr const char* kRestoreTokenKey = "restoreToken";

void keep_key_consent(const std::filesystem::path& dir) {
  auto* consent = dynamic_cast<platform::KeyConsent*>(&platform::keys());
  if (consent == nullptr) return;
  const storage::ProtectedStore store = storage::protected_store(dir);
  consent->keep_consent(
      [store]() -> std::optional<std::string> {
        auto record = storage::read_protected_record(store, kKeyConsentRecord);
        if (!record || !record->is_object()) return std::nullopt;
        auto token = record->find(kRestoreTokenKey);
        if (token == record->end() || !token->is_string()) return std::nullopt;
        return token->get<std::string>();
      },
      [store](const std::string& token) {
        base::Json record = base::Json::object();
        record[kRestoreTokenKey] = token;
        (void)storage::write_protected_record(store, kKeyConsentRecord, record);
      });
}

void register_dictation_hotkey(shell::AppHandle& app) {
  std::string text;
  {
    auto state = app.state<core::Core>().state.lock();
    text = state->settings.hotkey;
  }
  auto registered = core::register_hotkey(app, text);
  if (!registered) {
    core::set_hotkey_problem(registered.error());
    show_main_window(app, "einstellungen");
  }
}

// A desktop without a notification area (GNOME without its extension) would show nothing of a
// start: the main window shows instead and says once where the program stays.
constexpr const char* kNoTrayHostNote =
    "Kein Infobereich gefunden: Wendrova läuft weiter, wenn du dieses Fenster schließt. Ein "
    "neuer Start aus dem Programmmenü öffnet es wieder.";

constexpr const char* kQuitButton = "Wendrova beenden";
constexpr const char* kNoTrayHostLine =
    "Wendrova: Kein Infobereich gefunden. Das Programm läuft ohne Symbol weiter und zeigt sein "
    "Hauptfenster.\n";
// A panel that starts with the session may come a moment after the program (at login): it has
// this long to appear before the program says there is none.
constexpr std::chrono::milliseconds kTrayHostGrace{3000};
constexpr std::chrono::milliseconds kTrayHostPoll{250};

void show_without_tray_host(shell::AppHandle& app) {
  if (platform::tray().has_host()) return;
  shell::AppHandle handle = app;
  (void)app.runtime().spawn("tray-host", [handle]() mutable {
    auto& runtime = handle.runtime();
    for (auto waited = kTrayHostPoll; waited <= kTrayHostGrace; waited += kTrayHostPoll) {
      if (!runtime.sleep_for(kTrayHostPoll)) return;
      if (platform::tray().has_host()) return;
    }
    std::fputs(kNoTrayHostLine, stderr);
    show_main_window(handle, std::nullopt);
    // Without the tray's menu the window is the one place left to end the program.
    (void)platform::windows().show_note(core::kMainWindow, kNoTrayHostNote, kQuitButton);
  });
}

// Sealed records behind a keyring that is still locked or missing: the account looks gone, so
// the window says why and that nothing is lost.
void tell_about_unopened_records(shell::AppHandle& app) {
  auto why = storage::protected_records_unavailable(app.state<core::Core>().install.records);
  if (!why) return;
  show_main_window(app, std::nullopt);
  (void)platform::windows().show_note(core::kMainWindow, *why, "");
}

// A record that is there but does not read counts as absent, which signs the user out or
// disconnects the calendar: the window says so once, with what to do, and the file is kept
// beside it for a look.
void tell_about_damaged_records(shell::AppHandle& app) {
  const auto& records = app.state<core::Core>().install.records;
  std::string note;
  if (storage::set_aside_damaged_record(records, api::kInstallRecord, [](const base::Json& j) {
        return api::install_from_json(j).has_value();
      })) {
    note =
        "Die gespeicherte Anmeldung dieses Computers war beschädigt und ließ sich nicht lesen. "
        "Bitte melde dich in den Einstellungen neu an.";
  }
  if (storage::set_aside_damaged_record(
          records, meetings::kCalendarRecord,
          [](const base::Json& j) { return meetings::calendar_link_from_json(j).has_value(); })) {
    if (!note.empty()) note += " ";
    note +=
        "Die Verbindung zum Kalender war beschädigt und ist getrennt. Bitte verbinde den "
        "Kalender unter „Meetings“ neu.";
  }
  if (note.empty()) return;
  show_main_window(app, std::nullopt);
  (void)platform::windows().show_note(core::kMainWindow, note, "");
}

}  // namespace

double main_window_height(std::optional<double> work_area_height, double scale) {
  double h = kMainHeightWithoutMonitor;
  if (work_area_height && scale > 0) h = *work_area_height / scale - kMainHeightMargin;
  h = std::min(kMainMaxHeight, std::max(kMainMinHeight, h));
  // A work area lower than the usual minimum and a frame (a 1080-pixel screen at scale 2):
  // the window fits it rather than running past its bottom.
  if (work_area_height && scale > 0)
    h = std::min(h, std::floor(*work_area_height / scale - kMainFrameAllowance));
  return h;
}

std::expected<void, std::string> setup_app(shell::AppHandle& app, bool first_run) {
  auto dir = storage::data_dir();
  bool reopen = platform::files().remove_file(dir / "reopen-window").has_value();

  auto monitor = platform::windows().primary_monitor();
  double height = monitor ? main_window_height(monitor->work_area.height, monitor->scale)
                          : main_window_height(std::nullopt, 1.0);
  if (auto made = platform::windows().create(main_window_options(height, reopen || first_run));
      !made) {
    return std::unexpected(made.error());
  }
  if (auto made = platform::windows().create(bar_window_options()); !made) {
    return std::unexpected(made.error());
  }
  (void)platform::windows().set_ignore_cursor(core::kBarWindow, true);

  switch_autostart_on_once(dir);

  auto& core = app.state<core::Core>();
  core.desktop.show_main_window = show_main_window;
  if (auto tray = build_tray(app); !tray) return std::unexpected(tray.error());
  show_without_tray_host(app);
  tell_about_damaged_records(app);
  tell_about_unopened_records(app);

  register_dictation_hotkey(app);
  keep_key_consent(dir);
  account::spawn_me_refresh(app);
  updates::spawn_crash_reports(app);
  updates::start_hang_watchdog(app, dir);
  updates::start_test_failure(app);

  std::uint32_t resumed = audio::cleanup_recordings(dir);
  shell::AppHandle handle = app;
  // The word that an interrupted recording will be sent comes before the outbox sends it and
  // tells that it arrived.
  app.runtime().spawn("outbox", [handle, resumed] {
    if (resumed > 0) outbox::announce_resumed_recording(handle);
    outbox::outbox_worker(handle);
  });
  bar::start_bar_timer(app);
  meetings::start_call_watch(app);
  app.runtime().spawn("calendar", [handle] { meetings::refresh_calendar(handle); });
  app.runtime().spawn("update-loop", [handle]() mutable { updates::run_update_loop(handle); });
  return {};
}

void show_main_window(shell::AppHandle& app, std::optional<std::string> tab) {
  updates::check_on_show(app);
  auto show = [app, tab]() mutable {
    auto& windows = platform::windows();
    if (!windows.exists(core::kMainWindow)) return;
    (void)windows.show(core::kMainWindow);
    (void)windows.unminimize(core::kMainWindow);
    (void)windows.focus(core::kMainWindow);
    if (tab) (void)app.emit_to(core::kMainWindow, "tab", base::Json(*tab));
  };
  if (platform::loop().on_main_thread()) {
    show();
  } else if (!app.run_on_main(show)) {
    show();
  }
}

void on_main_window_event(shell::AppHandle& app, const std::string& label,
                          shell::WindowEvent& event) {
  if (event.kind == platform::WindowEventKind::kCloseRequested && label == core::kMainWindow) {
    event.prevent_close = true;
    (void)platform::windows().hide(core::kMainWindow);
  }
  // The note's button of a desktop without a tray: the tray menu's quit.
  if (event.kind == platform::WindowEventKind::kNoteButton && label == core::kMainWindow)
    on_tray_menu(app, "quit");
}

}  // namespace wendrova::desktop
