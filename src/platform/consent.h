// What desktops that ask the user before a program may use their hot keys and synthetic keys
// (the portals of a Wayland session) offer beyond the plain services. A backend's HotKeys or
// KeyInjector implements these as well where its desktop works that way; callers find them with
// dynamic_cast.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace wendrova::platform {

class HotKeyNotice {
 public:
  virtual ~HotKeyNotice() = default;
  // What the desktop's shortcut service cannot do, or why the hot key works another way here,
  // in German lines for the settings page; empty when there is nothing to say.
  virtual std::string notice() = 0;
};

class KeyConsent {
 public:
  virtual ~KeyConsent() = default;
  // Where the user's consent to our synthetic keys is kept between runs: load gives the last
  // one kept, save keeps a new one. Called once at start.
  virtual void keep_consent(std::function<std::optional<std::string>()> load,
                            std::function<void(const std::string&)> save) = 0;
};

}  // namespace wendrova::platform
