// Only the starts of the program choose a backend, so only they link the desktop backends:
// programs that install theirs themselves, as the tests do, go without the desktop's libraries.
#include "platform/backend_choice.h"

#include <cstdlib>

#include "platform/headless/headless.h"
#include "platform/headless/window_service.h"
#ifdef WENDROVA_HAVE_LINUX_BACKEND
#include "platform/linux/linux.h"
#include "platform/linux/linux_backend.h"
#include "platform/linux/session.h"
#endif

namespace wendrova::platform {

std::optional<int> run_backend_helper(const std::vector<std::string>& args) {
#ifdef WENDROVA_HAVE_LINUX_BACKEND
  // Exactly two entries, with the argument second: the same word followed by a third entry gives
  // none, and the start goes on as usual.
  if (args.size() == 2 && args[1] == linuxdesk::kSelectionKeeperArgument)
    return linuxdesk::run_selection_keeper();
#endif
  (void)args;
  return std::nullopt;
}

std::string chosen_platform() {
  const char* name = std::getenv("WENDROVA_PLATFORM");
  // The null test has to come first, since getenv gives null for an unset variable and *name would
  // then read through it.
  return (name == nullptr || *name == '\0') ? std::string(kDefaultPlatform) : std::string(name);
}

std::expected<std::shared_ptr<Backend>, std::string> backend_from_environment() {
  const std::string chosen = chosen_platform();
  if (chosen == "headless") {
    auto backend = std::make_shared<headless::HeadlessBackend>();
    // Runs before the backend is handed out; when it fails, the caller gets the error and the new
    // backend is released here.
    auto shown = headless::start_window_service_from_environment(*backend);
    if (!shown) return std::unexpected("Fensterdienst: " + shown.error());
    return backend;
  }
#ifdef WENDROVA_HAVE_LINUX_BACKEND
  if (chosen == "linux") return linuxdesk::linux_backend_from_environment();
#endif
  // Names are compared exactly, so "Linux" ends here, as does "linux" in a build without that
  // backend.
  return std::unexpected("Unbekannte Plattform „" + chosen + "“ (WENDROVA_PLATFORM).");
}

std::expected<std::shared_ptr<Backend>, std::string> console_backend_from_environment(bool pastes) {
#ifdef WENDROVA_HAVE_LINUX_BACKEND
  if (chosen_platform() == "linux") return linuxdesk::console_backend_from_environment(pastes);
#endif
  (void)pastes;
  // Headless and unknown names take the desktop start's path, with the same errors; pastes changes
  // nothing here.
  return backend_from_environment();
}

void show_start_failure(const std::string& summary, const std::string& why) {
#ifdef WENDROVA_HAVE_LINUX_BACKEND
  // Asks for the name again instead of taking a backend, because a failed choice leaves none; an
  // unknown name shows nothing.
  if (chosen_platform() == "linux") (void)linuxdesk::notify_user(summary, why);
#endif
  (void)summary;
  (void)why;
}

}  // namespace wendrova::platform
