// The call watch: a thread that looks every 3 seconds which applications record from a
// microphone, offers to record a call in a known call program after 6 seconds, withdraws the
// offer when the program has left the microphone for 8 seconds, and tells a running meeting's
// bar when the call seems over. The sound server's list of recording streams is its only
// source; nothing here looks at windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "meetings/call_programs.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::meetings {

// Any named call program in the list wins over a browser; among named ones the first.
std::optional<std::string> call_app_among(const std::vector<std::string>& names);

// The call program that records from a microphone now; none also when the list fails.
std::optional<std::string> call_app_using_mic();

enum class Busy { kFree, kOther, kMeeting };

// What the watch remembers between its passes.
struct CallWatch {
  std::optional<base::Instant> last_seen;
  std::optional<base::Instant> since;
  bool handled = false;
  std::string app;
  bool offer_open = false;
  bool seen_in_meeting = false;
  bool ended_flag_set = false;
};

// What one pass asks for.
struct CallWatchStep {
  std::optional<std::string> offer;  // start the offer for this program
  bool withdraw = false;             // take back the offer this watch started
  std::optional<bool> call_over;     // set or clear the running meeting's flag
};

CallWatchStep call_watch_pass(CallWatch& watch, Busy busy, bool detect, base::Instant now,
                              const std::optional<std::string>& found);

// The watch's body; runs until the runtime stops.
void watch_call_apps(shell::AppHandle app);
// Started once by the set-up hook.
void start_call_watch(shell::AppHandle& app);

}  // namespace wendrova::meetings
