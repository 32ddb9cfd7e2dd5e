// The keyboard layout as the X keyboard map shows it, and key strokes through XTest.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <bit>

#include "base/utf8.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_keys.h"

namespace wendrova::platform::linuxdesk {
namespace {

std::string char_text(char32_t character) {
  return base::encode_utf8(std::u32string(1, character));
}

}  // namespace

// Lock held. The map is fetched on first use and kept until forget_keymap() frees it, so don't
// hold the pointer beyond that call. A failed fetch returns null and the next call tries again.
XkbDescPtr X11Desktop::keymap() {
  if (keymap_ == nullptr) keymap_ = XkbGetMap(display_, XkbAllClientInfoMask, XkbUseCoreKbd);
  return keymap_;
}

// Asks the server on every call, so a switch between groups shows at once; a failed query counts
// as group 0.
int X11Desktop::current_group() {
  XkbStateRec state{};
  if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return 0;
  return state.group;
}

std::optional<KeySym> X11Desktop::keysym_at(XkbDescPtr map, KeyCode keycode, int group, int level) {
  // The Xkb macros below index the map's arrays by keycode without checking it, so the range test
  // has to come first.
  if (map == nullptr || keycode < map->min_key_code || keycode > map->max_key_code)
    return std::nullopt;
  int groups = XkbKeyNumGroups(map, keycode);
  if (groups <= 0) return std::nullopt;
  if (group >= groups) {
    // A key with fewer groups than the layout follows its own rule for the others.
    unsigned char info = XkbKeyGroupInfo(map, keycode);
    // For a key with two groups asked for group 2, clamping gives group 1 and the default,
    // wrapping, gives 2 % 2 = 0.
    switch (XkbOutOfRangeGroupAction(info)) {
      case XkbRedirectIntoRange:
        group = XkbOutOfRangeGroupNumber(info);
        // The redirect target is stored with the key and may itself lie beyond the key's groups.
        if (group >= groups) group = 0;
        break;
      case XkbClampIntoRange:
        group = groups - 1;
        break;
      default:
        group %= groups;
        break;
    }
  }
  XkbKeyTypePtr type = XkbKeyKeyType(map, keycode, group);
  if (level >= type->num_levels) return std::nullopt;
  KeySym sym = XkbKeySymEntry(map, keycode, level, group);
  if (sym == NoSymbol) return std::nullopt;
  return sym;
}

// Lock held. The table is rebuilt when the group differs from the one it was made for or
// forget_keymap() has dropped it; a rebuild overwrites the array behind the returned reference.
const std::array<std::uint32_t, kCharacterKeys>& X11Desktop::layout_keys() {
  const int group = current_group();
  if (!layout_keys_ || layout_group_ != group) {
    XkbDescPtr map = keymap();
    std::array<std::uint32_t, kCharacterKeys> keysyms{};
    for (std::size_t i = 0; i < kCharacterKeys; ++i) {
      // The unchecked dereference relies on each character scan lying in 0x01 to 0x58, which
      // evdev_of_scan() returns unchanged: 0x1E is evdev 30, keycode 38.
      auto keycode = static_cast<KeyCode>(*evdev_of_scan(character_scans()[i]) + kEvdevToX);
      // 0 tells layout_virtual_keys() that the key names nothing. Without a keyboard map all
      // entries are 0 and the US virtual keys come out.
      keysyms[i] = static_cast<std::uint32_t>(keysym_at(map, keycode, group, 0).value_or(0));
    }
    layout_keys_ = layout_virtual_keys(keysyms);
    layout_group_ = group;
  }
  return *layout_keys_;
}

// The table goes with the map it was derived from. layout_group_ may stay, since an empty
// layout_keys_ forces the rebuild by itself.
void X11Desktop::forget_keymap() {
  if (keymap_ != nullptr) XkbFreeKeyboard(keymap_, XkbAllComponentsMask, True);
  keymap_ = nullptr;
  layout_keys_.reset();
}

// The inverse of layout_keys(), where no virtual key occurs twice, so the first match is the only
// one. On a German layout 'Z' is found at scan 0x15, which is keycode 29.
std::optional<KeyCode> X11Desktop::keycode_of_virtual_key(std::uint32_t virtual_key) {
  const auto& keys = layout_keys();
  for (std::size_t i = 0; i < kCharacterKeys; ++i)
    if (keys[i] == virtual_key)
      return static_cast<KeyCode>(*evdev_of_scan(character_scans()[i]) + kEvdevToX);
  return std::nullopt;
}

std::uint32_t X11Desktop::key_at_scan(std::uint32_t scan_code) {
  auto evdev = evdev_of_scan(scan_code);
  if (!evdev) return 0;
  Lock lock(*this);
  const auto scans = character_scans();
  // Character keys answer from the table that keycode_of_virtual_key() searches, so a virtual key
  // returned here leads back to the same key. Other keys go by their own keysym: scan 0x3B is
  // keycode 67, and F1 there gives 0x70.
  for (std::size_t i = 0; i < kCharacterKeys; ++i)
    if (scans[i] == scan_code) return layout_keys()[i];
  auto sym = keysym_at(keymap(), static_cast<KeyCode>(*evdev + kEvdevToX), current_group(), 0);
  if (!sym) return 0;
  return virtual_key_of(static_cast<std::uint32_t>(*sym), scan_code);
}

std::uint32_t X11Desktop::char_of_key(std::uint32_t virtual_key) {
  Lock lock(*this);
  auto keycode = keycode_of_virtual_key(virtual_key);
  if (!keycode) return 0;
  auto sym = keysym_at(keymap(), *keycode, current_group(), 0);
  if (!sym) return 0;
  char32_t c = char_of_keysym(static_cast<std::uint32_t>(*sym));
  // Letter keys answer with their capital, as the key cap shows it.
  if (c >= U'a' && c <= U'z') c -= U'a' - U'A';
  // A character beyond 16 bits is reported as 0, the same answer as for no character.
  return c <= 0xFFFF ? static_cast<std::uint32_t>(c) : 0;
}

// The mask must have exactly one bit set, because its position picks the row of the modifier map:
// ShiftMask is row 0, Mod5Mask (0x80) row 7. Returns 0 when no key is bound to the modifier.
KeyCode X11Desktop::keycode_of_modifier(unsigned int mask) {
  XModifierKeymap* modmap = XGetModifierMapping(display_);
  if (modmap == nullptr) return 0;
  KeyCode found = 0;
  int index = std::countr_zero(mask);
  // Each row has max_keypermod slots and unused ones hold 0, so the search goes on to the first
  // filled slot.
  for (int j = 0; j < modmap->max_keypermod && found == 0; ++j)
    found = modmap->modifiermap[index * modmap->max_keypermod + j];
  XFreeModifiermap(modmap);
  return found;
}

std::expected<void, std::string> X11Desktop::fake_key(KeyCode keycode, bool press) {
  if (!have_xtest_)
    return std::unexpected(
        std::string("Tastendrücke können nicht gesendet werden: Der X-Server bietet kein XTEST."));
  // This only queues the request; a refusal shows up later in sync_errors(). CurrentTime is 0 and
  // stands where XTest takes a delay, so the event is not held back.
  XTestFakeKeyEvent(display_, keycode, press ? True : False, CurrentTime);
  return {};
}

std::expected<void, std::string> X11Desktop::send_key(Key key, bool press) {
  Lock lock(*this);
  KeyCode keycode = XKeysymToKeycode(display_, keysym_of_key(key));
  if (keycode == 0) return std::unexpected(std::string("Die Taste fehlt in der Tastaturbelegung."));
  // Taken before the request is made, so that its serial falls in the range sync_errors() looks
  // at.
  unsigned long first = NextRequest(display_);
  if (auto sent = fake_key(keycode, press); !sent) return sent;
  if (sync_errors(first) != 0)
    return std::unexpected(std::string("Der Tastendruck wurde vom X-Server abgelehnt."));
  return {};
}

std::expected<void, std::string> X11Desktop::key_down(Key key) { return send_key(key, true); }

std::expected<void, std::string> X11Desktop::key_up(Key key) { return send_key(key, false); }

std::optional<X11Desktop::CharKey> X11Desktop::find_char_key(char32_t character) {
  // char_of_keysym() returns 0 for keysyms that type nothing, so a search for 0 would match keys
  // such as Shift.
  if (character == 0) return std::nullopt;
  XkbDescPtr map = keymap();
  if (map == nullptr) return std::nullopt;
  int group = current_group();

  // The key and level that type the character with the fewest modifiers; dead keys only
  // change the next character and do not count.
  std::optional<CharKey> best;
  // Counted in an int: max_key_code can be 255, and a KeyCode counter would wrap to 0 and never
  // end the loop.
  for (int kc = map->min_key_code; kc <= map->max_key_code; ++kc) {
    auto keycode = static_cast<KeyCode>(kc);
    int groups = XkbKeyNumGroups(map, keycode);
    if (groups <= 0) continue;
    int key_group = group < groups ? group : 0;
    XkbKeyTypePtr type = XkbKeyKeyType(map, keycode, key_group);
    for (int level = 0; level < type->num_levels; ++level) {
      auto sym = keysym_at(map, keycode, key_group, level);
      if (!sym || is_dead_keysym(static_cast<std::uint32_t>(*sym)) ||
          char_of_keysym(static_cast<std::uint32_t>(*sym)) != character)
        continue;
      std::optional<unsigned int> mods;
      // Level 0 is what a key gives when no map entry applies, so it needs no modifiers; higher
      // levels must be looked up in the type's map.
      if (level == 0) mods = 0;
      for (int i = 0; i < type->map_count && level != 0; ++i) {
        const XkbKTMapEntryRec& entry = type->map[i];
        // Lock toggles are state, not keys we could press for a level.
        if (!entry.active || entry.level != level || (entry.mods.mask & (LockMask | Mod2Mask)))
          continue;
        if (!mods || std::popcount(entry.mods.mask) < std::popcount(*mods)) mods = entry.mods.mask;
      }
      // A level reached only through a lock, such as a keypad digit under Num Lock, cannot be
      // typed by pressing keys.
      if (!mods) continue;
      // Strictly fewer, so among equals the lowest keycode wins.
      if (!best || std::popcount(*mods) < std::popcount(best->mods))
        best = CharKey{keycode, *mods, *sym};
      break;
    }
    // No later key can need fewer than zero modifiers.
    if (best && best->mods == 0) break;
  }
  return best;
}

std::optional<std::uint32_t> X11Desktop::layout_keysym(char32_t character) {
  Lock lock(*this);
  auto found = find_char_key(character);
  if (!found) return std::nullopt;
  return static_cast<std::uint32_t>(found->keysym);
}

std::expected<void, std::string> X11Desktop::tap_char(char32_t character) {
  std::string not_typable = "Das Zeichen „" + char_text(character) +
                            "“ lässt sich mit der Tastaturbelegung nicht eingeben.";
  Lock lock(*this);
  auto found = find_char_key(character);
  if (!found) return std::unexpected(not_typable);
  const KeyCode best_key = found->key;
  const unsigned int best_mods = found->mods;

  std::vector<KeyCode> modifier_keys;
  // Walks the eight modifier bits from ShiftMask to Mod5Mask. All keycodes are resolved before the
  // first press, so a missing one returns with no modifier left down.
  for (unsigned int bit = 1; bit <= Mod5Mask; bit <<= 1) {
    if ((best_mods & bit) == 0) continue;
    KeyCode keycode = keycode_of_modifier(bit);
    if (keycode == 0) return std::unexpected(not_typable);
    modifier_keys.push_back(keycode);
  }
  unsigned long first = NextRequest(display_);
  for (KeyCode keycode : modifier_keys)
    if (auto sent = fake_key(keycode, true); !sent) return sent;
  // fake_key() fails only without XTEST, which the first press already reports, so the results of
  // the releases can be dropped.
  if (auto sent = fake_key(best_key, true); !sent) return sent;
  (void)fake_key(best_key, false);
  // Released in reverse: Shift and Mod5 go down in that order, and after the key Mod5 comes up
  // before Shift.
  for (auto it = modifier_keys.rbegin(); it != modifier_keys.rend(); ++it)
    (void)fake_key(*it, false);
  if (sync_errors(first) != 0)
    return std::unexpected(std::string("Der Tastendruck wurde vom X-Server abgelehnt."));
  return {};
}

std::uint32_t X11Desktop::held_modifiers() {
  struct ModifierKey {
    KeySym keysym;
    std::uint32_t bit;
  };
  constexpr ModifierKey kKeys[] = {
      {XK_Control_L, kModControl}, {XK_Control_R, kModControl}, {XK_Alt_L, kModAlt},
      {XK_Alt_R, kModAlt},         {XK_Shift_L, kModShift},     {XK_Shift_R, kModShift},
      {XK_Super_L, kModSuper},     {XK_Super_R, kModSuper},
  };
  Lock lock(*this);
  char keys[32] = {};
  XQueryKeymap(display_, keys);
  std::uint32_t held = 0;
  for (const auto& key : kKeys) {
    KeyCode keycode = XKeysymToKeycode(display_, key.keysym);
    // The server's answer holds one bit per keycode: 37 is bit 5 of byte 4. Keycode 0 means that
    // no key carries the keysym. Left and right keys set the same bit in the result.
    if (keycode != 0 && (keys[keycode / 8] & (1 << (keycode % 8)))) held |= key.bit;
  }
  return held;
}

}  // namespace wendrova::platform::linuxdesk
