#include "nivo-dateutils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using veltrano::nivo::DateUtils;
using veltrano::nivo::YMD;

namespace {

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar, by pure
// arithmetic (H. Hinnant's days_from_civil): the oracle for dates and zones.
long long daysFromCivil(long long y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int oracleMonthLength(long long y, int m) {  // m: 1..12
  return static_cast<int>(m == 12 ? daysFromCivil(y + 1, 1, 1) - daysFromCivil(y, 12, 1)
                                  : daysFromCivil(y, m + 1, 1) - daysFromCivil(y, m, 1));
}

// Every real calendar date from firstYear-01-01 to lastYear-12-31.
std::vector<YMD> realDates(int firstYear, int lastYear) {
  std::vector<YMD> dates;
  for (int y = firstYear; y <= lastYear; ++y) {
    for (int m = 1; m <= 12; ++m) {
      for (int d = 1; d <= oracleMonthLength(y, m); ++d) {
        dates.emplace_back(static_cast<unsigned short>(y), static_cast<unsigned char>(m),
                           static_cast<unsigned char>(d));
      }
    }
  }
  return dates;
}

std::string text(const YMD& date) {
  std::ostringstream out;
  out << date;
  return out.str();
}

long long civilDays(const YMD& d) { return daysFromCivil(d.year, d.month, d.day); }

// The instant at hour:minute UTC on `date`.
time_t utc(const YMD& date, int hour, int minute) {
  return static_cast<time_t>(civilDays(date) * 86400 + hour * 3600 + minute * 60);
}

YMD dayAfter(const YMD& d) {
  if (d.day < oracleMonthLength(d.year, d.month)) {
    return YMD(d.year, d.month, static_cast<unsigned char>(d.day + 1));
  }
  if (d.month < 12) return YMD(d.year, static_cast<unsigned char>(d.month + 1), 1);
  return YMD(static_cast<unsigned short>(d.year + 1), 1, 1);
}

// Zones whose rules the conversions must follow, each with the years whose
// every date is checked.
const struct ZoneYears {
  const char* zone;
  int firstYear, lastYear;
} kZones[] = {
    {"UTC0", 1900, 2100},
    {"UTC", 2000, 2030},
    {"Europe/Berlin", 1900, 2100},
    {"America/New_York", 1900, 2100},
    {"CET-1CEST,M3.5.0,M10.5.0/3", 2000, 2030},
    // Winter time is daylight saving time, one hour behind standard time.
    {"Europe/Dublin", 2000, 2030},
    {"IST-1GMT0,M10.5.0,M3.5.0/1", 2000, 2030},
    // Daylight saving time one hour behind during Ramadan, ahead before 2018.
    {"Africa/Casablanca", 2000, 2030},
    // Daylight saving time of half an hour.
    {"Australia/Lord_Howe", 2000, 2030},
    // Standard time moved back 30 minutes in 2015 and forward again in 2018.
    {"Asia/Pyongyang", 2000, 2030},
};

void PrintTo(const ZoneYears& zone, std::ostream* out) { *out << zone.zone; }

// "Europe/Berlin" gives Europe_Berlin: test names take letters, digits and '_'.
std::string zoneTestName(const ::testing::TestParamInfo<ZoneYears>& zone) {
  std::string name = zone.param.zone;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// POSIX TZ strings carry an offset, so a digit; any other name is a file of
// the zone database, which may be missing.
bool zoneAvailable(const std::string& zone) {
  return zone.find_first_of("0123456789") != std::string::npos ||
         ::access(("/usr/share/zoneinfo/" + zone).c_str(), R_OK) == 0;
}

// Runs each test in the time zone it chooses and restores the process's own.
class YMDInZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (hadTz_) savedTz_ = tz;
  }

  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // False (and the test skipped) when the zone's data is not installed.
  bool useZone(const std::string& zone) {
    if (!zoneAvailable(zone)) return false;
    setenv("TZ", zone.c_str(), 1);
    tzset();
    return true;
  }

 private:
  bool hadTz_ = false;
  std::string savedTz_;
};

#define USE_ZONE(zone) \
  if (!useZone(zone)) GTEST_SKIP() << "no time zone data for " << (zone)

}  // namespace

