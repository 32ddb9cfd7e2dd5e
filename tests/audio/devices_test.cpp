// Microphone choice: classes from names, the choice rules, and resolving on the scripted
// devices of the headless backend.
#include "audio/devices.h"

#include <gtest/gtest.h>

#include "platform/headless/headless.h"

namespace wendrova::audio {
namespace {

using platform::AudioFormat;
using platform::DeviceKind;
using platform::SampleType;

// Matching ignores case, as "INTEGRIERTES MIKROFON" shows, and knows German words as well as
// English ones. "Mikrofon" alone does not make a device built-in: "USB Mikrofon" stays kOther, as
// does an empty name.
TEST(DeviceClasses, AreFoundByWordsInTheirOrder) {
  const std::vector<std::pair<std::string, DeviceClass>> cases = {
      {"Headset (AirPods Hands-Free)", DeviceClass::kHandsFree},
      {"Bluetooth Stereo Mix", DeviceClass::kHandsFree},  // hands-free words come first
      {"Freisprechen (Jabra)", DeviceClass::kHandsFree},
      {"CABLE Output (VB-Audio Virtual Cable)", DeviceClass::kVirtual},
      {"Monitor of Built-in Audio", DeviceClass::kVirtual},  // virtual before built-in
      {"Mikrofonarray (Realtek(R) Audio)", DeviceClass::kBuiltIn},
      {"INTEGRIERTES MIKROFON", DeviceClass::kBuiltIn},
      {"USB Mikrofon", DeviceClass::kOther},
      {"", DeviceClass::kOther},
  };
  // The name is streamed into the message because the loop would otherwise not tell which row
  // failed.
  for (const auto& [name, expected] : cases) EXPECT_EQ(classify_device(name), expected) << name;
}

// A saved name wins if it is listed in exactly that spelling, even if it is hands-free. Otherwise
// the default counts. Only a hands-free default is replaced, first by a built-in device, then by a
// kOther one, and it stays if the list offers neither.
TEST(DeviceChoice, FollowsTheSavedNameTheDefaultAndTheHandsFreeRule) {
  const InputDevice airpods{"Headset (AirPods Hands-Free)", DeviceClass::kHandsFree};
  const InputDevice array{"Mikrofonarray (Realtek(R) Audio)", DeviceClass::kBuiltIn};
  const InputDevice usb{"USB Mikrofon", DeviceClass::kOther};
  const InputDevice cable{"CABLE Output (VB-Audio Virtual Cable)", DeviceClass::kVirtual};
  const InputDevice other_bt{"Bluetooth Headset", DeviceClass::kHandsFree};
  // An empty saved name means that nothing was chosen. An empty def means that the system names no
  // default; the expected result is then empty too, even with a usable device in the list.
  struct Case {
    const char* what;
    std::string saved;
    std::optional<std::string> def;
    std::vector<InputDevice> devices;
    std::optional<std::string> expected;
  };
  // Class outranks list position: with {usb, airpods, array} and airpods as default, usb comes
  // first but array is chosen. A default missing from the list is returned as it is, since its
  // class cannot be looked up there.
  const std::vector<Case> cases = {
      {"saved hands-free present", airpods.name, array.name, {array, airpods}, airpods.name},
      {"saved differs in case", "usb mikrofon", array.name, {usb, array}, array.name},
      {"saved absent, no default", "Gone", std::nullopt, {usb}, std::nullopt},
      {"hands-free default gives way to built-in",
       "",
       airpods.name,
       {usb, airpods, array},
       array.name},
      {"then to another ordinary one", "", airpods.name, {airpods, usb}, usb.name},
      {"only hands-free and virtual", "", airpods.name, {cable, airpods, other_bt}, airpods.name},
      {"virtual default is kept", "", cable.name, {cable, usb}, cable.name},
      {"default not listed", "", "Elsewhere", {usb}, "Elsewhere"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_input_device(c.saved, c.def, c.devices), c.expected) << c.what;
  }
}

// The default, device 1, is hands-free and no device is built-in, so the automatic choice lands on
// "USB Mikrofon". Device 3 has no name and device 5 is for playback; both are there to be left out
// of the listings.
class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    hl_ = &platform::headless::install();
    // The preference lives outside the fixture and would carry over from one test to the next, so
    // it is cleared before and after each.
    set_mic_preference("");
    const AudioFormat f{16000, 1, SampleType::kF32};
    hl_->audio_.add_device({"1", "Headset (AirPods Hands-Free)", DeviceKind::kRecording, f});
    hl_->audio_.add_device(
        {"2", "CABLE Output (VB-Audio Virtual Cable)", DeviceKind::kRecording, f});
    hl_->audio_.add_device({"3", std::nullopt, DeviceKind::kRecording, f});
    hl_->audio_.add_device({"4", "USB Mikrofon", DeviceKind::kRecording, f});
    hl_->audio_.add_device({"5", "Lautsprecher", DeviceKind::kPlayback, f});
    hl_->audio_.set_default_input("1");
  }
  void TearDown() override { set_mic_preference(""); }

