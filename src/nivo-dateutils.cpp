#include "nivo-dateutils.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <ctime>

namespace veltrano {
namespace nivo {

namespace {

const int daysInMonths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

constexpr std::int64_t kSecondsPerDay = 86400;

// Wider than any distance between local midnight and UTC midnight or local
// standard midnight.
constexpr time_t kSearchSpan = 2 * kSecondsPerDay;

YMD fromBrokenDown(const struct tm& parts) {
  // tm_year may lie near INT_MAX; the year keeps its low 16 bits.
  const long long year = static_cast<long long>(parts.tm_year) + 1900;
  return YMD(static_cast<unsigned short>(year), static_cast<unsigned char>(parts.tm_mon + 1),
             static_cast<unsigned char>(parts.tm_mday));
}

// Orders normalised broken-down dates by year, then month, then day.
long long dateKey(const struct tm& parts) {
  return (static_cast<long long>(parts.tm_year) * 16 + parts.tm_mon) * 32 + parts.tm_mday;
}

// The dateKey of the local date at `stamp`; LLONG_MIN when local time cannot
// represent `stamp`.
long long localDateKey(time_t stamp) {
  struct tm parts;
  return localtime_r(&stamp, &parts) != nullptr ? dateKey(parts) : LLONG_MIN;
}

// Whether the local date at `stamp` is `key` or later; false when local time
// cannot represent `stamp`.
bool localDateReached(time_t stamp, long long key) { return localDateKey(stamp) >= key; }

// The first instant whose local date is `key` or later, searched by halving
// within kSearchSpan of `stamp`, on the side where that date begins; `stamp`
// itself when the date does not begin there.
time_t firstInstantNear(long long key, time_t stamp) {
  time_t low = stamp;
  time_t high = stamp;
  if (localDateReached(stamp, key)) {
    low -= kSearchSpan;
  } else {
    high += kSearchSpan;
  }
  if (localDateReached(low, key) || !localDateReached(high, key)) return stamp;
  while (high - low > 1) {
    const time_t middle = low + (high - low) / 2;
    if (localDateReached(middle, key)) {
      high = middle;
    } else {
      low = middle;
    }
  }
  return high;
}

// Whether the fields name a day of the calendar as they stand: a month of
// 1..12 and a day within that month's length.
bool isCalendarDate(const YMD& date) {
  return date.valid() && date.day <= YMD::daysInMonth(date.year, date.month - 1);
}

// Days from 1970-01-01 to the first of `month` (1..12) of `year` in the
// proleptic Gregorian calendar (H. Hinnant's days_from_civil).
std::int64_t daysToFirstOfMonth(std::int64_t year, int month) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;                            // 0..399
  const int dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;  // from 1 March
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// Days from 1970-01-01 to the date, its fields carried over as timegm()
// carries them: month 0 is December of the year before, month 13 January of
// the next; day 0 is the last day of the month before, 2024-04-32 is 2 May.
// From -719560 (year 0, month 0, day 0) to 23224623 (65535, 255, 255).
std::int64_t dayNumber(const YMD& date) {
  const std::int64_t months = std::int64_t{date.year} * 12 + date.month - 1;  // -1 and up
  const std::int64_t year = months >= 0 ? months / 12 : -1;
  const int month = static_cast<int>(months - year * 12) + 1;
  return daysToFirstOfMonth(year, month) + date.day - 1;
}

}  // namespace

time_t YMD::toUnixTime() const {
  struct tm parts = {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  // The date with out-of-range fields carried over (2024-04-31 is 1 May);
  // timegm() does it by arithmetic alone, whatever the zone.
  struct tm date = parts;
  const time_t utcMidnight = timegm(&date);
  const long long key = dateKey(date);

  parts.tm_isdst = 0;  // standard time, whatever the season
  const time_t midnight = std::mktime(&parts);
  if (midnight == -1) {
    // glibc fails (EOVERFLOW) on a standard-time midnight that the clock
    // skipped as the zone's standard offset grew, though the date itself
    // began a little later. A real date takes its first instant instead; a
    // date with out-of-range fields keeps the failure, and so does a date
    // the clock skipped whole.
    if (!isCalendarDate(*this)) return -1;
    const time_t first = firstInstantNear(key, utcMidnight);
    return localDateKey(first) == key ? first : -1;
  }
  if (dateKey(parts) == key) return midnight;

  // mktime() left `parts` holding the local time at `midnight`, which lies on
  // another date: where daylight saving time runs behind standard time (Irish
  // winter time, Moroccan Ramadan time), standard midnight is still the day
  // before on the clock; where the clock skipped the whole date (Pacific/Apia
  // went from 2011-12-29 to 2011-12-31), no instant has it.
  const time_t first = firstInstantNear(key, midnight);
  return localDateKey(first) == key ? first : -1;
}

YMD YMD::fromUnixTime(unsigned long seconds) {
  const time_t stamp = static_cast<time_t>(seconds);
  struct tm parts;
  // localtime_r keeps no shared result, so any number of threads may convert,
  // but unlike mktime() it does not look at TZ again by itself.
  tzset();
  if (localtime_r(&stamp, &parts) == nullptr) return YMD(0, 0, 0);
  return fromBrokenDown(parts);
}

bool YMD::isLeapYear(int year) {
  if (year % 4 != 0) return false;
  if (year % 400 == 0) return true;
  return year % 100 != 0;
}

int YMD::daysInMonth(int year, int month) {
  assert(month >= 0 && month < 12);
  if (month < 0 || month >= 12) return 0;  // without assertions: never read past the table
  return daysInMonths[month] + (month == 1 && isLeapYear(year) ? 1 : 0);
}

YMD YMD::currentDate() {
  const time_t now = std::time(nullptr);
  struct tm parts;
  tzset();  // see fromUnixTime
  const struct tm* tm = localtime_r(&now, &parts);
  assert(tm != nullptr);
  return tm != nullptr ? fromBrokenDown(*tm) : YMD(0, 0, 0);
}

YMD YMD::addMonth(int count) const {
  if (!valid()) return YMD(0, 0, 0);
  // 31 April is valid but not the last day of April.
  const bool lastDay = day == daysInMonth(year, month - 1);
  int newYear = year + count / 12;
  int newMonth = (month - 1) + count % 12;  // 0-based, -11..22
  if (newMonth > 11) {
    ++newYear;
    newMonth -= 12;
  } else if (newMonth < 0) {
    --newYear;
    newMonth += 12;
  }
  const int length = daysInMonth(newYear, newMonth);
  const int newDay = lastDay ? length : std::min<int>(day, length);
  return YMD(static_cast<unsigned short>(newYear), static_cast<unsigned char>(newMonth + 1),
             static_cast<unsigned char>(newDay));
}

int YMD::daysTo(const YMD& other) const {
  // Counted on the calendar, not between time stamps: a zone's clock may
  // skip or repeat whole dates, and a date it skipped has no stamp.
  return static_cast<int>(dayNumber(other) - dayNumber(*this));
}

std::ostream& operator<<(std::ostream& out, const YMD& date) {
  return out << date.year << '-' << static_cast<unsigned int>(date.month) << '-'
             << static_cast<unsigned int>(date.day);
}

unsigned long DateUtils::currentUnixTimeStamp() {
  return static_cast<unsigned long>(std::time(nullptr));
}

}  // namespace nivo
}  // namespace veltrano