TEST(YMD, PacksYearMonthDayIntoOrderedBits) {
  const struct {
    YMD date;
    unsigned int packed;
  } cases[] = {
      {YMD(2024, 3, 5), 0x07E80305u},
      {YMD(0, 0, 0), 0u},
      {YMD(2024, 13, 32), 0x07E80D20u},
      {YMD(65535, 255, 255), 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.date));
    EXPECT_EQ(c.date.toUInt(), c.packed);
    const YMD back = YMD::fromUInt(c.packed);
    EXPECT_EQ(back.year, c.date.year);
    EXPECT_EQ(back.month, c.date.month);
    EXPECT_EQ(back.day, c.date.day);
  }
}

TEST(YMD, ComparesByPackedForm) {
  // Each pair is strictly ascending.
  const struct {
    YMD lower, higher;
  } cases[] = {
      {YMD(2023, 12, 31), YMD(2024, 1, 1)},
      {YMD(2024, 1, 31), YMD(2024, 2, 1)},
      {YMD(2024, 2, 1), YMD(2024, 2, 2)},
      {YMD(2024, 12, 31), YMD(2024, 13, 1)},  // invalid dates order too
      {YMD(0, 0, 0), YMD(0, 0, 1)},
      {YMD(0, 255, 255), YMD(1, 0, 0)},  // the year outweighs the rest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.lower) + " < " + text(c.higher));
    EXPECT_TRUE(c.lower < c.higher);
    EXPECT_TRUE(c.lower <= c.higher);
    EXPECT_TRUE(c.lower != c.higher);
    EXPECT_FALSE(c.lower == c.higher);
    EXPECT_FALSE(c.lower > c.higher);
    EXPECT_FALSE(c.lower >= c.higher);
    EXPECT_TRUE(c.higher > c.lower);
    EXPECT_TRUE(c.higher >= c.lower);
  }
}

TEST(YMD, CopiesAreEqual) {
  const YMD date(2024, 2, 29);
  YMD copy(date);
  EXPECT_TRUE(copy == date);
  EXPECT_TRUE(copy <= date && copy >= date);
  EXPECT_FALSE(copy != date || copy < date || copy > date);

  YMD assigned(1, 1, 1);
  assigned = date;
  EXPECT_EQ(assigned, date);
  YMD& self = assigned;
  assigned = self;
  EXPECT_EQ(assigned, date);
}

TEST(YMD, ValidityLooksOnlyAtMonthAndDayRanges) {
  const struct {
    YMD date;
    bool valid;
  } cases[] = {
      {YMD(2023, 2, 31), true},  {YMD(0, 1, 1), true},      {YMD(2024, 12, 31), true},
      {YMD(2024, 0, 1), false},  {YMD(2024, 13, 1), false}, {YMD(2024, 1, 0), false},
      {YMD(2024, 1, 32), false}, {YMD(0, 0, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.date));
    EXPECT_EQ(c.date.valid(), c.valid);
  }
}

TEST(YMD, LeapYearsFollowTheGregorianCalendar) {
  for (int y : {2000, 2024, 0, -4, -400, 1600}) EXPECT_TRUE(YMD::isLeapYear(y)) << y;
  for (int y : {1900, 2100, 2023, -1, -100, 1}) EXPECT_FALSE(YMD::isLeapYear(y)) << y;
  for (int y = -2000; y <= 4000; ++y) {
    const bool hasFeb29 = daysFromCivil(y, 3, 1) - daysFromCivil(y, 2, 1) == 29;
    ASSERT_EQ(YMD::isLeapYear(y), hasFeb29) << y;
  }
}

TEST(YMD, MonthLengthsFollowTheCalendar) {
  EXPECT_EQ(YMD::daysInMonth(2024, 1), 29);
  EXPECT_EQ(YMD::daysInMonth(2023, 1), 28);
  EXPECT_EQ(YMD::daysInMonth(2100, 1), 28);
  EXPECT_EQ(YMD::daysInMonth(2024, 0), 31);
  EXPECT_EQ(YMD::daysInMonth(2024, 11), 31);
  for (int y = 1500; y <= 2500; ++y) {
    for (int m = 0; m < 12; ++m) {
      ASSERT_EQ(YMD::daysInMonth(y, m), oracleMonthLength(y, m + 1)) << y << "-" << m;
    }
  }
}

TEST(YMD, MonthOutsideTheTableIsRefused) {
#ifdef NDEBUG
  // Without assertions the table is still never read out of bounds.
  EXPECT_EQ(YMD::daysInMonth(2024, 12), 0);
  EXPECT_EQ(YMD::daysInMonth(2024, -1), 0);
#else
  EXPECT_DEATH(YMD::daysInMonth(2024, 12), "month >= 0 && month < 12");
  EXPECT_DEATH(YMD::daysInMonth(2024, -1), "month >= 0 && month < 12");
#endif
}

