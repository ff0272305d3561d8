// SPDX-License-Identifier: Apache-2.0
#include "online/license_state.h"

#include <memory>

#include "activation/check.h"

namespace {

// Copies the fields the rest of the online code reads out of the check's result; the C flag
// has_expiry becomes a bool, with any nonzero value counting as true.
LicenseFacts factsOf(const activation_check_result& result) {
  LicenseFacts facts;
  facts.verdict = result.verdict;
  facts.serial = result.serial;
  facts.issued = result.issued;
  facts.expires = result.expires;
  facts.hasExpiry = result.has_expiry != 0;
  return facts;
}

}  // namespace

LicenseFacts factsOfLicenseText(const std::string& text, std::int64_t now) {
  // The result is made on the heap rather than on the stack because of its size, and the check
  // fills it in place.
  const auto result = std::make_unique<activation_check_result>();  // about 8.5 KiB
  activation_check_text(text.data(), text.size(), now, result.get());
  return factsOf(*result);
}

LicenseFacts factsOfLicenseFile(const std::string& path, std::int64_t now) {
  const auto result = std::make_unique<activation_check_result>();
  activation_check_file(path.c_str(), now, result.get());
  return factsOf(*result);
}

std::string verdictWords(int verdict) {
  // Stays empty for a verdict that is not listed, so that such a verdict is shown by its name
  // alone, without parentheses.
  const char* meaning = "";
  switch (verdict) {
    case ACTIVATION_CHECK_UNREADABLE: meaning = "it cannot be read"; break;
    case ACTIVATION_CHECK_NOT_A_LICENSE: meaning = "it is not a license"; break;
    case ACTIVATION_CHECK_UNKNOWN_KEY: meaning = "it is signed by a key this machine's check does not trust"; break;
    case ACTIVATION_CHECK_BAD_SIGNATURE: meaning = "its signature does not verify"; break;
    case ACTIVATION_CHECK_BAD_PAYLOAD: meaning = "what it holds is not a license's"; break;
    case ACTIVATION_CHECK_NOT_YET_VALID: meaning = "it is not valid yet: is this machine's clock right?"; break;
    case ACTIVATION_CHECK_EXPIRED: meaning = "it has expired"; break;
    case ACTIVATION_CHECK_OTHER_MACHINE: meaning = "it is bound to another machine"; break;
    case ACTIVATION_CHECK_INTERNAL_ERROR: meaning = "the check could not run"; break;
    default: break;
  }
  const std::string name = activation_check_verdict_text(verdict);
  return *meaning == '\0' ? name : name + " (" + meaning + ")";
}

std::optional<std::int64_t> renewalTime(const LicenseFacts& license) {
  if (!license.hasExpiry) return std::nullopt;
  // A license whose expiry is not after its issue is due from its issue time on.
  if (license.expires <= license.issued) return license.issued;
  // Two thirds of the way through its life: issued at 300 and expiring at 600, it is due at 300 +
  // 300 * 2 / 3 = 500.
  return license.issued + (license.expires - license.issued) * 2 / 3;
}

bool renewalNeeded(const LicenseFacts& installed, std::int64_t now, bool force) {
  // A license that is not valid here is always renewed. A valid one without expiry is renewed only
  // with force, since renewalTime gives nothing for it.
  if (force || installed.verdict != ACTIVATION_CHECK_VALID) return true;
  const std::optional<std::int64_t> due = renewalTime(installed);
  return due && now >= *due;
}
