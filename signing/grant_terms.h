// SPDX-License-Identifier: Apache-2.0
// The terms of a license the key holder grants, as its command line gives them: checked, then
// bound to the opened request they are granted for.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "opening/request_check.h"

struct GrantTerms {
  std::string licensee;
  std::optional<std::int64_t> expires;    // none: never
  std::optional<std::int64_t> notBefore;  // none: the time of issue
  std::vector<std::string> features;      // as given
  std::vector<std::string> bind = {"device"};
  std::optional<int> match;  // none: every bound component
};

// `text` of --expires: a date YYYY-MM-DD (the end of that day, UTC), a time
// YYYY-MM-DDTHH:MM:SSZ, or "never" (`expires` left empty). False with `error` set otherwise.
bool parseExpires(const std::string& text, std::optional<std::int64_t>& expires,
                  std::string& error);

// `text` of --not-before: a date YYYY-MM-DD (the start of that day, UTC) or a time.
bool parseNotBefore(const std::string& text, std::int64_t& notBefore, std::string& error);

// `text` of --bind: distinct names among device, first and disk, separated by commas.
bool parseBind(const std::string& text, std::vector<std::string>& bind, std::string& error);

// `text` of --match: a whole number from 1 (its upper bound is checked with the terms).
bool parseMatch(const std::string& text, int& match, std::string& error);

// Checks the terms as a whole for a license issued at `now`: the licensee (without a format
// character or a line or paragraph separator, which would hide or reorder what a check shows),
// each feature (given once), the match against the bound components, the times (the license must
// become valid before it expires, and must not have expired already) and the size of the payload
// they make, which a check reads only up to kMaxLicensePayload bytes. Sorts the features into
// byte order.
bool checkTerms(GrantTerms& terms, std::int64_t now, std::string& error);

// The size in bytes of the payload the terms give a license issued at `now`: every member but
// the licensee, the features and the times has a fixed size.
std::size_t grantedPayloadSize(const GrantTerms& terms, std::int64_t now);

// The value of each component of `bind` for the request `members`: "device" its
// deviceFingerPrint, "first" its firstDeviceFinger, "disk" the MD5 of its diskInfo. False with
// `refusal` (a phrase) when the request has no such fact: an empty or all-zero firstMacAddress for
// "first", an empty (or blank) diskInfo for "disk".
bool boundComponents(const RequestMembers& members, const std::vector<std::string>& bind,
                     std::map<std::string, std::string>& components, std::string& refusal);

// 32 lower-case hexadecimal digits of 128 bits from the system's random source; "" with `error`
// set when it cannot be read.
std::string randomSerial(std::string& error);