TEST(YMD, AddMonthKeepsLastDaysAndClampsTheRest) {
  const struct {
    YMD from;
    int count;
    YMD to;
  } cases[] = {
      {YMD(2024, 1, 31), 1, YMD(2024, 2, 29)},    {YMD(2023, 1, 31), 1, YMD(2023, 2, 28)},
      {YMD(2024, 1, 30), 1, YMD(2024, 2, 29)},    {YMD(2024, 1, 15), 1, YMD(2024, 2, 15)},
      {YMD(2024, 2, 29), 1, YMD(2024, 3, 31)},    {YMD(2024, 4, 30), 1, YMD(2024, 5, 31)},
      {YMD(2024, 2, 28), 1, YMD(2024, 3, 28)},    {YMD(2023, 2, 28), 12, YMD(2024, 2, 29)},
      {YMD(2024, 2, 29), 12, YMD(2025, 2, 28)},   {YMD(2024, 11, 15), 2, YMD(2025, 1, 15)},
      {YMD(2024, 5, 15), -1, YMD(2024, 4, 15)},   {YMD(2024, 1, 15), -1, YMD(2023, 12, 15)},
      {YMD(2024, 1, 15), -13, YMD(2022, 12, 15)}, {YMD(2024, 3, 31), -1, YMD(2024, 2, 29)},
      {YMD(2024, 5, 15), -12, YMD(2023, 5, 15)},  {YMD(2024, 12, 31), 0, YMD(2024, 12, 31)},
      {YMD(2023, 2, 31), 0, YMD(2023, 2, 28)},    {YMD(2024, 4, 31), 1, YMD(2024, 5, 31)},
      {YMD(2024, 12, 15), 25, YMD(2027, 1, 15)},  {YMD(2024, 1, 15), -25, YMD(2021, 12, 15)},
      {YMD(65535, 12, 15), 1, YMD(0, 1, 15)},     {YMD(0, 1, 15), -1, YMD(65535, 12, 15)},
      {YMD(2024, 13, 1), 0, YMD(0, 0, 0)},        {YMD(2024, 13, 1), -5, YMD(0, 0, 0)},
      {YMD(2024, 1, 0), 1, YMD(0, 0, 0)},         {YMD(2024, 1, 32), 1, YMD(0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.from) + " + " + std::to_string(c.count));
    EXPECT_EQ(text(c.from.addMonth(c.count)), text(c.to));
  }
}

TEST(YMD, AddMonthLandsInTheRightMonthForAnyCount) {
  for (const YMD& date : realDates(2023, 2025)) {
    const int oldLength = oracleMonthLength(date.year, date.month);
    for (int count = -40; count <= 40; ++count) {
      const YMD moved = date.addMonth(count);
      const long long months = date.year * 12LL + date.month - 1 + count;
      ASSERT_EQ(moved.year, months / 12) << text(date) << " + " << count;
      ASSERT_EQ(moved.month, months % 12 + 1) << text(date) << " + " << count;
      const int newLength = oracleMonthLength(moved.year, moved.month);
      const int day = date.day == oldLength ? newLength : std::min<int>(date.day, newLength);
      ASSERT_EQ(moved.day, day) << text(date) << " + " << count;
    }
  }
}

TEST(YMD, WritesPlainDecimalFields) {
  const struct {
    YMD date;
    const char* text;
  } cases[] = {
      {YMD(2024, 12, 31), "2024-12-31"},
      {YMD(2024, 3, 5), "2024-3-5"},
      {YMD(0, 0, 0), "0-0-0"},
      {YMD(7, 65, 66), "7-65-66"},  // numbers, not the characters 'A' and 'B'
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::ostringstream out;
    std::ostream& returned = out << c.date;
    EXPECT_EQ(&returned, &out);
    EXPECT_EQ(out.str(), c.text);
  }
}

TEST_F(YMDInZone, UtcMidnightsMatchTheCalendar) {
  USE_ZONE("UTC0");
  EXPECT_EQ(YMD(1970, 1, 1).toUnixTime(), 0);
  for (const YMD& date : realDates(1900, 2200)) {
    const time_t midnight = static_cast<time_t>(civilDays(date) * 86400);
    ASSERT_EQ(date.toUnixTime(), midnight) << text(date);
    ASSERT_EQ(YMD::fromUnixTime(static_cast<unsigned long>(midnight)), date) << text(date);
    ASSERT_EQ(YMD::fromUnixTime(static_cast<unsigned long>(midnight + 86399)), date) << text(date);
  }
}

