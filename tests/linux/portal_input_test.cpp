// The names the portals get for our keys: a wrong trigger binds another key than the user
// chose, a wrong keysym pastes nothing.
#include "platform/linux/portal_input.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "linux/servers.h"
#include "linux/test_portal.h"
#include "platform/consent.h"
#include "platform/headless/headless.h"
#include "platform/headless/input_headless.h"
#include "support/support.h"

namespace wendrova::platform::linuxdesk::portal_input_test {
namespace {

struct TriggerCase {
  std::uint32_t modifiers;
  const char* code;
  std::optional<std::string> trigger;
};

TEST(PortalTrigger, NamesModifiersInOrderAndKeysAsKeysyms) {
  const TriggerCase cases[] = {
      {kModControl | kModAlt, "Space", "CTRL+ALT+space"},
      {kModControl | kModShift, "KeyD", "CTRL+SHIFT+d"},
      {kModControl | kModAlt, "keyz", "CTRL+ALT+z"},
      {kModShift, "F9", "SHIFT+F9"},
      {0, "F24", "F24"},
      {kModSuper, "Digit0", "LOGO+0"},
      {kModAlt, "Numpad7", "ALT+KP_7"},
      {kModControl, "ArrowUp", "CTRL+Up"},
      {kModControl, "PageDown", "CTRL+Page_Down"},
      {kModControl, "Enter", "CTRL+Return"},
      {kModSuper | kModShift | kModAlt | kModControl, "Backquote", "CTRL+ALT+SHIFT+LOGO+grave"},
      {kModControl, "Quote", "CTRL+apostrophe"},
      // Keys without a name: the user picks one in the desktop's dialog.
      {kModControl, "F25", std::nullopt},
      {kModControl, "F0", std::nullopt},
      {kModControl, "MediaPlayPause", std::nullopt},
      {kModControl, "Key", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(portal_trigger(Shortcut{c.modifiers, c.code}), c.trigger) << c.code;
  }
}

TEST(PortalKeysym, LatinOneIsItselfAndTheRestUnicode) {
  const std::pair<char32_t, std::uint32_t> cases[] = {
      {U'v', 0x76}, {U'z', 0x7A},      {U'C', 0x43},      {U' ', 0x20}, {U'ä', 0xE4},
      {U'ß', 0xDF}, {U'€', 0x10020AC}, {U'ł', 0x1000142}, {U'~', 0x7E}, {U'\u00A0', 0xA0},
  };
  for (const auto& [character, keysym] : cases) {
    EXPECT_EQ(keysym_of_char(character), keysym) << static_cast<std::uint32_t>(character);
  }
}

using namespace std::chrono_literals;
using wendrova::testing::desktop::TestPortal;

std::string notice_of(HotKeys& hotkeys) {
  auto* notice = dynamic_cast<HotKeyNotice*>(&hotkeys);
  return notice != nullptr ? notice->notice() : "<no notice>";
}

KeyConsent& consent_of(KeyInjector& keys) { return dynamic_cast<KeyConsent&>(keys); }

using testing::wait_until;

// The portal services in this process against Debian's frontend and the test backend, with
// headless services in the role of XWayland's.
constexpr std::uint32_t kLowQuoteKeysym = 0xafe;  // „ in the German layout

class PortalInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/libexec/xdg-desktop-portal"))
      GTEST_SKIP() << "xdg-desktop-portal is not installed";
    bus_ = wendrova::testing::desktop::start_session_bus();
    if (!bus_)
      GTEST_SKIP() << "No session bus: " << wendrova::testing::desktop::last_server_error();
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address);
    auto portal = TestPortal::start(bus_->address, dir_.path());
    ASSERT_TRUE(portal) << portal.error();
    portal_ = std::move(*portal);
    X11Services x11;
    x11.hotkeys = std::shared_ptr<HotKeys>(stand_in_, &stand_in_->hotkeys_);
    x11.keys = std::shared_ptr<KeyInjector>(stand_in_, &stand_in_->keys_);
    x11.keyboard = std::shared_ptr<KeyboardLayout>(stand_in_, &stand_in_->keyboard_);
    x11.clipboard = std::shared_ptr<Clipboard>(stand_in_, &stand_in_->clipboard_);
    x11.foreground = std::shared_ptr<Foreground>(stand_in_, &stand_in_->foreground_);
    // A German layout: no key types é, „ is a keysym of its own.
    x11.layout_keysym = [](char32_t c) -> std::optional<std::uint32_t> {
      if (c == U'é') return std::nullopt;
      if (c == U'„') return kLowQuoteKeysym;
      return keysym_of_char(c);
    };
    services_ = open_portals(x11);
    services_.hotkeys->set_handler([this](const Shortcut& shortcut, KeyState state) {
      std::lock_guard lock(mutex_);
      heard_.push_back((state == KeyState::kPressed ? "press " : "release ") + shortcut.code);
    });
  }

