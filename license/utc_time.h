// SPDX-License-Identifier: Apache-2.0
// UTC times as licenses write them, "YYYY-MM-DDTHH:MM:SSZ", and seconds since 1970 without any
// time zone, locale or leap second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The earliest and latest times a license carries: 1970-01-01T00:00:00Z and
// 9999-12-31T23:59:59Z.
constexpr std::int64_t kEarliestTime = 0;
constexpr std::int64_t kLatestTime = 253402300799;

// `seconds` (kEarliestTime to kLatestTime) written "YYYY-MM-DDTHH:MM:SSZ".
std::string formatUtcTime(std::int64_t seconds);

// The seconds of exactly "YYYY-MM-DDTHH:MM:SSZ" (20 characters, a real date of the years 1970 to
// 9999, hours 00-23, minutes and seconds 00-59); nothing for any other text.
std::optional<std::int64_t> parseUtcTime(const std::string& text);

// The seconds of the start of the day "YYYY-MM-DD" (10 characters, a real date of 1970 to 9999);
// nothing for any other text.
std::optional<std::int64_t> parseUtcDate(const std::string& text);