  platform::headless::HeadlessBackend* hl_ = nullptr;
};

TEST_F(Devices, ListsRecordingDevicesWithReadableNames) {
  auto list = list_input_devices();
  EXPECT_EQ(list.default_name, "Headset (AirPods Hands-Free)");
  EXPECT_EQ(list.devices, (std::vector<InputDevice>{
                              {"Headset (AirPods Hands-Free)", DeviceClass::kHandsFree},
                              {"CABLE Output (VB-Audio Virtual Cable)", DeviceClass::kVirtual},
                              {"USB Mikrofon", DeviceClass::kOther}}));

  // The default is asked for separately from the list, so a failed listing empties the devices but
  // keeps the default's name.
  hl_->audio_.fail_listing(true);
  list = list_input_devices();
  EXPECT_EQ(list.default_name, "Headset (AirPods Hands-Free)");
  EXPECT_TRUE(list.devices.empty());
}

TEST_F(Devices, ResolvesTheChosenDeviceOrFallsBackToTheDefault) {
  // Nothing is saved here: the hands-free default gives way to the one listed device of class
  // kOther.
  EXPECT_EQ(chosen_input_device(), "USB Mikrofon");
  EXPECT_EQ(resolve_input_device()->name(), "USB Mikrofon");

  // A virtual device is passed over by the automatic choice but is used when it was saved by name.
  set_mic_preference("CABLE Output (VB-Audio Virtual Cable)");
  EXPECT_EQ(resolve_input_device()->name(), "CABLE Output (VB-Audio Virtual Cable)");

  // A saved device that went away is skipped silently and used again once it is back.
  hl_->audio_.remove_device("2");
  EXPECT_EQ(resolve_input_device()->name(), "USB Mikrofon");
  // Falling back must not overwrite the preference, or the saved device would be forgotten after
  // being unplugged once.
  EXPECT_EQ(mic_preference(), "CABLE Output (VB-Audio Virtual Cable)");

  // Without a listing only the default is left.
  hl_->audio_.fail_listing(true);
  // With no list there is nothing to replace the hands-free default with, so it is used after all.
  EXPECT_EQ(resolve_input_device()->name(), "Headset (AirPods Hands-Free)");
  hl_->audio_.set_default_input(std::nullopt);
  // With neither a list nor a default the result is a null pointer, so callers must check it
  // before they ask for a name.
  EXPECT_EQ(resolve_input_device(), nullptr);
  EXPECT_EQ(chosen_input_device(), std::nullopt);
}

TEST_F(Devices, ThePageSeesAutomaticChoiceAndNoVirtualDevices) {
  set_mic_preference("CABLE Output (VB-Audio Virtual Cable)");  // not used for "auto"
  auto choices = mic_choices();
  EXPECT_EQ(choices.automatic, "USB Mikrofon");
  // The flag marks hands-free devices. The virtual device is left out even though it is the saved
  // one at this moment.
  EXPECT_EQ(choices.list, (std::vector<std::pair<std::string, bool>>{
                              {"Headset (AirPods Hands-Free)", true}, {"USB Mikrofon", false}}));
}

}  // namespace
}  // namespace wendrova::audio
