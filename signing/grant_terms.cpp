// SPDX-License-Identifier: Apache-2.0
#include "signing/grant_terms.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "license/license_body.h"
#include "license/license_payload.h"
#include "license/utc_time.h"
#include "request/md5.h"
#include "text/format_characters.h"
#include "text/text_escape.h"

namespace {

// Added to a date's value to give that day's last second, 23:59:59 UTC, when parseUtcDate returns
// the day's first second (24 × 3600 − 1).
constexpr std::int64_t kLastSecondOfDay = 86399;
// These are the only names parseBind accepts. boundComponents treats every name other than
// "device" and "first" as "disk", so it depends on this list.
const char* const kComponentNames[] = {"device", "first", "disk"};

bool fail(std::string& error, const std::string& what) {
  error = what;
  return false;
}

// True when the address holds only the characters 0, - and :. An empty address therefore counts as
// all zero too, and boundComponents tells the two cases apart in its refusal.
bool allZero(const std::string& address) {
  return address.find_first_not_of("0-:") == std::string::npos;
}

}  // namespace

bool parseExpires(const std::string& text, std::optional<std::int64_t>& expires,
                  std::string& error) {
  if (text == "never") {
    expires.reset();
    return true;
  }
  const std::optional<std::int64_t> day = parseUtcDate(text);
  // A date is tried first and made inclusive, so "2030-01-31" expires at the end of that day. Any
  // text that is not a date must parse as a full time.
  expires = day ? std::optional<std::int64_t>(*day + kLastSecondOfDay) : parseUtcTime(text);
  if (!expires) {
    return fail(error, "--expires " + shownString(text) +
                           " is not a date YYYY-MM-DD, a time YYYY-MM-DDTHH:MM:SSZ or never");
  }
  return true;
}

bool parseNotBefore(const std::string& text, std::int64_t& notBefore, std::string& error) {
  // Only text of exactly ten characters, the length of YYYY-MM-DD, goes to parseUtcDate. Any other
  // length must parse as a full time.
  const std::optional<std::int64_t> parsed =
      text.size() == 10 ? parseUtcDate(text) : parseUtcTime(text);
  if (!parsed) {
    return fail(error, "--not-before " + shownString(text) +
                           " is not a date YYYY-MM-DD or a time YYYY-MM-DDTHH:MM:SSZ");
  }
  notBefore = *parsed;
  return true;
}

bool parseBind(const std::string& text, std::vector<std::string>& bind, std::string& error) {
  // The default {"device"} from GrantTerms is dropped, so the list holds only the names the text
  // gives, in their order.
  bind.clear();
  // comma starts at 0 only so the loop is entered. For "device,disk", comma 6 gives "device" and
  // start 7, then npos gives "disk" and the loop ends. An empty text or a stray comma yields an
  // empty name, which the list check refuses.
  for (std::size_t start = 0, comma = 0; comma != std::string::npos; start = comma + 1) {
    comma = text.find(',', start);
    const std::string name = text.substr(start, comma == std::string::npos ? comma : comma - start);
    if (std::find(std::begin(kComponentNames), std::end(kComponentNames), name) ==
        std::end(kComponentNames)) {
      return fail(error, "--bind " + shownString(text) + ": " + shownString(name) +
                             " is not a component (device, first or disk)");
    }
    if (std::find(bind.begin(), bind.end(), name) != bind.end()) {
      return fail(error, "--bind " + shownString(text) + " names \"" + name + "\" twice");
    }
    bind.push_back(name);
  }
  return true;
}

bool parseMatch(const std::string& text, int& match, std::string& error) {
  // Only a single character from 1 to 3 is accepted, so "01" and "3 " are refused.
  if (text.empty() || text.size() > 1 || text[0] < '1' || text[0] > '3') {
    return fail(error, "--match " + shownString(text) + " is not a number from 1 to 3");
  }
  match = text[0] - '0';
  return true;
}

