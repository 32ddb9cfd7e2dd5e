// Which backend a start gets: the desktop start and the console modes differ in what they open.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace wendrova::platform {

// The backend a start gets when WENDROVA_PLATFORM is unset or empty: the user's desktop where
// the build has one; the in-process headless desktop only when asked for.
#ifdef WENDROVA_HAVE_LINUX_BACKEND
inline constexpr std::string_view kDefaultPlatform = "linux";
#else
inline constexpr std::string_view kDefaultPlatform = "headless";
#endif

// A helper process of a backend that the program started again for itself: the helper runs
// instead of the program and gives its exit code; none for any other start.
std::optional<int> run_backend_helper(const std::vector<std::string>& args);

// The value of WENDROVA_PLATFORM, kDefaultPlatform when unset or empty.
std::string chosen_platform();

// The backend of the desktop start: the one WENDROVA_PLATFORM names, kDefaultPlatform when unset.
std::expected<std::shared_ptr<Backend>, std::string> backend_from_environment();

// The backend of the console modes: on the Linux desktop no windows, tray or sound (they need
// no display), the session services for the records, and the X11 input only when the text is
// pasted. Elsewhere the backend WENDROVA_PLATFORM names.
std::expected<std::shared_ptr<Backend>, std::string> console_backend_from_environment(bool pastes);

// A desktop start that cannot go on: the reason where a user who started from the menu or at
// login sees it (the desktop's notification), besides standard error. Nothing where the chosen
// backend has no such place.
void show_start_failure(const std::string& summary, const std::string& why);

}  // namespace wendrova::platform