TEST_F(YMDInZone, OutOfRangeFieldsCarryOver) {
  // In Dublin the winter dates take the first instant of the carried-over date.
  for (const char* zone : {"UTC0", "Europe/Berlin", "Europe/Dublin"}) {
    SCOPED_TRACE(zone);
    USE_ZONE(zone);
    EXPECT_EQ(YMD(2024, 4, 31).toUnixTime(), YMD(2024, 5, 1).toUnixTime());
    EXPECT_EQ(YMD(2023, 13, 1).toUnixTime(), YMD(2024, 1, 1).toUnixTime());
    EXPECT_EQ(YMD(2024, 3, 0).toUnixTime(), YMD(2024, 2, 29).toUnixTime());
    EXPECT_EQ(YMD(2024, 1, 32).toUnixTime(), YMD(2024, 2, 1).toUnixTime());
  }
}

// Runs in each zone of kZones in turn.
class YMDInEachZone : public YMDInZone, public ::testing::WithParamInterface<ZoneYears> {
 protected:
  void SetUp() override {
    YMDInZone::SetUp();
    USE_ZONE(GetParam().zone);
  }
};

TEST_P(YMDInEachZone, EveryDateRoundTrips) {
  for (const YMD& date : realDates(GetParam().firstYear, GetParam().lastYear)) {
    ASSERT_EQ(YMD::fromUnixTime(static_cast<unsigned long>(date.toUnixTime())), date) << text(date);
  }
}

