/*
 * Finds the calendar event for a meeting's start and stores it beside the recording, and chooses
 * the title a meeting is shown under. The event goes to a temporary file that then replaces the
 * real one, so readers do not see half an event; when a step fails, the temporary file is removed.
 */
#include "meetings/meeting_event.h"

#include <chrono>

#include "base/json.h"
#include "base/utf8.h"
#include "meetings/calendar_events.h"
#include "meetings/current_event.h"
#include "platform/platform.h"

namespace wendrova::meetings {
namespace {

constexpr auto kEventFetchLimit = std::chrono::seconds(20);
constexpr std::string_view kEventTempName = "event.json.tmp";

}  // namespace

std::string event_json_text(const audio::Event& event) {
  return base::to_compact_json(audio::event_to_json(event));
}

void write_meeting_event(core::Core& core, const std::filesystem::path& folder,
                         std::uint64_t start) {
  fetch_calendar_events(core, start, kEventFetchLimit);
  // The fetch is not checked for success: the cache may hold a fitting event even so.
  auto event = current_event(start);
  if (!event) return;
  auto& files = platform::files();
  const auto temp = folder / kEventTempName;
  auto file = files.create_truncate(temp);
  if (!file) return;
  if (!(*file)->write_all(event_json_text(*event))) {
    file->reset();
    (void)files.remove_file(temp);
    return;
  }
  (void)(*file)->sync();
  // Closes the file first, since some systems refuse to rename an open one.
  file->reset();
  if (!files.rename_replace(temp, folder / kEventFileName)) (void)files.remove_file(temp);
}

std::string meeting_title(const std::optional<std::string>& summary_title,
                          const audio::Meta& meta) {
  if (summary_title) {
    auto trimmed = base::trim(*summary_title);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (meta.event) {
    auto trimmed = base::trim(meta.event->title);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "Meeting";
}

}  // namespace wendrova::meetings
