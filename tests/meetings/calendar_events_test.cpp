/*
 * Checks the functions that build the request for Google's calendar and turn its reply into
 * events, without a server or shared state. The small ones come first: times, names made from
 * addresses, one-line text, token lifetimes and the request address. The parse_calendar_events
 * tests then show the same rules at work on whole replies, where bad items are dropped one by one
 * instead of failing the reply. Most tests walk a table and print the input of a failing row.
 */
#include "meetings/calendar_events.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace wendrova::meetings {
namespace {

using base::Json;

TEST(Rfc3339, ReadsTheFormsGoogleSendsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> ms;
  };
  constexpr std::uint64_t k0830 = 1741595400000;  // 2025-03-10T08:30:00Z
  // The zone offset is taken off: 09:30 at +01:00 and 03:30 at -05:00 are both 08:30 UTC.
  // Fractions of a second are read and dropped, so .250 gives the same value, and a dot without
  // digits passes. A day past the end of its month rolls over, but month 13 and hour 24 are
  // refused. Half past midnight at +01:00 on the first day of 1970 would be negative, which the
  // unsigned result cannot hold.
  const Case cases[] = {
      {"2025-03-10T08:30:00Z", k0830},
      {"2025-03-10t08:30:00z", k0830},
      {"2025-03-10T09:30:00.250+01:00", k0830},
      {"2025-03-10T08:30:00.+00:00", k0830},
      {"2025-03-10T03:30:00-05:00", k0830},
      {"2025-03-10T08:29:60Z", k0830},          // a leap second counts into the next minute
      {"2025-02-30T00:00:00Z", 1740873600000},  // the 30th of February is the 2nd of March
      {"1970-01-01T00:00:00Z", 0},
      {"2025-03-10T08:30:00", std::nullopt},  // no zone
      {"2025-03-10T08:30:00+0100", std::nullopt},
      {"25-03-10T08:30:00Z", std::nullopt},
      {"2025-13-10T08:30:00Z", std::nullopt},
      {"2025-03-10T24:00:00Z", std::nullopt},
      {"2025-03-10 08:30:00Z", std::nullopt},
      {"2025-03-10T08:30:00ZZ", std::nullopt},
      {"1970-01-01T00:30:00+01:00", std::nullopt},  // before 1970
      {"2025-03-1xT08:30:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.ms) << c.text;
  EXPECT_EQ(parse_rfc3339(std::nullopt), std::nullopt);
}

TEST(Rfc3339, WritesUtcSecondsAndReadsItsOwnOutput) {
  // Milliseconds are cut off, not rounded, so only whole seconds survive the round trip below.
  EXPECT_EQ(format_rfc3339(999), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(10800000), "1970-01-01T03:00:00Z");
  EXPECT_EQ(format_rfc3339(951782400000), "2000-02-29T00:00:00Z");
  for (std::uint64_t ms : {0ull, 1741595400000ull, 4102444799000ull}) {
    EXPECT_EQ(parse_rfc3339(format_rfc3339(ms)), ms);
  }
}

TEST(NameFromEmail, MakesANameOnlyFromTwoOrThreeLetterPieces) {
  // Everything from the plus sign on is dropped, and the rest is split at dots, underscores and
  // hyphens. It takes two or three pieces, each of at least two letters: "j" is too short, "team2"
  // has a digit, and two dots in a row leave an empty piece. An empty result means no name could
  // be made.
  const std::pair<const char*, const char*> cases[] = {
      {"anna-lena.berg+work@firma.de", "Anna Lena Berg"},
      {"max_mustermann@x.de", "Max Mustermann"},
      {"jürgen.öztürk@x.de", "Jürgen Öztürk"},
      {"j.doe@x.de", ""},
      {"team2.berlin@x.de", ""},
      {"one.two.three.four@x.de", ""},
      {"anna@x.de", ""},
      {"anna..berg@x.de", ""},
      {"ANNA.BERG@x.de", "Anna Berg"},
  };
  for (const auto& [email, name] : cases) EXPECT_EQ(name_from_email(email), name) << email;
  // Upper-casing can lengthen the text, as ß becomes SS. The letters after the first are lowered,
  // so "éLAN" gives "Élan".
  EXPECT_EQ(capitalize_first_letters({"ßa", "", "éLAN"}),
            (std::vector<std::string>{"SSa", "", "Élan"}));
}

TEST(CleanLineText, FoldsControlsAndWhiteSpaceAndCutsWithoutEllipsis) {
  // A run of controls and white space becomes a single space, and both ends are trimmed.
  EXPECT_EQ(clean_line_text("  Team\tSitzung\r\n\x01 heute  ", 200), "Team Sitzung heute");
  EXPECT_EQ(clean_line_text(std::string(250, 'a'), 200), std::string(200, 'a'));
  EXPECT_EQ(clean_line_text("Über\u0085alles", 200), "Über alles");
  // The limit counts characters, not bytes: "äöü" has six bytes in UTF-8, and a limit of 2 keeps
  // two whole letters.
  EXPECT_EQ(clean_line_text("äöü", 2), "äö");
}

TEST(TokenLifetime, ClampsWholeNumbersAndDefaultsTheRest) {
  // Whole numbers from zero up are held between 60 and 86400 seconds: 30 becomes 60, 100000
  // becomes 86400. A negative number is not raised to 60 but gets the default of 3600, like
  // fractions, strings and null.
  const std::pair<Json, std::uint64_t> cases[] = {
      {Json(30), 60},   {Json(0), 60},     {Json(100000), 86400}, {Json(3600), 3600},
      {Json(-5), 3600}, {Json(3.5), 3600}, {Json("3600"), 3600},  {Json(nullptr), 3600},
  };
  for (const auto& [value, seconds] : cases) {
    EXPECT_EQ(token_lifetime_seconds(&value), seconds) << value.dump();
  }
  // A null pointer stands for a field that is absent, which is treated like a JSON null.
  EXPECT_EQ(token_lifetime_seconds(nullptr), 3600u);
}

TEST(CalendarEventsUrl, CarriesTheEightParametersInOrder) {
  // The window runs from the given time to three hours later, here 08:30 to 11:30 UTC.
  const std::string url = calendar_events_url("https://calendar.example", 1741595400000);
  EXPECT_EQ(url,
            "https://calendar.example/calendar/v3/calendars/primary/events"
            "?timeMin=2025-03-10T08%3A30%3A00Z&timeMax=2025-03-10T11%3A30%3A00Z"
            "&singleEvents=true&orderBy=startTime&maxResults=50&maxAttendees=100&timeZone=UTC"
            "&fields=items%28summary%2Cstatus%2CeventType%2Cstart%2Cend%2ChangoutLink%2Clocation"
            "%2Cdescription%2CconferenceData%2FentryPoints%28entryPointType%2Curi%29%2Cattendees"
            "%28email%2CdisplayName%2Cself%2Cresource%2CresponseStatus%29%29");
}

// Builds a reply item with a start and end time. Fields in `extra` are added last, so they would
// replace a start or end of the same name.
Json timed(const char* start, const char* end, Json extra = Json::object()) {
  Json item = {{"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}};
  for (auto& [key, value] : extra.items()) item[key] = value;
  return item;
}

TEST(ParseCalendarEvents, KeepsOnlyTimedEventsTheOwnerGoesTo) {
  const char* s = "2025-03-10T09:00:00Z";
  const char* e = "2025-03-10T10:00:00Z";
  // Dropped are cancelled events, the outOfOffice and birthday types, all-day events (`date`
  // instead of `dateTime`), an end before the start, a decline by the attendee marked `self`, and
  // items that are not objects. The "fromGmail" row shows that a type is dropped only if it is one
  // of the excluded ones.
  Json reply = {
      {"items", Json::array({
                    timed(s, e, {{"summary", "Behalten"}}),
                    timed(s, e, {{"status", "cancelled"}}),
                    timed(s, e, {{"eventType", "outOfOffice"}}),
                    timed(s, e, {{"eventType", "birthday"}}),
                    timed(s, e, {{"eventType", "fromGmail"}, {"summary", "Andere Art"}}),
                    Json{{"start", {{"date", "2025-03-10"}}}, {"end", {{"date", "2025-03-11"}}}},
                    timed(e, s),
                    timed(s, e,
                          {{"attendees", Json::array({Json{{"email", "ME@x.de"},
                                                           {"self", true},
                                                           {"responseStatus", "declined"}}})}}),
                    "not an object",
                })}};
  auto events = parse_calendar_events(reply);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].title, "Behalten");
  EXPECT_EQ(events[0].start, 1741597200000u);
  EXPECT_EQ(events[0].end, 1741600800000u);
  EXPECT_EQ(events[1].title, "Andere Art");
  // A reply that is not an object, or whose items are not an array, gives no events rather than an
  // error.
  EXPECT_TRUE(parse_calendar_events(Json::array()).empty());
  EXPECT_TRUE(parse_calendar_events(Json{{"items", "x"}}).empty());
}

TEST(ParseCalendarEvents, CleansAttendeesInReplyOrder) {
  // Addresses are trimmed and lowered before duplicates are sought, so the second Anna goes and
  // the first name stays. Rooms and people who declined go too. A displayName containing an at
  // sign is not taken as a name, so Max gets his from the address. The owner's blank name stays
  // empty, as "ich" is a single piece.
  Json attendees = Json::array({
      Json{{"email", " Anna.Berg@Firma.de "}, {"displayName", "  Anna\nBerg "}},
      Json{{"email", "anna.berg@firma.de"}, {"displayName", "Zweite Anna"}},
      Json{{"email", "raum@firma.de"}, {"resource", true}},
      // Without an at sign the entry goes before its answer is looked at.
      Json{{"email", "ich"}, {"self", true}, {"responseStatus", "declined"}},
      Json{{"email", "bob.weber@firma.de"}, {"responseStatus", "declined"}},
      Json{{"email", "max.muster@firma.de"}, {"displayName", "max@firma.de"}},
      Json{{"email", "ich@firma.de"}, {"self", true}, {"displayName", "   "}},
  });
  for (int i = 0; i < 120; ++i) {
    attendees.push_back(Json{{"email", "p" + std::to_string(i) + "@x.de"}});
  }
  auto events = parse_calendar_events(
      Json{{"items", Json::array({timed("2025-03-10T09:00:00Z", "2025-03-10T10:00:00Z",
                                        {{"attendees", attendees}})})}});
  ASSERT_EQ(events.size(), 1u);
  const auto& kept = events[0].attendees;
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept[0], (CalendarAttendee{"Anna Berg", "anna.berg@firma.de", false}));
  EXPECT_EQ(kept[1], (CalendarAttendee{"Max Muster", "max.muster@firma.de", false}));
  EXPECT_EQ(kept[2], (CalendarAttendee{"", "ich@firma.de", true}));
  // At most 100 are kept. The three above fill places 0 to 2, so p0 sits at 3 and p96 at 99.
  EXPECT_EQ(kept[99].email, "p96@x.de");
}

TEST(ParseCalendarEvents, FindsVideoLinksAndCutsTitles) {
  const char* s = "2025-03-10T09:00:00Z";
  const char* e = "2025-03-10T10:00:00Z";
  // A video entry point counts even without an address. In location and description a known host
  // is found whatever its case, behind a subdomain and without a scheme, but it needs a path:
  // "zoom.us" alone is no link. A location without one does not stop the search in the
  // description.
  const std::pair<Json, bool> cases[] = {
      {Json{{"hangoutLink", "https://meet.google.com/abc"}}, true},
      {Json{{"hangoutLink", ""}}, false},
      {Json{{"conferenceData",
             {{"entryPoints",
               Json::array({{{"entryPointType", "phone"}}, {{"entryPointType", "video"}}})}}}},
       true},
      {Json{{"location", "HTTPS://Firma.ZOOM.US/j/123"}}, true},
      {Json{{"description", "Einwahl: teams.microsoft.com/l/meetup"}}, true},
      {Json{{"location", "zoom.us"}}, false},
      {Json{{"location", "Raum 3"}, {"description", "meet.jit.si/x"}}, true},
  };
  for (const auto& [extra, link] : cases) {
    auto events = parse_calendar_events(Json{{"items", Json::array({timed(s, e, extra)})}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].has_link, link) << extra.dump();
    // An event without a summary is kept with an empty title.
    EXPECT_EQ(events[0].title, "");
  }
  auto long_title = parse_calendar_events(
      Json{{"items", Json::array({timed(s, e, {{"summary", std::string(250, 'x')}})})}});
  EXPECT_EQ(long_title[0].title, std::string(200, 'x'));
}

}  // namespace
}  // namespace wendrova::meetings
