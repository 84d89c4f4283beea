// Calendar dates (year, month, day) and the current time stamp. Wherever a
// time stamp is involved, the process's local time zone decides. Nothing here
// logs, prints or throws, and every function may run on several threads at
// once.
#pragma once

#include <ctime>
#include <ostream>

namespace veltrano {
namespace nivo {

// A date without time of day or zone. Fields are stored unchecked; a computed
// year outside 0..65535 keeps its low 16 bits. YMD(0, 0, 0), the zero date, is
// returned where there is no date to give; it is not valid.
class YMD {
 public:
  YMD(unsigned short y, unsigned char m, unsigned char d) : year(y), month(m), day(d) {}
  YMD(const YMD& other) = default;
  YMD& operator=(const YMD& other) = default;

  // Month in 1..12 and day in 1..31; neither the year nor the month's real
  // length is looked at, so 2023-02-31 is valid.
  bool valid() const { return month >= 1 && month <= 12 && day >= 1 && day <= 31; }

  // year << 16 | month << 8 | day: the numeric order of packed forms is the
  // order of the dates (2024-03-05 is 0x07E80305).
  unsigned int toUInt() const {
    return static_cast<unsigned int>(year) << 16 | static_cast<unsigned int>(month) << 8 | day;
  }
  // The inverse of toUInt, for any value; nothing is checked.
  static YMD fromUInt(unsigned int packed) {
    return YMD(static_cast<unsigned short>(packed >> 16), static_cast<unsigned char>(packed >> 8),
               static_cast<unsigned char>(packed));
  }

  // The instant of 00:00 local standard time on the date (daylight saving time
  // is taken as not in effect, so a summer date reads 01:00 on a clock shifted
  // by one hour), unless that instant lies on another date on the local clock,
  // as where daylight saving time runs behind standard time (Irish winter
  // time), or the clock never showed it, having jumped past it as the zone's
  // standard offset grew (Asia/Kathmandu went from 23:59:59 to 00:15 as 1986
  // began): then the first instant whose local date is the date. Either way
  // the stamp lies on the date: fromUnixTime(d.toUnixTime()) is d for every
  // date the local clock shows. Out-of-range fields carry over as mktime()
  // carries them (2024-04-31 is 1 May, and its stamp lies on 1 May). A date
  // the local clock never showed, skipped whole as the zone moved across the
  // date line (Pacific/Apia went from 2011-12-29 to 2011-12-31), gives -1;
  // mktime()'s failure value -1 passes through for a date with out-of-range
  // fields.
  time_t toUnixTime() const;

  // The local date at `seconds` since the epoch (the bits taken as a signed
  // time_t); the zero date when local time cannot represent that instant.
  // Follows TZ as it is at the call, even when it was changed by setenv()
  // alone.
  static YMD fromUnixTime(unsigned long seconds);

  // Gregorian rule, proleptic: year 0 is a leap year.
  static bool isLeapYear(int year);

  // Length of `month` (0 January .. 11 December) in `year`. REQUIRES: month in
  // 0..11; a debug build stops on an assertion, a release build returns 0.
  static int daysInMonth(int year, int month);

  // Today's date in local time, by TZ as it is at the call.
  static YMD currentDate();

  // The date `count` months later (earlier when negative). The last day of a
  // month stays the last day (2024-02-29 + 1 is 2024-03-31); any other day is
  // clamped to the target month's length (2024-01-30 + 1 is 2024-02-29). An
  // invalid date gives the zero date.
  YMD addMonth(int count) const;

  // Whole days from this date to `other` on the calendar: positive when
  // `other` is later. Counted from the fields alone, so no time zone enters:
  // a change of the clock between the dates (daylight saving time, a new
  // standard offset, a date skipped or repeated) neither gains nor loses a
  // day (Pacific/Apia skipped 2011-12-30, yet 2011-12-29 to 2011-12-31 is 2).
  // Out-of-range fields carry over as in toUnixTime() (2024-04-31 is 1 May,
  // month 0 is December of the year before); nothing is checked. Any two
  // dates are less than 24 million days apart.
  int daysTo(const YMD& other) const;

  // Compare the packed forms, valid or not.
  bool operator==(const YMD& other) const { return toUInt() == other.toUInt(); }
  bool operator!=(const YMD& other) const { return toUInt() != other.toUInt(); }
  bool operator<(const YMD& other) const { return toUInt() < other.toUInt(); }
  bool operator>(const YMD& other) const { return toUInt() > other.toUInt(); }
  bool operator<=(const YMD& other) const { return toUInt() <= other.toUInt(); }
  bool operator>=(const YMD& other) const { return toUInt() >= other.toUInt(); }

  unsigned short year = 0;
  unsigned char month = 0;  // 1..12
  unsigned char day = 0;    // 1..31
};

// Writes year-month-day as plain decimal numbers without padding or checks:
// 2024-03-05 as "2024-3-5", the zero date as "0-0-0".
std::ostream& operator<<(std::ostream& out, const YMD& date);

class DateUtils {
 public:
  DateUtils() = delete;

  // Seconds since 1970-01-01 00:00:00 UTC, now.
  static unsigned long currentUnixTimeStamp();
};

}  // namespace nivo
}  // namespace veltrano
