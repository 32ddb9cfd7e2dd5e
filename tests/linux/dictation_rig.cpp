#include "linux/dictation_rig.h"

#include <thread>

#include "base/json.h"
#include "storage/data_dir.h"
#include "support/support.h"

namespace wendrova::testing::desktop {

std::unique_ptr<Process> NativeEditor::start(Env session) const {
  session["GDK_BACKEND"] = "wayland";
  return std::make_unique<Process>(
      "/usr/bin/python3",
      std::vector<std::string>{
          "python3",
          (std::filesystem::path(WENDROVA_SOURCE_DIR) / "tests/linux/tools/wayland_editor.py")
              .string(),
          text.string(), focus.string(), keys.string()},
      session);
}

std::optional<DictationRig::Problem> DictationRig::start(const std::string& bus_address,
                                                         const std::filesystem::path& folder,
                                                         const std::string& sentence,
                                                         const std::string& transcript) {
  // Set first, because data_dir() below builds its path from it.
  dir = folder;
  auto started = StatusWatcher::start(bus_address);
  if (!started) return Problem{false, "no tray host: " + started.error()};
  watcher = std::move(*started);
  sound = start_sound_server();
  if (!sound) return Problem{true, "No sound server: " + last_server_error()};
  auto spoken = spoken_german(dir, sentence);
  if (!spoken) return Problem{true, "No spoken sample: " + spoken.error()};
  speech = std::move(*spoken);
  if (auto up = server.start(); !up) return Problem{false, "no speech stand-in: " + up.error()};
  {
    // The server is already running here, so its state is changed under its mutex.
    std::lock_guard lock(server.state().mutex);
    server.state().transcript = transcript;
  }
  write_file(data_dir() / "settings.json", base::to_pretty_json(base::Json::object()));
  return std::nullopt;
}

Env DictationRig::program_env(Env session) const {
  // insert keeps a name the session already has, so the session's value wins over the one listed
  // here.
  session.insert({
      {"WENDROVA_PLATFORM", "linux"},
      {"WENDROVA_PLATFORM_SERVICES", "input=linux,sound=linux,session=linux,desktop=linux"},
      {"PULSE_SERVER", sound->server},
      {"LOCALAPPDATA", (dir / "local").string()},
      {"APPDATA", std::nullopt},
      {"LSAN_OPTIONS", toolkit_leak_options()},
      {"PARLENDO_API", server.base_url()},
  });
  return session;
}

bool DictationRig::recording() const {
  // pactl prints one line for each open recording stream, so empty output means none.
  return !sound->pactl({"list", "short", "source-outputs"}).out.empty();
}

std::filesystem::path DictationRig::data_dir() const {
  return dir / "local" / std::string(storage::kAppId);
}

}  // namespace wendrova::testing::desktop
