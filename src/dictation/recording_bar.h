// The bar while a dictation records: its label and clock, and pausing it from the bar.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::dictation {

// "Hört zu" and, when the category has a label, " · " and that label.
std::string listening_label(std::string_view category);

// The "rec" state of the dictation that records now; nothing in any other state.
void refresh_dictation_bar(shell::AppHandle& app);

// After the dictation of this serial was paused or resumed: Escape and the lowered speakers
// follow, and the bar shows the new state.
void set_dictation_pause(shell::AppHandle& app, bool pause, std::uint64_t serial);

}  // namespace wendrova::dictation
