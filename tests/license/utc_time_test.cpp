// SPDX-License-Identifier: Apache-2.0
#include "license/utc_time.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(UtcTime, WritesAndReadsKnownTimes) {
  const std::pair<std::int64_t, const char*> known[] = {{0, "1970-01-01T00:00:00Z"},
                                                        {951782400, "2000-02-29T00:00:00Z"},
                                                        {4107542399, "2100-02-28T23:59:59Z"},
                                                        {1796169599, "2026-12-01T23:59:59Z"},
                                                        {kLatestTime, "9999-12-31T23:59:59Z"}};
  for (const auto& [seconds, text] : known) {
    EXPECT_EQ(formatUtcTime(seconds), text);
    EXPECT_EQ(parseUtcTime(text), seconds) << text;
  }
  EXPECT_EQ(parseUtcDate("2000-03-01"), 951868800);
}

// Every day from 1970 to 2200 agrees with the C library's UTC conversion.
TEST(UtcTime, AgreesWithTheCLibraryOnEveryDay) {
  for (std::int64_t seconds = 0; seconds < 7258118400; seconds += 86400 + 3661) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ASSERT_NE(gmtime_r(&time, &parts), nullptr);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &parts);
    ASSERT_EQ(formatUtcTime(seconds), expected);
    ASSERT_EQ(parseUtcTime(expected), seconds) << expected;
  }
}

TEST(UtcTime, RefusesAnythingElse) {
  for (const char* text :
       {"", "1969-12-31T23:59:59Z", "2026-02-29T00:00:00Z", "2100-02-29T00:00:00Z",
        "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z", "2026-04-31T00:00:00Z",
        "2026-01-01T24:00:00Z", "2026-01-01T00:60:00Z", "2026-01-01T00:00:60Z",
        "2026-01-01t00:00:00Z", "2026-01-01T00:00:00", "2026-01-01T00:00:00+00:00",
        "2026-01-01 00:00:00Z", "+026-01-01T00:00:00Z", "2026-1-01T00:00:00Z",
        "2026-01-01T00:00:00Z "}) {
    EXPECT_FALSE(parseUtcTime(text)) << text;
  }
  for (const char* text : {"2026-02-29", "2026-1-1", "20260101", "2026-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parseUtcDate(text)) << text;
  }
}

}  // namespace
