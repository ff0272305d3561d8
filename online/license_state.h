// SPDX-License-Identifier: Apache-2.0
// What the activation check says of a license on this machine now, and when a license is due for
// renewal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct LicenseFacts {
  int verdict = 0;  // ACTIVATION_CHECK_...
  std::string serial;
  std::int64_t issued = 0;
  std::int64_t expires = 0;  // when hasExpiry
  bool hasExpiry = false;
};

// The check of the license text `text`, or of the file at `path`, at `now`.
LicenseFacts factsOfLicenseText(const std::string& text, std::int64_t now);
LicenseFacts factsOfLicenseFile(const std::string& path, std::int64_t now);

// The verdict's name and what it means, for a sentence: "other-machine (it is bound to another
// machine)".
std::string verdictWords(int verdict);

// When a license is due for renewal: once two thirds of its life, from its issue to its expiry,
// have passed. Nothing for a license that does not expire.
std::optional<std::int64_t> renewalTime(const LicenseFacts& license);

// Whether `renew` asks the desk for the license `installed` at `now`: when it is not valid here,
// or is due for renewal; with `force`, always.
bool renewalNeeded(const LicenseFacts& installed, std::int64_t now, bool force);
