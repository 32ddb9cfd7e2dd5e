#include "platform/linux/terminal_paste.h"

#include "platform/terminals.h"

namespace wendrova::platform::linuxdesk {

PasteKeys paste_keys_of_class(std::string_view instance, std::string_view class_name) {
  for (std::string_view name : {instance, class_name}) {
    const Terminal* terminal = find_terminal(name);
    // A terminal whose stroke is unknown is left to its program's row (see the dictation's
    // paste), which holds the same names.
    if (terminal != nullptr && terminal->paste) return *terminal->paste;
  }
  return PasteKeys::kCtrlV;
}

}  // namespace wendrova::platform::linuxdesk
