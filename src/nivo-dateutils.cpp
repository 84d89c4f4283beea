#include "nivo-dateutils.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <ctime>

namespace veltrano {
namespace nivo {

namespace {

const int daysInMonths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

constexpr std::int64_t kSecondsPerDay = 86400;

YMD fromBrokenDown(const struct tm& parts) {
  // tm_year may lie near INT_MAX; the year keeps its low 16 bits.
  const long long year = static_cast<long long>(parts.tm_year) + 1900;
  return YMD(static_cast<unsigned short>(year), static_cast<unsigned char>(parts.tm_mon + 1),
             static_cast<unsigned char>(parts.tm_mday));
}

}  // namespace

time_t YMD::toUnixTime() const {
  struct tm parts = {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_isdst = 0;  // standard time, whatever the season
  return std::mktime(&parts);
}

YMD YMD::fromUnixTime(unsigned long seconds) {
  const time_t stamp = static_cast<time_t>(seconds);
  struct tm parts;
  // localtime_r keeps no shared result, so any number of threads may convert.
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
  const std::int64_t seconds =
      static_cast<std::int64_t>(other.toUnixTime()) - static_cast<std::int64_t>(toUnixTime());
  return static_cast<int>(seconds / kSecondsPerDay);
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
