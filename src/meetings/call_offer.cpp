/*
 * Turns a call that the watch has detected into an offer on the recording bar. offer_meeting
 * refreshes the calendar, checks again that the offer still makes sense, stores program and title
 * under a mutex and shows the bar. show_call_offer builds the bar from that stored offer, so it
 * can be drawn again with another label without knowing the call. The remaining functions choose
 * the notice text and copy it.
 */
#include "meetings/call_offer.h"

#include <chrono>
#include <mutex>

#include "api/client.h"
#include "base/utf8.h"
#include "core/core.h"
#include "meetings/calendar_events.h"
#include "meetings/call_watch.h"
#include "meetings/current_event.h"
#include "meetings/meeting_control.h"
#include "platform/platform.h"
#include "shell/app.h"
#include "storage/archive_state.h"

namespace wendrova::meetings {
namespace {

constexpr std::size_t kTitleMax = 40;
constexpr std::chrono::seconds kCalendarWait{4};

struct CallOffer {
  std::string app;
  std::optional<std::string> title;
};

std::mutex g_offer_mutex;
CallOffer g_offer;

bool program_busy(core::Core& core) {
  auto state = core.state.lock();
  return state->meeting.has_value() || state->dictation_state != core::DictationState::kIdle ||
         state->original_offer.has_value();
}

}  // namespace

std::optional<std::string> offer_title(std::string_view title) {
  const std::string_view trimmed = base::trim(title);
  if (trimmed.empty()) return std::nullopt;
  if (base::char_count(trimmed) <= kTitleMax) return std::string(trimmed);
  // The ellipsis takes the last place: a title of 41 characters keeps its first 39 and ends up 40
  // long.
  return std::string(base::take_chars(trimmed, kTitleMax - 1)) + "\u2026";
}

std::string offer_label(const std::string& app, const std::optional<std::string>& title) {
  if (title && !base::trim(*title).empty()) {
    return "\u201e" + *title + "\u201c läuft. Aufnehmen? Sag vorher Bescheid.";
  }
  // "Browser" is a category and not a program name, hence "Call im Browser erkannt" beside "Call
  // in Zoom erkannt".
  const std::string where = app == kBrowserApp ? "im Browser" : "in " + app;
  return "Call " + where + " erkannt. Aufnehmen? Sag vorher Bescheid.";
}

void offer_meeting(shell::AppHandle app, std::string call_app) {
  auto& core = app.state<core::Core>();
  // Comes before the checks because it can take seconds, in which the call may end or a meeting
  // may start.
  fetch_calendar_events(core, api::now_millis(), kCalendarWait);
  const bool busy = program_busy(core);
  // The call watch has already marked this call as handled, so returning here drops the offer for
  // it and does not postpone it.
  if (busy || !call_app_using_mic()) return;
  if (meeting_running(app)) return;
  std::optional<std::string> title;
  // The time is read again, since the fetch may have used up to four seconds.
  if (auto event = pick_current_event(api::now_millis())) title = offer_title(event->title);
  {
    // The block must end before show_call_offer, which locks the same non-recursive mutex.
    std::lock_guard lock(g_offer_mutex);
    g_offer = CallOffer{std::move(call_app), std::move(title)};
  }
  bar::show_offer_bar(app, show_call_offer(false), api::now_millis());
}

bar::BarState show_call_offer(bool notice) {
  CallOffer offer;
  {
    std::lock_guard lock(g_offer_mutex);
    offer = g_offer;
  }
  bar::BarState bar;
  bar.kind = "offer";
  bar.label = notice ? kNoticeCopiedLabel : offer_label(offer.app, offer.title);
  bar.offer = true;
  return bar;
}

std::string meeting_notice(shell::AppHandle& app) {
  const storage::ArchiveStore store{app.state<core::Core>().install.records};
  return storage::load_archive_state(store) ? kNoticeTeam : kNoticeLocal;
}

void copy_meeting_notice(shell::AppHandle& app) {
  (void)platform::clipboard().set_text(meeting_notice(app));
  bar::show_notice(app, "info", kNoticeCopiedInfo, 0);
}

}  // namespace wendrova::meetings
