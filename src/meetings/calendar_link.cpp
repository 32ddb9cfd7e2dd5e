/*
 * Converts the protected calendar record to a CalendarLink and back, and narrows it step by step
 * for callers. Reads start in parse_calendar_link; load_calendar_link then drops a record without
 * a refresh token, read_calendar_link blanks the token, and calendar_view keeps just the address
 * and the broken mark. Both kinds of write, a new link and the broken mark, go through
 * write_calendar_link under one shared mutex.
 */
#include "meetings/calendar_link.h"

#include <array>
#include <mutex>

#include "base/json.h"
#include "core/core.h"

namespace wendrova::meetings {
namespace {

// The order is part of the format: an index is both the position in an array record and the case
// in read_field, so ["google", "x"] fills provider and email. Reordering the keys would misread
// array records.
constexpr std::array<std::string_view, 4> kKeys = {"provider", "email", "refreshToken", "broken"};

// Field i of the record from one JSON value; false when the type is wrong.
bool read_field(CalendarLink& link, std::size_t index, const base::Json& value) {
  if (index == 3) {
    if (!value.is_boolean()) return false;
    link.broken = value.get<bool>();
    return true;
  }
  // A JSON null is a wrong type too, so a key present with null makes the record unreadable, while
  // an absent key keeps its default.
  if (!value.is_string()) return false;
  std::string text = value.get<std::string>();
  if (index == 0) link.provider = std::move(text);
  if (index == 1) link.email = std::move(text);
  if (index == 2) link.refresh_token = std::move(text);
  return true;
}

// Orders the writes of a new link and of the broken mark.
std::mutex& link_mutex() {
  // Never deleted, so the mutex stays usable while static objects are destroyed at exit.
  static auto* mutex = new std::mutex;
  return *mutex;
}

}  // namespace

std::optional<CalendarLink> calendar_link_from_json(const base::Json& record) {
  const base::Json* value = &record;
  CalendarLink link;
  if (value->is_array()) {
    // A shorter array is accepted and leaves the remaining fields at their defaults; a fifth value
    // rejects the record.
    if (value->size() > kKeys.size()) return std::nullopt;
    for (std::size_t i = 0; i < value->size(); ++i) {
      if (!read_field(link, i, (*value)[i])) return std::nullopt;
    }
    return link;
  }
  if (!value->is_object()) return std::nullopt;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto it = value->find(std::string(kKeys[i]));
    if (it != value->end() && !read_field(link, i, *it)) return std::nullopt;
  }
  return link;
}

std::expected<void, std::string> write_calendar_link(const storage::ProtectedStore& store,
                                                     const CalendarLink& link) {
  // Takes no lock itself: save_calendar_link and mark_calendar_link_broken already hold
  // link_mutex, which is not recursive.
  base::Json record = base::Json::object();
  record["provider"] = link.provider;
  record["email"] = link.email;
  record["refreshToken"] = link.refresh_token;
  record["broken"] = link.broken;
  return storage::write_protected_record(store, kCalendarRecord, record);
}

std::expected<void, std::string> save_calendar_link(core::Core& core, const CalendarLink& link) {
  std::lock_guard<std::mutex> guard(link_mutex());
  return write_calendar_link(core.install.records, link);
}

void mark_calendar_link_broken(const storage::ProtectedStore& store, const CalendarLink& refused) {
  std::lock_guard<std::mutex> guard(link_mutex());
  // Read inside the lock, so that no save_calendar_link can put a new link between the comparison
  // and the write.
  auto stored = parse_calendar_link(store);
  if (!stored || stored->refresh_token.empty()) return;
  // A link from read_calendar_link has a blank token and never matches here; the caller needs one
  // that still carries its token.
  if (stored->refresh_token != refused.refresh_token) return;
  CalendarLink broken = refused;
  broken.broken = true;
  (void)write_calendar_link(store, broken);
}

std::optional<CalendarLink> parse_calendar_link(const storage::ProtectedStore& store) {
  auto record = storage::read_protected_record(store, kCalendarRecord);
  if (!record) return std::nullopt;
  return calendar_link_from_json(*record);
}

std::optional<CalendarLink> load_calendar_link(core::Core& core) {
  auto link = parse_calendar_link(core.install.records);
  if (!link || link->refresh_token.empty()) return std::nullopt;
  return link;
}

std::optional<CalendarLink> read_calendar_link(core::Core& core) {
  auto link = load_calendar_link(core);
  // Blanks the returned copy; the stored record keeps its token.
  if (link) link->refresh_token.clear();
  return link;
}

CalendarView calendar_view(core::Core& core) {
  auto link = read_calendar_link(core);
  if (!link) return {};
  return CalendarView{true, link->email, link->broken};
}

std::string write_calendar_view(const CalendarView& view) {
  base::Json out = base::Json::object();
  out["connected"] = view.connected;
  out["email"] = view.email;
  out["broken"] = view.broken;
  return base::to_compact_json(out);
}

void remove_calendar_link(core::Core& core) {
  storage::remove_protected_record(core.install.records, kCalendarRecord);
}

}  // namespace wendrova::meetings
