/*
 * Decides by name which microphone to open. list_input_devices asks the platform and sorts each
 * name into a class, and choose_input_device picks from such a list using nothing but its
 * arguments. chosen_input_device and mic_choices feed it a fresh listing, so devices that come or
 * go count from the next call. The saved name is the only state kept here; it is copied out under
 * its mutex, which is free again before the platform is asked.
 */
#include "audio/devices.h"

#include <array>
#include <mutex>

#include "base/utf8.h"
#include "platform/platform.h"

namespace wendrova::audio {
namespace {

// Matched anywhere in the lowered name, so entries in these three lists must be lower case;
// "intern" also finds "Internal Microphone".
constexpr std::array<std::string_view, 6> kHandsFreeWords = {
    "hands-free", "handsfree", "freisprech", "bluetooth", "airpods", "bthhfenum"};
constexpr std::array<std::string_view, 9> kVirtualWords = {
    "stereo mix", "stereomix",   "cable output", "vb-audio",  "voicemeeter",
    "virtual",    "teams audio", "zoomaudio",    "monitor of"};
constexpr std::array<std::string_view, 5> kBuiltInWords = {"array", "intern", "integriert",
                                                           "built-in", "realtek"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

std::mutex g_mutex;
std::string g_saved;

}  // namespace

// The first matching list wins: a name with both "hands-free" and "realtek" is hands-free, not
// built-in.
DeviceClass classify_device(std::string_view name) {
  const std::string lower = base::to_lower(name);
  if (contains_any(lower, kHandsFreeWords)) return DeviceClass::kHandsFree;
  if (contains_any(lower, kVirtualWords)) return DeviceClass::kVirtual;
  if (contains_any(lower, kBuiltInWords)) return DeviceClass::kBuiltIn;
  return DeviceClass::kOther;
}

void set_mic_preference(std::string name) {
  std::lock_guard lock(g_mutex);
  g_saved = std::move(name);
}

std::string mic_preference() {
  std::lock_guard lock(g_mutex);
  return g_saved;
}

DeviceList list_input_devices() {
  auto& audio = platform::audio();
  DeviceList list;
  if (auto def = audio.default_input_device()) list.default_name = def->name();
  if (auto devices = audio.input_devices()) {
    for (const auto& d : *devices) {
      auto name = d->name();
      // Devices are chosen by name, so one without a name could not be picked.
      if (!name) continue;
      list.devices.push_back({*name, classify_device(*name)});
    }
  }
  return list;
}

std::optional<std::string> choose_input_device(const std::string& saved,
                                               const std::optional<std::string>& default_name,
                                               const std::vector<InputDevice>& devices) {
  // Gives the first match in the system's order; the pointer leads into `devices`.
  auto first_of = [&](auto pred) -> const InputDevice* {
    for (const auto& d : devices)
      if (pred(d)) return &d;
    return nullptr;
  };
  if (!saved.empty() && first_of([&](const InputDevice& d) { return d.name == saved; })) {
    return saved;
  }
  // Without a default there is no automatic choice, even if devices are listed.
  if (!default_name) return std::nullopt;
  const auto* def = first_of([&](const InputDevice& d) { return d.name == *default_name; });
  // A default missing from the list has no known class and is kept as it is.
  if (def != nullptr && def->device_class == DeviceClass::kHandsFree) {
    // Built-in goes before other whatever the list order; virtual devices are never picked. With
    // "AirPods" as default, "USB Mic" and then "Realtek Audio", the last one wins. If neither
    // class is present, the hands-free default stays.
    for (auto wanted : {DeviceClass::kBuiltIn, DeviceClass::kOther}) {
      if (const auto* d = first_of([&](const InputDevice& x) { return x.device_class == wanted; }))
        return d->name;
    }
  }
  return default_name;
}

std::optional<std::string> chosen_input_device() {
  const std::string saved = mic_preference();
  const DeviceList list = list_input_devices();
  return choose_input_device(saved, list.default_name, list.devices);
}

std::shared_ptr<platform::AudioDevice> resolve_input_device() {
  auto& audio = platform::audio();
  if (auto chosen = chosen_input_device()) {
    // The devices are listed a second time here, so the chosen one may be gone by now; the default
    // then takes its place.
    if (auto devices = audio.input_devices()) {
      for (const auto& d : *devices)
        if (d->name() == chosen) return d;
    }
  }
  return audio.default_input_device();
}

MicChoices mic_choices() {
  const DeviceList list = list_input_devices();
  MicChoices choices;
  // The empty name skips the saved choice, so this shows what automatic would pick even while a
  // preference is set.
  choices.automatic = choose_input_device("", list.default_name, list.devices);
  for (const auto& d : list.devices) {
    if (d.device_class == DeviceClass::kVirtual) continue;
    choices.list.emplace_back(d.name, d.device_class == DeviceClass::kHandsFree);
  }
  return choices;
}

}  // namespace wendrova::audio