TEST_P(YMDInEachZone, DaysToCountsCalendarDays) {
  EXPECT_EQ(YMD(2024, 3, 1).daysTo(YMD(2024, 4, 1)), 31);
  EXPECT_EQ(YMD(2024, 10, 1).daysTo(YMD(2024, 11, 1)), 31);
  EXPECT_EQ(YMD(2024, 1, 1).daysTo(YMD(2025, 1, 1)), 366);
  EXPECT_EQ(YMD(2025, 1, 1).daysTo(YMD(2024, 1, 1)), -366);
  EXPECT_EQ(YMD(2024, 6, 15).daysTo(YMD(2024, 6, 15)), 0);
  const YMD anchor(2000, 1, 1);
  const std::vector<YMD> dates = realDates(GetParam().firstYear, GetParam().lastYear);
  for (const YMD& date : dates) {
    ASSERT_EQ(anchor.daysTo(date), civilDays(date) - civilDays(anchor)) << text(date);
  }
  for (std::size_t i = 1; i < dates.size(); ++i) {
    ASSERT_EQ(dates[i - 1].daysTo(dates[i]), 1) << text(dates[i - 1]);
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, YMDInEachZone, ::testing::ValuesIn(kZones), zoneTestName);

// Whatever the clock did between two dates, daysTo counts calendar days.
TEST_F(YMDInZone, DaysToCountsCalendarDaysAcrossChangesOfTheClock) {
  const struct {
    const char* zone;
    YMD from, to;
    int days;
  } cases[] = {
      // The clock moved forward 30 minutes at the start of 2018-05-05.
      {"Asia/Pyongyang", YMD(2018, 5, 4), YMD(2018, 5, 6), 2},
      {"Asia/Pyongyang", YMD(2018, 5, 6), YMD(2018, 5, 4), -2},
      {"Asia/Pyongyang", YMD(2015, 8, 14), YMD(2015, 8, 16), 2},
      // A day of 23 hours and one of 25.
      {"Europe/Dublin", YMD(2024, 3, 31), YMD(2024, 4, 1), 1},
      {"Europe/Dublin", YMD(2024, 10, 27), YMD(2024, 10, 28), 1},
      // From Ramadan time, an hour behind, to standard time.
      {"Africa/Casablanca", YMD(2024, 3, 20), YMD(2024, 4, 15), 26},
      // Where a zone crossed the date line its clock skipped a whole date, or
      // showed one date twice; the calendar goes on counting one day per date.
      // 2011-12-29 was followed by 2011-12-31.
      {"Pacific/Apia", YMD(2011, 12, 29), YMD(2011, 12, 31), 2},
      {"Pacific/Apia", YMD(2011, 12, 31), YMD(2011, 12, 29), -2},
      {"Pacific/Apia", YMD(2011, 12, 29), YMD(2012, 1, 5), 7},
      {"Pacific/Apia", YMD(2011, 12, 30), YMD(2011, 12, 31), 1},
      {"Pacific/Apia", YMD(1970, 1, 1), YMD(2012, 1, 1), 15340},
      {"Pacific/Fakaofo", YMD(2011, 12, 29), YMD(2011, 12, 31), 2},
      // 1994-12-30 was followed by 1995-01-01.
      {"Pacific/Kiritimati", YMD(1994, 12, 30), YMD(1995, 1, 1), 2},
      {"Pacific/Kanton", YMD(1994, 12, 30), YMD(1995, 1, 1), 2},
      {"Pacific/Kanton", YMD(1994, 12, 31), YMD(1995, 1, 1), 1},
      // 1993-08-20 was followed by 1993-08-22.
      {"Pacific/Kwajalein", YMD(1993, 8, 20), YMD(1993, 8, 22), 2},
      // Days of 47 and 36 hours: the clock went back across the date line.
      {"Pacific/Kwajalein", YMD(1969, 9, 30), YMD(1969, 10, 1), 1},
      {"Pacific/Kanton", YMD(1937, 8, 30), YMD(1937, 8, 31), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + text(c.from) + " to " + text(c.to));
    USE_ZONE(c.zone);
    EXPECT_EQ(c.from.daysTo(c.to), c.days);
  }
}

// daysTo counts on the calendar alone: every zone gives the answers of UTC,
// for real dates and for fields that carry over.
TEST_F(YMDInZone, DaysToGivesTheSameAnswersInEveryZone) {
  std::vector<YMD> dates = realDates(1990, 2015);
  for (const YMD& odd : {YMD(2011, 12, 0), YMD(2011, 13, 1), YMD(2011, 11, 60), YMD(2012, 0, 255),
                         YMD(0, 0, 0), YMD(65535, 255, 255)}) {
    dates.push_back(odd);
  }
  const YMD anchor(1970, 1, 1);
  USE_ZONE("UTC0");
  std::vector<int> inUtc;
  for (const YMD& date : dates) inUtc.push_back(anchor.daysTo(date));
  for (const char* zone : {"Pacific/Apia", "Pacific/Kiritimati", "Pacific/Kwajalein",
                           "Europe/Dublin", "EAST-14", "WEST12"}) {
    SCOPED_TRACE(zone);
    USE_ZONE(zone);
    for (std::size_t i = 0; i < dates.size(); ++i) {
      ASSERT_EQ(anchor.daysTo(dates[i]), inUtc[i]) << text(dates[i]);
      ASSERT_EQ(dates[i].daysTo(anchor), -inUtc[i]) << text(dates[i]);
    }
  }
}

// Any fields, month and day up to 255 and years up to 65535, carry over as
// timegm() carries them; the sanitizer build checks that nothing overflows.
TEST_F(YMDInZone, DaysToCarriesAnyFieldsAsTimegmDoes) {
  const auto timegmDay = [](const YMD& date) {
    struct tm parts = {};
    parts.tm_year = date.year - 1900;
    parts.tm_mon = date.month - 1;
    parts.tm_mday = date.day;
    return static_cast<long long>(timegm(&parts)) / 86400;  // UTC midnight: exact
  };
  std::vector<YMD> dates = {YMD(0, 0, 0),     YMD(65535, 255, 255), YMD(0, 0, 255),
                            YMD(65535, 0, 0), YMD(0, 255, 0),       YMD(2024, 2, 30),
                            YMD(2023, 0, 0),  YMD(1969, 12, 32),    YMD(2011, 12, 30)};
  std::uint32_t state = 2463534242u;  // xorshift32: the same dates in every run
  for (int i = 0; i < 100000; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    dates.push_back(YMD::fromUInt(state));
  }
  for (const char* zone : {"UTC0", "Pacific/Apia"}) {
    SCOPED_TRACE(zone);
    USE_ZONE(zone);
    for (std::size_t i = 1; i < dates.size(); ++i) {
      const YMD& from = dates[i - 1];
      const YMD& to = dates[i];
      ASSERT_EQ(from.daysTo(to), timegmDay(to) - timegmDay(from))
          << text(from) << " to " << text(to);
    }
  }
}

TEST_F(YMDInZone, DateTheClockSkippedHasNoStamp) {
  const struct {
    const char* zone;
    YMD before, skipped, after;
  } cases[] = {
      {"Pacific/Apia", YMD(2011, 12, 29), YMD(2011, 12, 30), YMD(2011, 12, 31)},
      // Carried over to 2011-12-30.
      {"Pacific/Apia", YMD(2011, 12, 29), YMD(2011, 11, 60), YMD(2011, 12, 31)},
      {"Pacific/Fakaofo", YMD(2011, 12, 29), YMD(2011, 12, 30), YMD(2011, 12, 31)},
      {"Pacific/Kiritimati", YMD(1994, 12, 30), YMD(1994, 12, 31), YMD(1995, 1, 1)},
      {"Pacific/Kanton", YMD(1994, 12, 30), YMD(1994, 12, 31), YMD(1995, 1, 1)},
      {"Pacific/Kwajalein", YMD(1993, 8, 20), YMD(1993, 8, 21), YMD(1993, 8, 22)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + text(c.skipped));
    USE_ZONE(c.zone);
    EXPECT_EQ(c.skipped.toUnixTime(), -1);
    // The dates on either side keep stamps of their own.
    const time_t before = c.before.toUnixTime();
    const time_t after = c.after.toUnixTime();
    EXPECT_EQ(YMD::fromUnixTime(static_cast<unsigned long>(before)), c.before);
    EXPECT_EQ(YMD::fromUnixTime(static_cast<unsigned long>(after)), c.after);
    EXPECT_LT(before, after);
  }
}

TEST_F(YMDInZone, StampIsMidnightStandardTime) {
  USE_ZONE("Europe/Berlin");
  const struct {
    YMD date;
    int localHour;
  } cases[] = {{YMD(2024, 1, 15), 0}, {YMD(2024, 7, 1), 1}, {YMD(2024, 3, 31), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.date));
    const time_t stamp = c.date.toUnixTime();
    EXPECT_EQ(stamp, civilDays(c.date) * 86400 - 3600);  // CET is UTC+1
    struct tm local;
    ASSERT_NE(localtime_r(&stamp, &local), nullptr);
    EXPECT_EQ(local.tm_hour, c.localHour);
  }
}

