// SPDX-License-Identifier: Apache-2.0
#include "license/utc_time.h"

#include <cstdio>

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (an era is 400 years).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts any February 29 at the end of a year. So January and
  // February are counted in the year before: 1970-01-01 becomes year 1969, era 4, yearOfEra 369.
  year -= month <= 2;
  const std::int64_t era = year / 400;
  // The caller passes years of 1970 or later, so after the decrement `year` is at least 1969 and
  // the division leaves no negative remainder.
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  // Days since March 1: month 3 gives 0, and month 1 gives (153 * 10 + 2) / 5 = 306.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 719468 is what this formula gives for 1970-01-01 (4 * 146097 + 135080), so that date maps to
  // 0.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// The inverse of daysFromCivil, for days of 0 or more. Day 0 gives dayOfEra 135080, yearOfEra 369,
// dayOfYear 306, shifted 10, and so January 1 of 369 + 1600 + 1 = 1970.
Civil civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = days / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  // The subtracted quotients remove the leap days counted so far in the era, so dividing by 365
  // gives the year within it.
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shifted = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  const unsigned month = shifted < 10 ? shifted + 3 : shifted - 9;
  // January and February, counted from March above, belong to the next calendar year.
  return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2), month, day};
}

bool isLeap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned daysInMonth(std::int64_t year, unsigned month) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12; dateDays checks that before it calls this.
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// The number written by `count` digits at `text[at]`; -1 when one of them is not a digit.
int digits(const std::string& text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    // Any character other than '0' to '9', including a sign or a space, makes the result -1.
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The days of "YYYY-MM-DD" at the start of `text` (at least 10 characters).
std::optional<std::int64_t> dateDays(const std::string& text) {
  if (text[4] != '-' || text[7] != '-') return std::nullopt;
  const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  // year < 1970 also catches the -1 of bad digits. The range tests come before daysInMonth so that
  // its table index stays in range.
  if (year < 1970 || month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month))) {
    return std::nullopt;
  }
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

}  // namespace

std::string formatUtcTime(std::int64_t seconds) {
  const std::int64_t days = seconds / kSecondsPerDay;
  // seconds must be 0 or more: 86399 gives day 0 and an inDay of 86399, written
  // 1970-01-01T23:59:59Z.
  const std::int64_t inDay = seconds % kSecondsPerDay;
  const Civil date = civilFromDays(days);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02dZ",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<int>(inDay / 3600), static_cast<int>(inDay / 60 % 60),
                static_cast<int>(inDay % 60));
  return text;
}

std::optional<std::int64_t> parseUtcTime(const std::string& text) {
  // The dashes at 4 and 7 are checked in dateDays, and every digit position is checked by
  // digits().
  if (text.size() != 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != 'Z') {
    return std::nullopt;
  }
  const std::optional<std::int64_t> days = dateDays(text);
  const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!days || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  // "1970-01-02T00:00:01Z" gives 1 * 86400 + 1 = 86401.
  return *days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

std::optional<std::int64_t> parseUtcDate(const std::string& text) {
  if (text.size() != 10) return std::nullopt;
  const std::optional<std::int64_t> days = dateDays(text);
  if (!days) return std::nullopt;
  return *days * kSecondsPerDay;
}