  std::vector<std::string> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }

  // Fires the shortcut until the handler hears it: the frontend forwards only once the bind
  // has been answered.
  bool press_until_heard(const std::string& expected) {
    return wait_until(
        [&] {
          portal_->activate("dictation");
          return wait_until(
              [&] {
                auto h = heard();
                return !h.empty() && h.back() == expected;
              },
              200ms);
        },
        10s);
  }

  // An XWayland window in front, which the X server names; without one a native window has the
  // focus.
  void x11_window_in_front(bool shown) {
    if (shown) {
      stand_in_->foreground_.set(ForegroundWindow{4711, "/usr/bin/xterm", std::nullopt});
    } else {
      stand_in_->foreground_.set(std::nullopt);
    }
  }

  wendrova::testing::TempDir dir_;
  std::unique_ptr<wendrova::testing::desktop::SessionBus> bus_;
  // This test's bus for this test only: a later test of the same process has its own or none.
  std::optional<wendrova::testing::ScopedEnv> bus_env_;
  std::unique_ptr<TestPortal> portal_;
  std::shared_ptr<headless::HeadlessBackend> stand_in_ =
      std::make_shared<headless::HeadlessBackend>();
  X11Services services_;
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

TEST_F(PortalInput, TheDictationKeyIsOneShortcutThatARegistrationChangesAndAPauseSilences) {
  const Shortcut first{kModControl | kModAlt, "Space"};
  const Shortcut second{kModControl | kModShift, "KeyD"};
  const Shortcut escape{0, "Escape"};
  auto& hotkeys = *services_.hotkeys;

  ASSERT_TRUE(hotkeys.register_shortcut(first));
  ASSERT_TRUE(wait_until([&] { return portal_->bindings().size() == 1; }, 10s))
      << portal_->frontend_log();
  EXPECT_EQ(portal_->bindings()[0].preferred_trigger, "CTRL+ALT+space");
  EXPECT_EQ(portal_->bindings()[0].id, "dictation");
  ASSERT_TRUE(press_until_heard("press Space")) << portal_->frontend_log();
  portal_->deactivate("dictation");
  ASSERT_TRUE(wait_until([&] { return heard().back() == "release Space"; }, 5s));

  // Escape and a second shortcut while the first is bound stay on the X server.
  ASSERT_TRUE(hotkeys.register_shortcut(escape));
  ASSERT_TRUE(hotkeys.register_shortcut(Shortcut{kModControl | kModAlt | kModShift, "Space"}));
  EXPECT_EQ(stand_in_->hotkeys_.registered().size(), 2u);
  EXPECT_TRUE(hotkeys.is_registered(escape));
  ASSERT_TRUE(hotkeys.unregister_shortcut(escape));
  EXPECT_FALSE(stand_in_->hotkeys_.is_registered(escape));
  EXPECT_EQ(portal_->bindings().size(), 1u);

  // Paused: the portal's key says nothing, and taking it back needs no new bind.
  ASSERT_TRUE(hotkeys.unregister_shortcut(first));
  EXPECT_FALSE(hotkeys.is_registered(first));
  auto before = heard().size();
  portal_->activate("dictation");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(heard().size(), before);
  ASSERT_TRUE(hotkeys.register_shortcut(first));
  EXPECT_TRUE(press_until_heard("press Space"));
  EXPECT_EQ(portal_->bindings().size(), 1u);

  // A new key: a new session bound with the new trigger; the handler hears the new key.
  ASSERT_TRUE(hotkeys.unregister_shortcut(first));
  ASSERT_TRUE(hotkeys.register_shortcut(second));
  ASSERT_TRUE(wait_until([&] { return portal_->bindings().size() == 2; }, 10s));
  EXPECT_EQ(portal_->bindings()[1].preferred_trigger, "CTRL+SHIFT+d");
  EXPECT_NE(portal_->bindings()[1].session, portal_->bindings()[0].session);
  EXPECT_TRUE(press_until_heard("press KeyD"));
  EXPECT_NE(notice_of(hotkeys).find("Esc verwirft"), std::string::npos) << notice_of(hotkeys);
}