TEST_F(YMDInZone, StampIsTheFirstInstantWhereStandardMidnightFallsOnAnotherDate) {
  const struct {
    const char* zone;
    YMD date;
    time_t stamp;
    int localHour;
  } cases[] = {
      // Standard midnight is on the date: unchanged.
      {"Europe/Berlin", YMD(2024, 7, 15), 1720998000, 1},
      {"Europe/Dublin", YMD(2024, 7, 15), 1720998000, 0},
      {"Europe/Dublin", YMD(2024, 10, 27), 1729983600, 0},
      {"Africa/Casablanca", YMD(2024, 7, 15), 1720998000, 0},
      // Standard midnight is 23:00 the day before: 00:00 on the clock instead.
      {"Europe/Dublin", YMD(2024, 1, 15), 1705276800, 0},
      {"Europe/Dublin", YMD(2024, 3, 31), 1711843200, 0},  // summer time begins at 01:00
      {"IST-1GMT0,M10.5.0,M3.5.0/1", YMD(2024, 1, 15), 1705276800, 0},
      {"Africa/Casablanca", YMD(2024, 3, 20), 1710892800, 0},
      // The clock jumps from 23:59:59 to 01:00 as the date begins.
      {"STD-1DST0,M10.5.0/0,M3.5.0/0", YMD(2024, 3, 31), 1711843200, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + text(c.date));
    USE_ZONE(c.zone);
    const time_t stamp = c.date.toUnixTime();
    EXPECT_EQ(stamp, c.stamp);
    struct tm local;
    ASSERT_NE(localtime_r(&stamp, &local), nullptr);
    EXPECT_EQ(local.tm_hour, c.localHour);
    EXPECT_EQ(local.tm_min, 0);
  }
}

