// SPDX-License-Identifier: Apache-2.0
// When renew asks the desk: the installed license's verdict and its age.
#include "online/license_state.h"

#include <gtest/gtest.h>

#include "activation/check.h"
#include "license/utc_time.h"

namespace {

const std::int64_t kIssued = *parseUtcTime("2027-01-01T00:00:00Z");
const std::int64_t kExpires = *parseUtcTime("2027-01-31T00:00:00Z");  // 30 days: due after 20

LicenseFacts license(int verdict, bool hasExpiry = true) {
  LicenseFacts facts;
  facts.verdict = verdict;
  facts.issued = kIssued;
  facts.expires = kExpires;
  facts.hasExpiry = hasExpiry;
  return facts;
}

TEST(Renewal, DueOnceTwoThirdsOfTheLifeHavePassed) {
  EXPECT_EQ(renewalTime(license(ACTIVATION_CHECK_VALID)), *parseUtcTime("2027-01-21T00:00:00Z"));
  EXPECT_EQ(renewalTime(license(ACTIVATION_CHECK_VALID, false)), std::nullopt);
  const struct {
    const char* title;
    LicenseFacts installed;
    const char* now;
    bool force, asks;
  } cases[] = {
      {"young", license(ACTIVATION_CHECK_VALID), "2027-01-20T23:59:59Z", false, false},
      {"due", license(ACTIVATION_CHECK_VALID), "2027-01-21T00:00:00Z", false, true},
      {"young, forced", license(ACTIVATION_CHECK_VALID), "2027-01-02T00:00:00Z", true, true},
      {"never expires", license(ACTIVATION_CHECK_VALID, false), "2090-01-01T00:00:00Z", false, false},
      {"never expires, forced", license(ACTIVATION_CHECK_VALID, false), "2027-01-02T00:00:00Z", true, true},
      {"expired", license(ACTIVATION_CHECK_EXPIRED), "2027-02-01T00:00:00Z", false, true},
      {"another machine's", license(ACTIVATION_CHECK_OTHER_MACHINE), "2027-01-02T00:00:00Z", false, true},
      {"missing", license(ACTIVATION_CHECK_UNREADABLE), "2027-01-02T00:00:00Z", false, true},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(renewalNeeded(row.installed, *parseUtcTime(row.now), row.force), row.asks) << row.title;
  }
}

TEST(Renewal, VerdictsAreNamedAndExplained) {
  EXPECT_EQ(verdictWords(ACTIVATION_CHECK_OTHER_MACHINE), "other-machine (it is bound to another machine)");
  EXPECT_EQ(verdictWords(ACTIVATION_CHECK_UNKNOWN_KEY),
            "unknown-key (it is signed by a key this machine's check does not trust)");
  EXPECT_EQ(verdictWords(ACTIVATION_CHECK_VALID), "valid");
}

}  // namespace
