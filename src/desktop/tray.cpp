// The tray icon, its menu and the menu's actions.
#include <vector>

#include "bar/bar.h"
#include "bridge/bar_actions.h"
#include "core/autostart.h"
#include "core/core.h"
#include "core/hotkey.h"
#include "core/windows.h"
#include "desktop/desktop.h"
#include "dictation/dictation.h"
#include "meetings/call_offer.h"
#include "meetings/meeting_control.h"
#include "platform/platform.h"
#include "shell/openers.h"
#include "updates/news.h"
#include "updates/updates.h"

namespace wendrova::desktop {
namespace {

// Builds the tray menu, carries out its clicks and keeps icon, tooltip and menu rows in step with
// what is being recorded. build_tray must succeed first: it fills core.tray, and updates do
// nothing while that is empty. A change of state comes in through refresh_tray, which moves to the
// main thread, where update_tray_for_recording takes a snapshot of the recording state and
// compares it with what core.tray says is on display. Only differences in the icon and the meeting
// rows reach the platform tray.
constexpr const char* kTooltip = "Wendrova";
constexpr const char* kTooltipRecording = "Wendrova nimmt auf";
constexpr const char* kDictationDiscard = "dictation_discard";

platform::TrayItem item(const char* id, std::string text, bool enabled = true) {
  return {id, std::move(text), enabled};
}

// The empty id matters: the meeting rows fall back to looking up "" when the row they replace
// cannot be found.
platform::TrayItem separator() { return {"", "", false}; }

// Flags copied out under the state lock, so that the tray can be changed after that lock is
// released.
struct RecordingView {
  bool meeting = false;
  bool meeting_paused = false;
  bool dictating = false;
  bool dictation_recording = false;  // paused or not
};

// One lock covers all reads, so the flags describe the same moment.
RecordingView read_recording_state(core::Core& core) {
  auto state = core.state.lock();
  RecordingView view;
  view.meeting = state->meeting.has_value();
  // Testing view.meeting first keeps the empty optional from being dereferenced.
  view.meeting_paused = view.meeting && state->meeting->capture.paused();
  view.dictation_recording =
      state->dictation.has_value() && state->dictation_state == core::DictationState::kRecording;
  // A paused dictation has dictation_recording true and dictating false: it can still be
  // discarded, but does not light the icon.
  view.dictating = view.dictation_recording && !state->dictation->capture.paused();
  return view;
}

// With were_shown only the labels change, as on pause and resume. Otherwise the single "meeting"
// row gives way to three rows at the same place: from index 2 they take 2, 3 and 4, and the rows
// below move down by two.
void show_meeting_items(bool paused, bool were_shown) {
  auto& tray = platform::tray();
  (void)tray.set_item_text("rec_pause", paused ? "Meeting fortsetzen" : "Meeting pausieren");
  (void)tray.set_item_text("rec_finish", "Meeting beenden");
  (void)tray.set_item_text("rec_discard", "Meeting verwerfen …");
  if (were_shown) return;
  auto position = tray.item_index("meeting");
  // The index is looked up by id because the discard row for a dictation, when present, shifts the
  // meeting row from 2 to 3. It must be read before the removal.
  std::size_t at = position ? *position : tray.item_index("").value_or(0) + 1;
  (void)tray.remove_item("meeting");
  (void)tray.insert_item(at,
                         item("rec_pause", paused ? "Meeting fortsetzen" : "Meeting pausieren"));
  (void)tray.insert_item(at + 1, item("rec_finish", "Meeting beenden"));
  (void)tray.insert_item(at + 2, item("rec_discard", "Meeting verwerfen …"));
}

// Reverses show_meeting_items: the index of "rec_pause" is taken before the three rows go, and
// "meeting" returns to it.
void hide_meeting_items() {
  auto& tray = platform::tray();
  auto position = tray.item_index("rec_pause");
  std::size_t at = position ? *position : tray.item_index("").value_or(0) + 1;
  (void)tray.remove_item("rec_pause");
  (void)tray.remove_item("rec_finish");
  (void)tray.remove_item("rec_discard");
  (void)tray.insert_item(at, item("meeting", "Meeting aufnehmen"));
}

// Escape reaches the program only where it can grab it (not while a native Wayland window has
// the focus), so a running dictation can always be thrown away here as well.
void show_dictation_discard(bool shown) {
  auto& tray = platform::tray();
  // Asks the menu itself whether the row exists, so repeated calls neither add it twice nor remove
  // it twice.
  const bool there = tray.item_index(kDictationDiscard).has_value();
  if (shown == there) return;
  if (!shown) {
    (void)tray.remove_item(kDictationDiscard);
    return;
  }
  (void)tray.insert_item(tray.item_index("hotkey").value_or(0) + 1,
                         item(kDictationDiscard, "Diktat verwerfen"));
}

}  // namespace

std::expected<void, std::string> build_tray(shell::AppHandle& app) {
  auto& core = app.state<core::Core>();
  core.desktop.refresh_tray = refresh_tray;
  std::string label;
  {
    // The state lock is held just long enough to read the hot key, and is gone before the platform
    // tray is created.
    auto state = core.state.lock();
    label = core::hotkey_label(state->settings.hotkey);
  }
  std::vector<platform::TrayItem> menu{
      item("hotkey", "Diktieren: " + label, false),
      separator(),
      item("meeting", "Meeting aufnehmen"),
      item("notice", "Aufnahme-Hinweis kopieren"),
      item("meetings", "Meetings …"),
      separator(),
      item("settings", "Einstellungen …"),
      item("history", "Verlauf …"),
      separator(),
      item("news", "Was ist neu …"),
      item("updates", "Nach Updates suchen …"),
      item("quit", "Wendrova beenden"),
  };
  auto& tray = platform::tray();
  // On failure core.tray stays unset, so a later update returns early instead of editing a menu
  // that was not made.
  if (auto made = tray.create(kTrayId, tray_images(false), kTooltip, menu); !made) {
    return std::unexpected(made.error());
  }
  // The click handler outlives this call, so it keeps its own handle rather than a reference to
  // app.
  shell::AppHandle handle = app;
  tray.set_click_handler([handle](const std::string& id) mutable { on_tray_menu(handle, id); });
  // A logout ends the program with SIGTERM: it quits as the tray's item does, a downloaded
  // update installed on the way out.
  app.set_quit_signal_handler([](shell::AppHandle quitting) { on_tray_menu(quitting, "quit"); });
  *core.tray.lock() = core::TrayItems{};
  return {};
}

// Ids match those given in build_tray and the show functions; an unknown id does nothing.
// "rec_discard" throws nothing away here, it only sends the bar window an event.
void on_tray_menu(shell::AppHandle& app, const std::string& id) {
  if (id == "news") {
    (void)shell::open_in_browser(updates::website_address() + "/neuigkeiten/");
  } else if (id == "quit") {
    // Has to come before exit, which ends the program.
    updates::install_on_quit(app);
    app.exit(0);
  } else if (id == "meeting") {
    if (auto toggled = meetings::toggle_meeting(app); !toggled) {
      bar::show_notice(app, "error", toggled.error(), 0);
    }
  } else if (id == "notice") {
    meetings::copy_meeting_notice(app);
  } else if (id == "updates") {
    updates::check_updates(app);
  } else if (id == "history") {
    show_main_window(app, "verlauf");
  } else if (id == "settings") {
    show_main_window(app, "einstellungen");
  } else if (id == "meetings") {
    show_main_window(app, "meetings");
  } else if (id == "rec_pause") {
    // The item does what it reads, even when the capture has changed since the menu was set.
    bool shown_paused = false;
    {
      // The lock ends with this block, before the bar action runs.
      auto items = app.state<core::Core>().tray.lock();
      shown_paused =
          items->has_value() && (*items)->meeting_items_shown == 1 && (*items)->shown_paused == 1;
    }
    bridge::run_bar_action(app, shown_paused ? "resume" : "pause", std::nullopt);
  } else if (id == "rec_finish") {
    bridge::run_bar_action(app, "finish", std::nullopt);
  } else if (id == "rec_discard") {
    (void)app.emit_to(core::kBarWindow, "overlay-confirm", base::Json());
  } else if (id == kDictationDiscard) {
    dictation::discard_dictation(app);
  }
}

// The recording state is read when the posted task runs, not at the time of this call, so the
// update shows the state of that later moment.
void refresh_tray(shell::AppHandle& app) {
  shell::AppHandle handle = app;
  (void)app.run_on_main([handle]() mutable { update_tray_for_recording(handle); });
}

void update_tray_for_recording(shell::AppHandle& app) {
  auto& core = app.state<core::Core>();
  RecordingView view = read_recording_state(core);
  // Taken after read_recording_state has released the state lock, so the two locks are not nested
  // here.
  auto items = core.tray.lock();
  if (!items->has_value()) return;
  auto& tray_items = **items;
  show_dictation_discard(view.dictation_recording);
  // A paused meeting alone leaves the normal icon; a dictation running beside it turns the
  // recording icon on.
  bool active = (view.meeting && !view.meeting_paused) || view.dictating;
  if (active != tray_items.recording_icon) {
    auto& tray = platform::tray();
    if (tray.exists(kTrayId)) {
      (void)tray.set_image(kTrayId, tray_images(active));
      (void)tray.set_tooltip(kTrayId, active ? kTooltipRecording : kTooltip);
    }
    tray_items.recording_icon = active;
  }
  // Only 1 means the three rows are on display; any other value, such as the 2 set after hiding,
  // means the single row is.
  bool shown = tray_items.meeting_items_shown == 1;
  if (view.meeting) {
    std::uint8_t paused = view.meeting_paused ? 1 : 0;
    // Resuming a paused meeting gives shown_paused 1 against paused 0, so it goes on and relabels
    // the rows. A second refresh finds 0 and 0 and stops here.
    if (shown && tray_items.shown_paused == paused) return;
    tray_items.meeting_items_shown = 1;
    tray_items.shown_paused = paused;
    show_meeting_items(view.meeting_paused, shown);
  } else if (shown) {
    tray_items.meeting_items_shown = 2;
    tray_items.shown_paused = 0;
    hide_meeting_items();
  }
}

}  // namespace wendrova::desktop