TEST_F(PortalInput, KeysGoThroughTheRemoteDesktopOnceAllowedAndTheXServerOtherwise) {
  auto& keys = *services_.keys;
  std::mutex mutex;
  std::vector<std::string> kept;
  // Before the session runs, keys take the X11 way, while an XWayland window is in front.
  x11_window_in_front(true);
  ASSERT_TRUE(keys.tap_char(U'a'));
  EXPECT_EQ(stand_in_->keys_.log().size(), 1u);

  consent_of(keys).keep_consent([] { return std::optional<std::string>(); },
                                [&](const std::string& token) {
                                  std::lock_guard lock(mutex);
                                  kept.push_back(token);
                                });
  ASSERT_TRUE(wait_until([&] { return portal_->starts() == 1; }, 10s)) << portal_->frontend_log();
  // The keyboard only, nothing else of the desktop.
  EXPECT_NE(portal_->last_device_options().find("'types': <uint32 1>"), std::string::npos)
      << portal_->last_device_options();
  // The frontend answers before the backend has the key, so a probe may still be on its way
  // when the next one goes: every probe the X server did not get reaches the portal.
  std::size_t probes = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        if (keys.tap_char(U'x')) ++probes;
        return !portal_->keys().empty();
      },
      10s));
  const auto x11_keys = stand_in_->keys_.log().size();
  const std::size_t probe_keys = 2 * (probes - (x11_keys - 1));
  ASSERT_TRUE(keys.key_down(Key::kControl));
  ASSERT_TRUE(keys.tap_char(U'ä'));
  ASSERT_TRUE(keys.key_up(Key::kControl));
  ASSERT_TRUE(wait_until([&] { return portal_->keys().size() >= probe_keys + 4; }, 60s));
  auto got = portal_->keys();
  std::vector<std::pair<std::uint32_t, bool>> last;
  for (auto it = got.end() - 4; it != got.end(); ++it) last.emplace_back(it->keysym, it->pressed);
  const std::vector<std::pair<std::uint32_t, bool>> expected = {
      {XK_Control_L, true}, {XK_adiaeresis, true}, {XK_adiaeresis, false}, {XK_Control_L, false}};
  EXPECT_EQ(last, expected);

  // A terminal's paste keys, chosen by the window class the X server knows.
  stand_in_->keys_.set_paste_keys(PasteKeys::kShiftInsertPrimary);
  EXPECT_EQ(keys.paste_keys(), PasteKeys::kShiftInsertPrimary);
  ASSERT_TRUE(keys.key_down(Key::kShift));
  ASSERT_TRUE(keys.key_down(Key::kInsert));
  ASSERT_TRUE(keys.key_up(Key::kInsert));
  ASSERT_TRUE(keys.key_up(Key::kShift));
  ASSERT_TRUE(wait_until([&] { return portal_->keys().size() >= probe_keys + 8; }, 60s));
  got = portal_->keys();
  last.clear();
  for (auto it = got.end() - 4; it != got.end(); ++it) last.emplace_back(it->keysym, it->pressed);
  const std::vector<std::pair<std::uint32_t, bool>> shift_insert = {
      {XK_Shift_L, true}, {XK_Insert, true}, {XK_Insert, false}, {XK_Shift_L, false}};
  EXPECT_EQ(last, shift_insert);
  EXPECT_EQ(stand_in_->keys_.log().size(), x11_keys) << "keys went to the X server as well";
  EXPECT_EQ(notice_of(*services_.hotkeys).find("Fernsteuerung"), std::string::npos);
}