TEST_F(YMDInZone, StampIsTheFirstInstantWhereTheClockSkippedStandardMidnight) {
  // The standard offset grew at midnight or just before it, so the clock
  // never showed 00:00 on the date. Each stamp is the instant of the change,
  // as the zone's history records it.
  const struct {
    const char* zone;
    YMD date;
    time_t stamp;
    int localHour, localMinute;
  } cases[] = {
      // +00 to +01.
      {"Africa/Casablanca", YMD(1984, 3, 16), utc(YMD(1984, 3, 16), 0, 0), 1, 0},
      // +0530 to +0545: 23:59:59 was followed by 00:15.
      {"Asia/Kathmandu", YMD(1986, 1, 1), utc(YMD(1985, 12, 31), 18, 30), 0, 15},
      // -04 to -03.
      {"America/Argentina/San_Luis", YMD(2009, 10, 11), utc(YMD(2009, 10, 11), 4, 0), 1, 0},
      // -05 to -04.
      {"America/Rio_Branco", YMD(2008, 6, 24), utc(YMD(2008, 6, 24), 5, 0), 1, 0},
      // +08 to +11.
      {"Antarctica/Casey", YMD(2016, 10, 22), utc(YMD(2016, 10, 21), 16, 0), 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + text(c.date));
    USE_ZONE(c.zone);
    const time_t stamp = c.date.toUnixTime();
    EXPECT_EQ(stamp, c.stamp);
    EXPECT_EQ(YMD::fromUnixTime(static_cast<unsigned long>(stamp)), c.date);
    struct tm local;
    ASSERT_NE(localtime_r(&stamp, &local), nullptr);
    EXPECT_EQ(local.tm_hour, c.localHour);
    EXPECT_EQ(local.tm_min, c.localMinute);
    EXPECT_EQ(c.date.daysTo(dayAfter(c.date)), 1);
  }
}

TEST_F(YMDInZone, FromUnixTimeUsesTheLocalZone) {
  USE_ZONE("UTC0");
  EXPECT_EQ(YMD::fromUnixTime(0), YMD(1970, 1, 1));
  EXPECT_EQ(YMD::fromUnixTime(~0ul), YMD(1969, 12, 31));  // read as -1
  EXPECT_EQ(YMD::fromUnixTime(1ul << 62), YMD(0, 0, 0));
  USE_ZONE("America/New_York");
  EXPECT_EQ(YMD::fromUnixTime(0), YMD(1969, 12, 31));
  EXPECT_EQ(YMD::fromUnixTime(1ul << 62), YMD(0, 0, 0));
}

TEST_F(YMDInZone, ConversionsFollowTzChangedWithoutTzset) {
  USE_ZONE("UTC0");
  EXPECT_EQ(YMD::fromUnixTime(0), YMD(1970, 1, 1));
  if (zoneAvailable("America/New_York")) {
    setenv("TZ", "America/New_York", 1);
    EXPECT_EQ(YMD::fromUnixTime(0), YMD(1969, 12, 31));
  }
  // 26 hours apart, so the two dates always differ.
  setenv("TZ", "EAST-14", 1);
  const YMD east = YMD::currentDate();
  setenv("TZ", "WEST12", 1);
  const YMD west = YMD::currentDate();
  EXPECT_LT(west, east);
}

TEST_F(YMDInZone, CurrentDateIsTodayInTheLocalZone) {
  USE_ZONE("America/New_York");
  const time_t before = std::time(nullptr);
  const unsigned long now = DateUtils::currentUnixTimeStamp();
  const time_t after = std::time(nullptr);
  EXPECT_LE(static_cast<unsigned long>(before), now);
  EXPECT_LE(now, static_cast<unsigned long>(after));

  // Retried if the day turns over while the two are taken.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const YMD first = YMD::fromUnixTime(DateUtils::currentUnixTimeStamp());
    const YMD today = YMD::currentDate();
    const YMD last = YMD::fromUnixTime(DateUtils::currentUnixTimeStamp());
    if (first != last) continue;
    EXPECT_EQ(today, first);
    EXPECT_TRUE(today.valid());
    return;
  }
  FAIL() << "the date kept changing";
}

TEST_F(YMDInZone, ConvertsOnSeveralThreadsAtOnce) {
  USE_ZONE("Europe/Berlin");
  std::vector<time_t> stamps;
  std::vector<YMD> expected;
  for (const YMD& date : realDates(1990, 2030)) {
    stamps.push_back(date.toUnixTime() + 43200);  // noon: away from any edge
    expected.push_back(date);
  }
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < stamps.size(); i += 3) {  // overlapping slices
        if (YMD::fromUnixTime(static_cast<unsigned long>(stamps[i])) != expected[i]) {
          ++mismatches[t];
        }
        if (YMD::currentDate().year == 0) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int count : mismatches) EXPECT_EQ(count, 0);
}
