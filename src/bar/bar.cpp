/*
 * Puts states on the shared recording bar, computes where its window goes and decides when it
 * leaves the screen. The public functions take g_bar_mutex and call the _locked helpers, which
 * send the state to the page, place the window, show it and wake the click-through loop. Core's
 * state lock is taken inside that mutex for short reads, so the order is bar lock first, Core lock
 * second. Resetting falls back on the bar of a running meeting before it hides the window. The
 * click-through loop runs beside this on its own, without g_bar_mutex, and compares the pointer
 * with the button rectangles.
 */
#include "bar/bar.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "api/client.h"
#include "audio/capture.h"
#include "base/path_text.h"
#include "base/utf8.h"
#include "core/core.h"
#include "core/hotkey.h"
#include "core/windows.h"
#include "platform/platform.h"
#include "shell/app.h"
#include "shell/runtime.h"

namespace wendrova::bar {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kNoticeTime{2'600};
constexpr milliseconds kRewriteNoticeTime{8'000};
constexpr milliseconds kClickThroughCycle{100};
// Longest sleep of the click-through loop while the bar is hidden; show_bar_locked ends it sooner
// through bar_shown().
constexpr std::chrono::hours kHiddenBarWait{1};
// Both margins are multiplied by the monitor's scale: at scale 1.5 they become 18 and 48 physical
// pixels.
constexpr double kOfferMargin = 12.0;
constexpr double kBarMargin = 32.0;

// Serialises every change of what the bar shows with the reading of the state it shows, so a
// state read just before a finish or a discard cannot be put on the bar after theirs.
std::mutex g_bar_mutex;
// Separate from g_bar_mutex because set_bar_rects also runs while that one is held, and std::mutex
// cannot be locked twice by one thread.
std::mutex g_rects_mutex;
std::vector<BarRect> g_rects;
// Atomic because offer_shown_at() hands out a reference that can be used without g_bar_mutex.
std::atomic<std::uint64_t> g_offer_shown_at{0};

// For the two optionals the test is whether they hold a value, so formulate set to false still
// counts as a button.
bool has_buttons(const BarState& state) {
  return state.action || state.formulate || state.controls || state.allow || state.offer;
}

// Truncated toward zero, saturating at the 32-bit limits; 0 for a value that is not a number.
std::int64_t margin_pixels(double margin) {
  // NaN has to be caught first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(margin)) return 0;
  if (margin >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (margin <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(margin);
}

// Truncates toward zero, so -10.7 becomes -10. Infinities and NaN have no integer value and become
// 0.
std::int64_t whole(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<std::int64_t>(value);
}

// The dictation hot key that is registered now; none while none is or while it is paused.
std::optional<platform::Shortcut> registered_hotkey(shell::AppHandle& app) {
  // The guard lives until the return, so the shortcut is copied while Core's lock is still held.
  auto state = app.state<core::Core>().state.lock();
  if (!state->hotkey || state->hotkey_paused) return std::nullopt;
  return state->hotkey->shortcut;
}

// The modifiers come out in this fixed order whatever way they were set: control and alt with the
// code X give "control+alt+X".
std::string shortcut_text(const platform::Shortcut& shortcut) {
  std::string out;
  if (shortcut.modifiers & platform::kModShift) out += "shift+";
  if (shortcut.modifiers & platform::kModControl) out += "control+";
  if (shortcut.modifiers & platform::kModAlt) out += "alt+";
  if (shortcut.modifiers & platform::kModSuper) out += "super+";
  return out + shortcut.code;
}

// The monitor under the mouse pointer, where the user looks; the primary one when the desktop
// does not tell.
std::optional<platform::Monitor> monitor_at_or_primary(std::optional<platform::Point> point) {
  auto& windows = platform::windows();
  if (point) {
    if (auto monitor = windows.monitor_at(*point)) return monitor;
  }
  return windows.primary_monitor();
}

// Moves the window without resizing it: the width and height just read are handed back. With no
// monitor or no bounds the bar stays where it is.
void place_bar(const std::string& kind) {
  auto& windows = platform::windows();
  auto monitor = monitor_at_or_primary(windows.pointer_position());
  auto bounds = windows.bounds(core::kBarWindow);
  if (!monitor || !bounds) return;
  platform::Point at = bar_position(kind, *monitor, *bounds);
  (void)windows.set_bounds(core::kBarWindow, {at.x, at.y, bounds->width, bounds->height});
}

}  // namespace

base::Json bar_state_json(const BarState& state) {
  base::Json out = base::Json::object();
  out["kind"] = state.kind;
  out["label"] = state.label;
  out["startedAt"] = state.started_at;
  // An empty optional still writes its key, with a default-built Json as the value.
  out["action"] = state.action ? base::Json(*state.action) : base::Json();
  out["formulate"] = state.formulate ? base::Json(*state.formulate) : base::Json();
  out["controls"] = state.controls;
  out["paused"] = state.paused;
  out["allow"] = state.allow;
  out["offer"] = state.offer;
  out["id"] = state.id;
  return out;
}

BarState plain_bar_state(std::string kind, std::string label) {
  BarState state;
  state.kind = std::move(kind);
  state.label = std::move(label);
  return state;
}

void set_bar_rects(std::vector<BarRect> rects) {
  std::lock_guard lock(g_rects_mutex);
  g_rects = std::move(rects);
}

// Returns a copy, so a click-through round works on one consistent list even if the page reports a
// new one meanwhile.
std::vector<BarRect> bar_rects() {
  std::lock_guard lock(g_rects_mutex);
  return g_rects;
}

std::atomic<std::uint64_t>& offer_shown_at() { return g_offer_shown_at; }

std::string original_action_text(const std::optional<platform::Shortcut>& dictation_hotkey) {
  std::string key;
  if (dictation_hotkey) {
    if (auto second = core::second_hotkey(*dictation_hotkey)) {
      key = core::hotkey_label(shortcut_text(*second));
    }
  }
  // Without a second hot key the text ends in the two separating spaces, which the trim removes.
  return std::string(base::trim("Original  " + key));
}

// Works in whole pixels, truncating each input first. For a 1920 × 1040 work area at 0,0, scale 1
// and a 400 × 80 window, an offer goes to x = 1920 - 400 - 12 = 1508, y = 12; any other kind goes
// to x = 1520 / 2 = 760, y = 1040 - 80 - 32 = 928.
platform::Point bar_position(std::string_view kind, const platform::Monitor& monitor,
                             const platform::Rect& window) {
  const std::int64_t work_x = whole(monitor.work_area.x);
  const std::int64_t work_y = whole(monitor.work_area.y);
  const std::int64_t work_width = whole(monitor.work_area.width);
  const std::int64_t work_height = whole(monitor.work_area.height);
  const std::int64_t width = whole(window.width);
  const std::int64_t height = whole(window.height);
  std::int64_t x = 0, y = 0;
  if (kind == "offer") {
    const std::int64_t m = margin_pixels(kOfferMargin * monitor.scale);
    x = work_x + work_width - width - m;
    y = work_y + m;
  } else {
    const std::int64_t m = margin_pixels(kBarMargin * monitor.scale);
    x = work_x + (work_width - width) / 2;
    y = work_y + work_height - height - m;
  }
  return {static_cast<double>(x), static_cast<double>(y)};
}

// With now = 100000 and 2.5 recorded seconds the result is 97500.
std::uint64_t clock_start(std::uint64_t now, double seconds) {
  const double recorded_ms = seconds * 1000.0;
  // Written as a negation so that NaN also ends here, along with zero and negative lengths.
  if (!(recorded_ms > 0)) return now;
  // Tested before the subtraction, which would otherwise wrap around below zero.
  if (recorded_ms >= static_cast<double>(now)) return 0;
  return now - static_cast<std::uint64_t>(recorded_ms);
}

// Trailing slashes go first, because filename() of a path that ends in one is empty: "/rec/one//"
// gives "one". A lone "/" is kept by the loop and then turned into "" below.
std::string file_name_text(const std::filesystem::path& path) {
  std::string text = base::utf8_from_path(path);
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  const std::string name = base::utf8_from_path(base::path_from_utf8(text).filename());
  if (name.empty() || name == "/" || name == "." || name == "..") return "";
  return base::encode_utf8(base::decode_utf8(name));
}

std::string sleep_pause_label(bool after_sleep) {
  return after_sleep ? "Pausiert, der Computer hat geschlafen" : "Pausiert";
}

namespace {

// Wakes the click-through loop, which sleeps while the bar is hidden.
shell::Notify& bar_shown() {
  // Created on first use, so the loop and the showing code share one object whichever of them gets
  // here first.
  static shell::Notify notify;
  return notify;
}

// The caller holds g_bar_mutex and must not hold Core's lock, which registered_hotkey takes.
// Without a bar window nothing changes, not even the rectangles or the offer mark. Placing comes
// before showing, so the window does not come up at its old position first.
void show_bar_locked(shell::AppHandle& app, BarState state) {
  auto& windows = platform::windows();
  if (!windows.exists(core::kBarWindow)) return;
  // Replaces whatever action the caller set. It has to precede the has_buttons test: the action
  // makes this state one with buttons, so the reported rectangles are kept.
  if (state.kind == "rewrite") state.action = original_action_text(registered_hotkey(app));
  // Without buttons the bar lets clicks through at once, before the page reports its layout.
  if (!has_buttons(state)) set_bar_rects({});
  // Any other kind takes the place of an offer, so the offer's mark goes with it.
  if (state.kind != "offer") g_offer_shown_at.exchange(0);
  (void)app.emit_to(core::kBarWindow, "overlay", bar_state_json(state));
  place_bar(state.kind);
  // The bar was made always on top and unable to take the focus, so showing it never moves the
  // keyboard away from the application the user dictates into.
  (void)windows.show(core::kBarWindow);
  // Comes after the show call, so the woken loop can find the window visible instead of going back
  // to its long sleep.
  bar_shown().notify();
}

// The caller holds g_bar_mutex. Rectangles and offer mark are cleared even when there is no
// window; with no rectangles the next click-through round lets clicks through.
void reset_bar_locked() {
  set_bar_rects({});
  g_offer_shown_at.exchange(0);
  auto& windows = platform::windows();
  if (windows.exists(core::kBarWindow)) (void)windows.hide(core::kBarWindow);
}

}  // namespace

void show_bar(shell::AppHandle& app, BarState state) {
  std::lock_guard bar(g_bar_mutex);
  show_bar_locked(app, std::move(state));
}

// The state's kind must be "offer", or show_bar_locked clears the mark again. Mark and state
// change under one hold of the lock, so no other change of the bar falls between them.
void show_offer_bar(shell::AppHandle& app, BarState state, std::uint64_t shown_at) {
  std::lock_guard bar(g_bar_mutex);
  g_offer_shown_at.exchange(shown_at);
  show_bar_locked(app, std::move(state));
}

void show_bar_text(shell::AppHandle& app, const std::string& kind, const std::string& label) {
  show_bar(app, plain_bar_state(kind, label));
}

void show_notice(shell::AppHandle& app, const std::string& kind, const std::string& label,
                 std::uint64_t serial) {
  // The lock is a temporary that ends with this statement. Keeping it would block the calls below,
  // which take Core's lock themselves for a "rewrite" bar.
  if (serial == 0) serial = app.state<core::Core>().state.lock()->serial;
  show_bar_text(app, kind, label);
  const bool rewrite = kind == "rewrite";
  // The callback runs after this function has returned, so it owns a copy of the handle instead of
  // using the reference.
  shell::AppHandle handle = app;
  app.runtime().after(
      rewrite ? kRewriteNoticeTime : kNoticeTime,
      [handle, rewrite, serial]() mutable {
        // Done before the reset and apart from its outcome: the call is made even when
        // reset_bar_for then leaves the bar alone.
        if (rewrite) core::release_original_hotkey(handle, serial);
        reset_bar_for(handle, serial, true);
      },
      "bar-notice");
}

// The checks and the change happen under one hold of g_bar_mutex, so no other state can be shown
// between deciding to reset and resetting.
void reset_bar_for(shell::AppHandle& app, std::uint64_t serial, bool keep_offer) {
  std::lock_guard bar(g_bar_mutex);
  {
    // This inner scope gives Core's lock back before meeting_bar_state takes it again.
    auto state = app.state<core::Core>().state.lock();
    // If a notice was shown for serial 7 and a new dictation has made it 8, the bar belongs to
    // that one and stays.
    if (state->serial != serial || state->dictation_state != core::DictationState::kIdle) return;
    if (keep_offer && g_offer_shown_at.load() != 0) return;
  }
  if (auto meeting = meeting_bar_state(app)) return show_bar_locked(app, *meeting);
  reset_bar_locked();
}

// Unlike reset_bar_for it looks at neither serial, dictation state nor offer; an offer on the bar
// is taken away too.
void reset_bar(shell::AppHandle& app) {
  std::lock_guard bar(g_bar_mutex);
  // While a meeting records, its bar is the bar at rest.
  if (auto meeting = meeting_bar_state(app)) return show_bar_locked(app, *meeting);
  reset_bar_locked();
}

// read runs with g_bar_mutex held, so it must not call the functions here that lock it, such as
// show_bar or reset_bar. It may take Core's lock.
void show_bar_with(shell::AppHandle& app, const std::function<std::optional<BarState>()>& read) {
  std::lock_guard shown(g_bar_mutex);
  if (auto state = read()) show_bar_locked(app, std::move(*state));
}

// Copies what it needs under one hold of Core's lock and builds the state afterwards. Callers may
// hold g_bar_mutex but not Core's lock.
std::optional<BarState> meeting_bar_state(shell::AppHandle& app) {
  audio::CaptureStatus status;
  bool paused = false;
  bool call_over = false;
  std::string id;
  {
    auto state = app.state<core::Core>().state.lock();
    if (!state->meeting) return std::nullopt;
    status = audio::capture_status(state->meeting->capture);
    paused = state->meeting->capture.paused();
    id = file_name_text(state->meeting->folder);
    call_over = state->call_over;
  }
  BarState bar;
  bar.kind = "meeting";
  // The first match wins: a paused meeting shows the pause label even when the capture has a
  // notice or the call is over.
  if (paused) {
    bar.label = sleep_pause_label(status.paused_after_sleep);
  } else if (status.notice) {
    bar.label = *status.notice;
  } else if (call_over) {
    bar.label = kCallOverLabel;
  } else if (status.no_system_sound) {
    bar.label = kNoSystemSoundLabel;
  } else {
    bar.label = kMeetingRunningLabel;
  }
  // After 90 recorded seconds the start lies 90000 ms before now, so a clock counting from it
  // reads 1:30 however long the pauses were.
  bar.started_at = clock_start(api::now_millis(), status.seconds);
  bar.controls = true;
  bar.paused = paused;
  bar.id = std::move(id);
  return bar;
}

void show_meeting_bar(shell::AppHandle& app) {
  if (auto bar = meeting_bar_state(app)) show_bar(app, std::move(*bar));
}

// "Over" starts out false and needs each reading to succeed, so a hidden bar, an empty list or an
// unknown pointer position lets clicks through.
bool update_bar_click_through(bool& over_before) {
  auto& windows = platform::windows();
  if (!windows.exists(core::kBarWindow)) return false;
  const auto rects = bar_rects();
  bool over = false;
  auto visible = windows.is_visible(core::kBarWindow);
  if (!rects.empty() && visible && *visible) {
    auto pointer = windows.pointer_position();
    // Where the window is on the screen now, and the scale of the monitor it shows on.
    auto bounds = windows.bounds(core::kBarWindow);
    // The window's top left corner decides which monitor's scale applies.
    auto monitor =
        bounds ? monitor_at_or_primary(platform::Point{bounds->x, bounds->y}) : std::nullopt;
    if (pointer && bounds && monitor && monitor->scale > 0) {
      const double s = monitor->scale;
      // Turns physical screen pixels into the page's CSS pixels: pointer 800, window 760 and scale
      // 2 give 20, which hits a button with left 10 and width 40.
      const double x = (pointer->x - static_cast<double>(whole(bounds->x))) / s;
      const double y = (pointer->y - static_cast<double>(whole(bounds->y))) / s;
      for (const auto& r : rects) {
        if (r.left <= x && x <= r.left + r.width && r.top <= y && y <= r.top + r.height) {
          over = true;
          break;
        }
      }
    }
  }
  // The platform is called on a change alone, not in each round.
  if (over != over_before) {
    (void)windows.set_ignore_cursor(core::kBarWindow, !over);
    over_before = over;
  }
  return visible && *visible;
}

void bar_timer_loop(shell::AppHandle app) {
  auto& runtime = app.runtime();
  // Lives across the rounds, as update_bar_click_through compares against it.
  bool over = false;
  while (!runtime.stopping()) {
    if (update_bar_click_through(over)) {
      (void)runtime.sleep_for(kClickThroughCycle);
    } else {
      // A hidden bar needs no rounds: the round that found it hidden let clicks through, and
      // showing it again wakes the loop.
      (void)bar_shown().wait_for(kHiddenBarWait, runtime.stop_token());
    }
  }
}

void start_bar_timer(shell::AppHandle& app) {
  shell::AppHandle handle = app;
  (void)app.runtime().spawn("bar-timer", [handle] { bar_timer_loop(handle); });
}

}  // namespace wendrova::bar