TEST_F(PortalInput, ARefusedKeyboardReachesOnlyXWaylandWindowsAndFailsForTheRest) {
  portal_->refuse_keys(true);
  auto& keys = *services_.keys;
  consent_of(keys).keep_consent([] { return std::optional<std::string>(); },
                                [](const std::string&) {});
  ASSERT_TRUE(wait_until([&] { return portal_->starts() == 1; }, 10s)) << portal_->frontend_log();
  ASSERT_TRUE(wait_until(
      [&] { return notice_of(*services_.hotkeys).find("nicht erlaubt") != std::string::npos; }, 5s))
      << notice_of(*services_.hotkeys);
  x11_window_in_front(true);
  ASSERT_TRUE(keys.key_down(Key::kControl));
  ASSERT_TRUE(keys.tap_char(U'v'));
  ASSERT_TRUE(keys.key_up(Key::kControl));
  EXPECT_EQ(stand_in_->keys_.log().size(), 3u);

  // A native window in front: the X server's keys would vanish, so the stroke fails and the
  // paste is known not to have happened.
  x11_window_in_front(false);
  EXPECT_FALSE(keys.key_down(Key::kControl));
  EXPECT_FALSE(keys.tap_char(U'v'));
  EXPECT_FALSE(keys.key_up(Key::kControl));
  EXPECT_EQ(stand_in_->keys_.log().size(), 3u);
  EXPECT_TRUE(portal_->keys().empty());
}

// Without a Wayland clipboard of ours a native window gets the text typed, with the keysyms the
// layout has, whole or not at all; an XWayland window in front takes the X11 paste.
TEST_F(PortalInput, ANativeWindowGetsTheTextTypedWithTheLayoutsKeysWholeOrNotAtAll) {
  auto& keys = *services_.keys;
  x11_window_in_front(false);
  EXPECT_FALSE(keys.types_text());  // no session yet
  consent_of(keys).keep_consent([] { return std::optional<std::string>(); },
                                [](const std::string&) {});
  ASSERT_TRUE(wait_until([&] { return keys.types_text(); }, 10s)) << portal_->frontend_log();
  x11_window_in_front(true);
  EXPECT_FALSE(keys.types_text());
  x11_window_in_front(false);

  ASSERT_TRUE(keys.type_text("ä „b\r\n"));
  ASSERT_TRUE(wait_until([&] { return portal_->keys().size() >= 10; }, 5s));
  std::vector<std::uint32_t> pressed;
  for (const auto& key : portal_->keys())
    if (key.pressed) pressed.push_back(key.keysym);
  EXPECT_EQ(pressed, (std::vector<std::uint32_t>{XK_adiaeresis, XK_space, kLowQuoteKeysym, XK_b,
                                                 XK_Return}));
  EXPECT_EQ(portal_->keys().size(), 10u);

  auto refused = keys.type_text("Café");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("„é“"), std::string::npos) << refused.error();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(portal_->keys().size(), 10u);
}

