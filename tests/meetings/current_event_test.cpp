/*
 * Checks which calendar event counts as the current one, how it is written into the meeting, when
 * the cached calendar is stale, and which title a meeting gets. The calendar tests first fill the
 * shared calendar_cache() through set() and then ask with an explicit time, so no clock is
 * involved. The title test needs no cache.
 */
#include "meetings/current_event.h"

#include <gtest/gtest.h>

#include "meetings/meeting_event.h"

namespace wendrova::meetings {
namespace {

constexpr std::uint64_t kMinute = 60'000;
constexpr std::uint64_t k10 = 1741600800000;  // 10:00

CalendarEvent event(std::string title, std::uint64_t start, std::uint64_t end, bool link,
                    std::vector<CalendarAttendee> attendees = {}) {
  return CalendarEvent{std::move(title), std::move(attendees), start, end, link};
}

class CurrentEventTest : public ::testing::Test {
 protected:
  // The cache outlives the test, so events left in it would be seen by the next one.
  void TearDown() override { set({}); }
  static void set(std::vector<CalendarEvent> events, std::uint64_t fetched_at = 0) {
    auto& slot = calendar_cache();
    // The slot is replaced whole under its mutex, so no field from an earlier set() survives.
    std::lock_guard<std::mutex> guard(slot.mutex);
    slot.cache = CalendarCache{};
    slot.cache.events = std::move(events);
    slot.cache.fetched_at = fetched_at;
  }
  // "-" means that no event was chosen; an empty string would not do, because an event may have an
  // empty title.
  static std::string picked(std::uint64_t now) {
    auto chosen = pick_current_event(now);
    return chosen ? chosen->title : "-";
  }
};

// The span includes its first millisecond and excludes its last: exactly five minutes before the
// start counts, the end itself does not.
TEST_F(CurrentEventTest, AnEventCountsFromFiveMinutesBeforeItsStartUntilItsEnd) {
  set({event("A", k10, k10 + 60 * kMinute, true)});
  EXPECT_EQ(picked(k10 - 5 * kMinute), "A");
  EXPECT_EQ(picked(k10 - 5 * kMinute - 1), "-");
  EXPECT_EQ(picked(k10 + 60 * kMinute - 1), "A");
  EXPECT_EQ(picked(k10 + 60 * kMinute), "-");
}

// An attendee marked as the calendar's owner is not another person, so "allein" does not qualify,
// but a link is enough even with nobody else invited.
TEST_F(CurrentEventTest, OnlyEventsWithALinkOrAnotherPersonQualifyAndLinksComeFirst) {
  const CalendarAttendee me{"Ich", "ich@x.de", true};
  const CalendarAttendee other{"Bob", "bob@x.de", false};
  struct Case {
    std::vector<CalendarEvent> events;
    std::string expected;
  };
  // Among linked events the earlier start wins, not the place in the list: "2 min" is listed
  // second and is still chosen.
  const Case cases[] = {
      {{event("allein", k10, k10 + kMinute * 30, false, {me})}, "-"},
      {{event("mit Bob", k10, k10 + kMinute * 30, false, {me, other})}, "mit Bob"},
      {{event("Link", k10, k10 + kMinute * 30, true, {me})}, "Link"},
      // A linked event ahead beats one without a link that already began.
      {{event("begonnen", k10 - kMinute, k10 + kMinute * 30, false, {other}),
        event("Link voraus", k10 + 4 * kMinute, k10 + kMinute * 30, true)},
       "Link voraus"},
      {{event("3 min", k10 + 3 * kMinute, k10 + kMinute * 30, true),
        event("2 min", k10 + 2 * kMinute, k10 + kMinute * 30, true)},
       "2 min"},
      {{event("erst", k10 - 2 * kMinute, k10 + kMinute * 30, true),
        event("zweit", k10 + 2 * kMinute, k10 + kMinute * 30, true)},
       "erst"},
  };
  for (const auto& c : cases) {
    set(c.events);
    EXPECT_EQ(picked(k10), c.expected);
  }
}

TEST_F(CurrentEventTest, TheMeetingEventKeepsTitleAndAddressesAndEmptyTitlesStay) {
  set({event("", k10, k10 + kMinute, true,
             {{"Anna Berg", "anna@x.de", false}, {"", "ich@x.de", true}})});
  auto chosen = current_event(k10);
  ASSERT_TRUE(chosen);
  // The owner stays in the attendee list and an empty name is kept, while the owner mark, the
  // times and the link are not written.
  EXPECT_EQ(event_json_text(*chosen),
            R"({"title":"","attendees":[{"name":"Anna Berg","email":"anna@x.de"},)"
            R"({"name":"","email":"ich@x.de"}]})");
}

TEST_F(CurrentEventTest, TheCacheIsStaleFiveMinutesAfterTheLastStoredFetch) {
  set({}, 0);
  EXPECT_TRUE(calendar_stale(k10));
  set({}, k10);
  EXPECT_FALSE(calendar_stale(k10 + 299'999));
  EXPECT_TRUE(calendar_stale(k10 + 300'000));
  // A fetch stamped 1 ms after the time asked about counts as fresh. The times are unsigned, so a
  // plain subtraction would wrap to a huge age.
  EXPECT_FALSE(calendar_stale(k10 - 1));
}

// The given title comes first, then the event's, then the word "Meeting". Blank ones are skipped,
// and the chosen one is trimmed.
TEST(MeetingTitle, TakesTheFirstTitleThatIsNotBlank) {
  audio::Meta meta;
  EXPECT_EQ(meeting_title(std::nullopt, meta), "Meeting");
  meta.event = audio::Event{"  ", {}};
  EXPECT_EQ(meeting_title(std::string("   "), meta), "Meeting");
  meta.event = audio::Event{" Planung ", {}};
  EXPECT_EQ(meeting_title(std::string("  "), meta), "Planung");
  EXPECT_EQ(meeting_title(std::string(" Protokoll "), meta), "Protokoll");
}

}  // namespace
}  // namespace wendrova::meetings
