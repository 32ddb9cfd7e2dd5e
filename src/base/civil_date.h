// Calendar dates of the proleptic Gregorian calendar, counted in days since 1970-01-01.
#pragma once

#include <cstdint>

namespace wendrova::base {

// A proleptic Gregorian date.
struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
};
// The date of a day count since 1970-01-01, and back; days_from_civil takes any day of month
// 1-12, so a day beyond the month's end counts on into the next month.
CivilDate civil_from_days(std::int64_t days);
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace wendrova::base