TEST_F(PortalInput, AWindowTheXServerCannotNameGetsNoCopyAndNoUndo) {
  auto& keys = *services_.keys;
  struct Case {
    bool x11_window;
    PasteKeys x11_paste;
    WindowKeys expected;
  };
  const Case cases[] = {
      {false, PasteKeys::kCtrlV, {PasteKeys::kCtrlV, CopyKeys::kNone, false}},
      {false, PasteKeys::kCtrlShiftV, {PasteKeys::kCtrlV, CopyKeys::kNone, false}},
      {true, PasteKeys::kCtrlV, {PasteKeys::kCtrlV, CopyKeys::kCtrlC, true}},
      {true, PasteKeys::kCtrlShiftV, {PasteKeys::kCtrlShiftV, CopyKeys::kCtrlShiftC, false}},
  };
  for (const auto& c : cases) {
    x11_window_in_front(c.x11_window);
    stand_in_->keys_.set_paste_keys(c.x11_paste);
    const WindowKeys got = keys.window_keys();
    EXPECT_EQ(got.paste, c.expected.paste) << c.x11_window;
    EXPECT_EQ(got.copy, c.expected.copy) << c.x11_window;
    EXPECT_EQ(got.undo, c.expected.undo) << c.x11_window;
  }
}

// Plasma 5.27 binds what CreateSession brings and keeps the keys for later sessions;
// BindShortcuts there would open its settings window at every start.
TEST_F(PortalInput, PlasmaBindsAtSessionStartWithoutItsSettingsWindowAtEveryStart) {
  portal_->bind_at_create_session(true);
  const Shortcut key{kModControl | kModAlt, "Space"};
  ASSERT_TRUE(services_.hotkeys->register_shortcut(key));
  ASSERT_TRUE(wait_until([&] { return portal_->bindings().size() == 1; }, 10s))
      << portal_->frontend_log();
  EXPECT_EQ(portal_->bindings()[0].preferred_trigger, "CTRL+ALT+space");
  ASSERT_TRUE(press_until_heard("press Space")) << portal_->frontend_log();
  EXPECT_EQ(portal_->settings_windows(), 0);
  EXPECT_EQ(notice_of(*services_.hotkeys).find("Wayland:"), std::string::npos)
      << notice_of(*services_.hotkeys);

  // The next starts: the desktop kept the key (in its words), the key went to another program
  // meanwhile, or the user chose another key in our settings, which Plasma does not take.
  struct Start {
    const char* kept;
    Shortcut key;
    const char* said;  // a line of the notice, or none
  };
  const Start starts[] = {
      {"Ctrl+Alt+Space", key, nullptr},
      {"Strg+Alt+Leertaste", key, nullptr},
      {"", key, "ohne Taste"},
      {"Ctrl+Alt+Space", Shortcut{kModControl | kModShift, "KeyD"}, "mit „Ctrl+Alt+Space“ aus"},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.kept);
    portal_->set_kept_trigger("dictation", start.kept);
    X11Services x11;
    x11.hotkeys = std::shared_ptr<HotKeys>(stand_in_, &stand_in_->hotkeys_);
    x11.keys = std::shared_ptr<KeyInjector>(stand_in_, &stand_in_->keys_);
    x11.foreground = std::shared_ptr<Foreground>(stand_in_, &stand_in_->foreground_);
    auto next = open_portals(x11);
    const auto before = portal_->bindings().size();
    ASSERT_TRUE(next.hotkeys->register_shortcut(start.key));
    ASSERT_TRUE(wait_until([&] { return portal_->bindings().size() == before + 1; }, 10s));
    if (start.said != nullptr) {
      EXPECT_TRUE(wait_until(
          [&] { return notice_of(*next.hotkeys).find(start.said) != std::string::npos; }, 5s))
          << notice_of(*next.hotkeys);
    } else {
      // The bind is answered before the next session's CreateSession returns; a line would be
      // there by then.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(notice_of(*next.hotkeys).find("Wayland:"), std::string::npos)
          << notice_of(*next.hotkeys);
    }
    EXPECT_EQ(notice_of(*next.hotkeys).find("nicht freigegeben"), std::string::npos);
    EXPECT_EQ(portal_->settings_windows(), 0);
  }
}

