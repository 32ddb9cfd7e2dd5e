// Which microphone a recording uses: the saved one while it is present, else the system's
// default, except that a Bluetooth hands-free default gives way to an ordinary microphone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/audio.h"

namespace wendrova::audio {

// Recognised by words in the device's name.
enum class DeviceClass : std::uint8_t { kBuiltIn = 0, kOther = 1, kHandsFree = 2, kVirtual = 3 };

struct InputDevice {
  std::string name;
  DeviceClass device_class = DeviceClass::kOther;
  bool operator==(const InputDevice&) const = default;
};

struct DeviceList {
  std::optional<std::string> default_name;
  std::vector<InputDevice> devices;  // in the system's order
};

DeviceClass classify_device(std::string_view name);

// The saved microphone name (empty: automatic choice), process-wide.
void set_mic_preference(std::string name);
std::string mic_preference();

// Enumerated afresh on every call; a failed listing gives an empty list.
DeviceList list_input_devices();

std::optional<std::string> choose_input_device(const std::string& saved,
                                               const std::optional<std::string>& default_name,
                                               const std::vector<InputDevice>& devices);

// The microphone name that should be in use now, or none.
std::optional<std::string> chosen_input_device();

// The device to open for the microphone: the chosen one by exact name, else the default one.
std::shared_ptr<platform::AudioDevice> resolve_input_device();

// What the settings page offers: the automatic choice, and every device that is not virtual
// with a flag telling whether it is a Bluetooth hands-free device.
struct MicChoices {
  std::optional<std::string> automatic;
  std::vector<std::pair<std::string, bool>> list;
};
MicChoices mic_choices();

}  // namespace wendrova::audio
