// SPDX-License-Identifier: Apache-2.0
// The activation license's payload: one JSON object in UTF-8, written compact with its members in
// byte order, exactly these:
//   bind       {"components": {...}, "match": K}: components a non-empty subset of "device",
//              "disk" and "first", each 32 lower-case hexadecimal digits; K from 1 to their number
//   expires    a time "YYYY-MM-DDTHH:MM:SSZ", or null for a license that does not expire
//   features   distinct names of 1-64 of A-Z a-z 0-9 . _ -, in byte order; may be empty
//   format     the number 1
//   issued     a time
//   licensee   1 to 200 bytes of UTF-8 without control characters
//   notBefore  a time
//   serial     32 lower-case hexadecimal digits
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

constexpr std::size_t kMaxLicenseeSize = 200;
constexpr std::size_t kMaxFeatureSize = 64;
constexpr int kLicenseFormat = 1;

struct LicensePayload {
  std::string serial;
  std::string licensee;
  std::int64_t issued = 0;
  std::int64_t notBefore = 0;
  std::optional<std::int64_t> expires;            // none: the license does not expire
  std::vector<std::string> features;              // in byte order
  std::map<std::string, std::string> components;  // "device", "disk", "first": 32 hex digits
  int match = 1;
};

// The payload's bytes for `payload`, whose members are within their ranges.
std::string renderLicensePayload(const LicensePayload& payload);

// Reads the payload's bytes. False with `problem` (a phrase) for anything but strict JSON of one
// object with exactly the members above, each once, of their types and within their ranges.
bool parseLicensePayload(const std::string& bytes, LicensePayload& payload, std::string& problem);

// 1 to 200 bytes of well-formed UTF-8 without a control character (U+0000 to U+001F, U+007F to
// U+009F).
bool isLicensee(const std::string& text);

// 1 to 64 characters of A-Z a-z 0-9 . _ -.
bool isFeatureName(const std::string& text);

// 32 lower-case hexadecimal digits, as serials and bound components are written.
bool isHex32(const std::string& text);