// GNOME before 48: no shortcuts portal. The settings page tells its users how to make their own
// keyboard shortcut run the program, and other desktops do not get that line.
TEST(PortalInputMissing, GnomeUsersAreToldAboutTheirOwnShortcutOthersAreNot) {
  if (!std::filesystem::exists("/usr/libexec/xdg-desktop-portal"))
    GTEST_SKIP() << "xdg-desktop-portal is not installed";
  for (const char* desktop : {"ubuntu:GNOME", "weston"}) {
    SCOPED_TRACE(desktop);
    auto bus = wendrova::testing::desktop::start_session_bus();
    if (!bus) GTEST_SKIP() << "No session bus: " << wendrova::testing::desktop::last_server_error();
    wendrova::testing::TempDir dir;
    auto frontend = wendrova::testing::desktop::start_bare_frontend(bus->address, dir.path());
    ASSERT_TRUE(frontend) << frontend.error();
    wendrova::testing::ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", bus->address);
    wendrova::testing::ScopedEnv desktop_env("XDG_CURRENT_DESKTOP", desktop);
    auto stand_in = std::make_shared<headless::HeadlessBackend>();
    X11Services x11;
    x11.hotkeys = std::shared_ptr<HotKeys>(stand_in, &stand_in->hotkeys_);
    x11.keys = std::shared_ptr<KeyInjector>(stand_in, &stand_in->keys_);
    x11.clipboard = std::shared_ptr<Clipboard>(stand_in, &stand_in->clipboard_);
    x11.foreground = std::shared_ptr<Foreground>(stand_in, &stand_in->foreground_);
    auto services = open_portals(x11);
    const Shortcut key{kModControl | kModAlt, "Space"};
    ASSERT_TRUE(services.hotkeys->register_shortcut(key));
    ASSERT_TRUE(wait_until(
        [&] { return notice_of(*services.hotkeys).find("GlobalShortcuts") != std::string::npos; },
        30s))
        << notice_of(*services.hotkeys);
    const bool gnome = std::string_view(desktop).find("GNOME") != std::string_view::npos;
    EXPECT_EQ(notice_of(*services.hotkeys).find("wendrova --diktat") != std::string::npos, gnome)
        << notice_of(*services.hotkeys);
    // The key went to the X server instead.
    EXPECT_TRUE(stand_in->hotkeys_.is_registered(key));
  }
}

TEST_F(PortalInput, ADesktopThatRepeatsThePressGivesOnePressAndOneReleasePerStroke) {
  ASSERT_TRUE(services_.hotkeys->register_shortcut(Shortcut{kModControl | kModAlt, "Space"}));
  ASSERT_TRUE(press_until_heard("press Space")) << portal_->frontend_log();
  // Plasma's repeats while the key is held, then its release.
  for (int i = 0; i < 20; ++i) portal_->activate("dictation");
  portal_->deactivate("dictation");
  ASSERT_TRUE(wait_until([&] { return heard().size() >= 2; }, 5s));
  // A release that never comes twice, and a press after it: heard as release and press.
  portal_->deactivate("dictation");
  portal_->activate("dictation");
  std::this_thread::sleep_for(1600ms);  // longer than any keyboard's repeat delay
  portal_->activate("dictation");
  portal_->deactivate("dictation");
  const std::vector<std::string> strokes = {"press Space",   "release Space", "press Space",
                                            "release Space", "press Space",   "release Space"};
  EXPECT_TRUE(wait_until([&] { return heard().size() >= strokes.size(); }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(heard(), strokes);
}

}  // namespace
}  // namespace wendrova::platform::linuxdesk::portal_input_test
