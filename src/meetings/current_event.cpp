/*
 * Picks the calendar event that fits a given moment from the shared calendar cache, and keeps that
 * cache fresh. Readers hold the cache's mutex only while they look and hand out copies, so no
 * pointer into the cache outlives the lock. A background loop checks once a minute whether a new
 * attempt is due and tells the main window only when the calendar view differs from the one
 * before.
 */
#include "meetings/current_event.h"

#include <chrono>
#include <cstdlib>

#include "api/client.h"
#include "core/core.h"
#include "core/windows.h"
#include "meetings/calendar_link.h"
#include "shell/app.h"
#include "shell/runtime.h"

namespace wendrova::meetings {
namespace {

constexpr auto kFirstPassDelay = std::chrono::seconds(5);
constexpr auto kPassInterval = std::chrono::seconds(60);

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

bool qualifies(const CalendarEvent& event) {
  if (event.has_link) return true;
  for (const auto& attendee : event.attendees) {
    if (!attendee.self) return true;
  }
  return false;
}

}  // namespace

std::optional<CalendarEvent> pick_current_event(std::uint64_t now) {
  auto& slot = calendar_cache();
  std::lock_guard<std::mutex> guard(slot.mutex);
  const CalendarEvent* best = nullptr;
  for (const auto& event : slot.cache.events) {
    // With the five-minute allowance, at 10:00 an event starting at 10:05 still counts, while one
    // ending at 10:00 no longer does.
    if (event.start > now + kAheadMs || now >= event.end) continue;
    if (!qualifies(event)) continue;
    if (best == nullptr) {
      best = &event;
      continue;
    }
    // false sorts before true, so a linked event that starts in 4 minutes beats an unlinked one
    // that started 1 minute ago; on equal keys the earlier entry in the cache stays.
    const auto key = std::pair(!event.has_link, distance(event.start, now));
    const auto best_key = std::pair(!best->has_link, distance(best->start, now));
    if (key < best_key) best = &event;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::optional<audio::Event> current_event(std::uint64_t now) {
  auto picked = pick_current_event(now);
  if (!picked) return std::nullopt;
  audio::Event event;
  event.title = picked->title;
  for (const auto& attendee : picked->attendees) {
    event.attendees.push_back(audio::Attendee{attendee.name, attendee.email});
  }
  return event;
}

bool calendar_stale(std::uint64_t now) {
  auto& slot = calendar_cache();
  std::lock_guard<std::mutex> guard(slot.mutex);
  const std::uint64_t fetched = slot.cache.fetched_at;
  // A fetch time ahead of the clock counts as age 0; plain unsigned subtraction would wrap to a
  // huge age.
  return (fetched > now ? 0 : now - fetched) >= kFreshMs;
}

void refresh_calendar_if_due(core::Core& core, std::uint64_t now) {
  std::uint64_t attempted = 0;
  {
    auto& slot = calendar_cache();
    std::lock_guard<std::mutex> guard(slot.mutex);
    attempted = slot.cache.attempted_at;
  }
  if ((attempted > now ? 0 : now - attempted) < kFreshMs) return;
  sync_calendar_events(core, now);
}

void refresh_calendar(shell::AppHandle app) {
  auto& runtime = app.runtime();
  if (!runtime.sleep_for(kFirstPassDelay)) return;
  while (true) {
    auto& core = app.state<core::Core>();
    const CalendarView before = calendar_view(core);
    refresh_calendar_if_due(core, runtime.clock().wall_ms());
    if (calendar_view(core) != before) {
      (void)app.emit_to(core::kMainWindow, "changed", base::Json());
    }
    if (!runtime.sleep_for(kPassInterval)) return;
  }
}

}  // namespace wendrova::meetings
