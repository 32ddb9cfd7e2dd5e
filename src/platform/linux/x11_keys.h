// Key tables of the X11 services: the program's key code names and scan codes as evdev codes
// (X keycodes are evdev + 8 on every current X server), and keysyms as virtual keys and
// characters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/input.h"

namespace wendrova::platform::linuxdesk {

// The offset of X keycodes over the kernel's evdev codes.
inline constexpr std::uint32_t kEvdevToX = 8;

// The evdev code of the physical key the code name ("KeyA", "Space", "F8") names.
std::optional<std::uint32_t> evdev_of_code(std::string_view code);

// The evdev code at a scan code (set 1, 0xE0-prefixed keys as 0xE0xx).
std::optional<std::uint32_t> evdev_of_scan(std::uint32_t scan_code);

// The keys that carry characters: letters, digits, punctuation and the key next to the left
// Shift.
inline constexpr std::size_t kCharacterKeys = 48;

// Their scan codes, in the order char_of_key searches them.
std::span<const std::uint32_t, kCharacterKeys> character_scans();

// The virtual key of each character key (in character_scans() order) in a layout, from the
// keysym each key types without modifiers (0 for none): the one its keysym names where that is
// free, else its US one, else one left over. No virtual key goes to two keys, so the key found
// by a virtual key is the key that gave it: the layout rewrite of a hot key, its label and the
// grab all meet the key the user pressed.
std::array<std::uint32_t, kCharacterKeys> layout_virtual_keys(
    std::span<const std::uint32_t, kCharacterKeys> keysyms);

// The US layout's virtual key at a scan code; 0 when it has none.
std::uint32_t us_virtual_key(std::uint32_t scan_code);

// The virtual-key code of a keysym the layout puts at a key; the key's US virtual key when the
// keysym says nothing about it (a Cyrillic letter, an unknown sign).
std::uint32_t virtual_key_of(std::uint32_t keysym, std::uint32_t scan_code);

// The character a keysym types (a dead key gives its spacing form); 0 when it types none.
char32_t char_of_keysym(std::uint32_t keysym);

// Dead keys change the next character instead of typing their own.
bool is_dead_keysym(std::uint32_t keysym);

// The keysym of a key the program presses itself (the left one of a pair).
std::uint32_t keysym_of_key(Key key);

// Latin-1 bytes (the STRING type of X properties) as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace wendrova::platform::linuxdesk