bool checkTerms(GrantTerms& terms, std::int64_t now, std::string& error) {
  if (!isLicensee(terms.licensee)) {
    return fail(error, "--licensee must be 1 to 200 bytes of UTF-8 without control characters");
  }
  unsigned hidden = 0;
  if (findHiddenCharacter(terms.licensee, hidden) != std::string::npos) {
    char point[16];
    std::snprintf(point, sizeof point, "U+%04X", hidden);
    return fail(error, "--licensee " + shownString(terms.licensee) + " holds " + point +
                           ", which is not shown but changes how the text around it is shown "
                           "(a format character, or a line or paragraph separator)");
  }
  // Sorting puts any duplicate next to its twin, so one comparison with the previous name finds
  // it. The sort stays in terms even when a later check fails.
  std::sort(terms.features.begin(), terms.features.end());
  for (std::size_t i = 0; i < terms.features.size(); ++i) {
    if (!isFeatureName(terms.features[i])) {
      return fail(error, "--feature " + shownString(terms.features[i]) +
                             " is not 1 to 64 of the characters A-Z a-z 0-9 . _ -");
    }
    if (i > 0 && terms.features[i] == terms.features[i - 1]) {
      return fail(error, "--feature \"" + terms.features[i] + "\" is given twice");
    }
  }
  // An unset match means every bound component, so only a given value is checked. For example, 3
  // with --bind device,disk fails because 3 > 2.
  if (terms.match && *terms.match > static_cast<int>(terms.bind.size())) {
    return fail(error, "--match " + std::to_string(*terms.match) + " is more than the " +
                           std::to_string(terms.bind.size()) + " bound component" +
                           (terms.bind.size() == 1 ? "" : "s"));
  }
  // An unset not-before is the time of issue. An expiry at or before now is therefore caught by
  // the first of the two tests.
  const std::int64_t notBefore = terms.notBefore.value_or(now);
  if (terms.expires && *terms.expires <= now) {
    return fail(error, "--expires " + formatUtcTime(*terms.expires) + " is already past (now " +
                           formatUtcTime(now) + ")");
  }
  if (terms.expires && *terms.expires <= notBefore) {
    return fail(error, "--expires " + formatUtcTime(*terms.expires) +
                           " is not after --not-before " + formatUtcTime(notBefore));
  }
  // This check comes last because the rendered size depends on the sorted features and the
  // licensee.
  const std::size_t size = grantedPayloadSize(terms, now);
  if (size > kMaxLicensePayload) {
    return fail(error, "the license's payload would be " + std::to_string(size) +
                           " bytes, more than the " + std::to_string(kMaxLicensePayload) +
                           " a license may carry (fewer or shorter --feature names)");
  }
  return true;
}

std::size_t grantedPayloadSize(const GrantTerms& terms, std::int64_t now) {
  LicensePayload payload;
  // The serial and each bound component get 32 characters each. This render is used only for its
  // length.
  payload.serial.assign(32, '0');
  payload.licensee = terms.licensee;
  payload.issued = now;
  payload.notBefore = terms.notBefore.value_or(now);
  payload.expires = terms.expires;
  payload.features = terms.features;
  for (const std::string& name : terms.bind) payload.components[name].assign(32, '0');
  payload.match = terms.match.value_or(static_cast<int>(terms.bind.size()));
  return renderLicensePayload(payload).size();
}

bool boundComponents(const RequestMembers& members, const std::vector<std::string>& bind,
                     std::map<std::string, std::string>& components, std::string& refusal) {
  components.clear();
  for (const std::string& name : bind) {
    if (name == "device") {
      // at() throws std::out_of_range when the request lacks a member, so a missing member ends
      // the call with an exception rather than a refusal.
      components[name] = members.outer.at("deviceFingerPrint");
    } else if (name == "first") {
      // firstMacAddress is only checked here. The value that gets bound is firstDeviceFinger.
      if (allZero(members.device.at("firstMacAddress"))) {
        return fail(
            refusal,
            "cannot bind \"first\": the request's firstMacAddress is " +
                std::string(members.device.at("firstMacAddress").empty() ? "empty" : "all zero"));
      }
      components[name] = members.outer.at("firstDeviceFinger");
    } else {
      const std::string& disk = members.device.at("diskInfo");
      // A value of only spaces and tabs is refused like an empty one, and the refusal says which
      // of the two it was.
      if (disk.find_first_not_of(" \t") == std::string::npos) {
        return fail(refusal, "cannot bind \"disk\": the request's diskInfo is " +
                                 std::string(disk.empty() ? "empty" : "blank"));
      }
      char fingerprint[kFingerprintSize];
      // The MD5 covers diskInfo's exact bytes, so any change in its spacing gives a different
      // component.
      md5_encrypt(disk.data(), static_cast<std::uint32_t>(disk.size()), fingerprint);
      components[name] = fingerprint;
    }
  }
  return true;
}

std::string randomSerial(std::string& error) {
  std::string bytes(16, '\0');
  // getrandom may fill fewer bytes than asked or be interrupted. The loop resumes at offset got
  // until all 16 bytes are filled.
  for (std::size_t got = 0; got < bytes.size();) {
    const ssize_t count = getrandom(&bytes[got], bytes.size() - got, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      error = std::string("cannot read the system's random source: ") + std::strerror(errno);
      return "";
    }
    got += static_cast<std::size_t>(count);
  }
  // The 16 bytes become 32 hexadecimal digits. An empty string comes back only on failure, with
  // error set.
  return hexOf(bytes);
}
