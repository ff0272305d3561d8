// SPDX-License-Identifier: Apache-2.0
#include "signing/grant_terms.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "license/utc_time.h"
#include "request/md5.h"
#include "support/requests.h"
#include "text/text_escape.h"

namespace {

// A fixed issue time keeps every expiry check independent of the clock. The dereference relies on
// this literal parsing.
const std::int64_t kNow = *parseUtcTime("2026-12-13T10:00:00Z");

TEST(GrantTimes, ExpiresTakesDatesTimesAndNever) {
  std::optional<std::int64_t> expires;
  std::string error;
  ASSERT_TRUE(parseExpires("2027-12-31", expires, error)) << error;
  EXPECT_EQ(expires, parseUtcTime("2027-12-31T23:59:59Z"));  // the end of that day
  ASSERT_TRUE(parseExpires("2027-12-31T12:00:00Z", expires, error)) << error;
  EXPECT_EQ(expires, parseUtcTime("2027-12-31T12:00:00Z"));
  ASSERT_TRUE(parseExpires("never", expires, error)) << error;
  EXPECT_FALSE(expires);
  std::int64_t notBefore = 0;
  ASSERT_TRUE(parseNotBefore("2027-01-01", notBefore, error)) << error;
  EXPECT_EQ(notBefore, parseUtcTime("2027-01-01T00:00:00Z"));  // the start of that day
  // Each of these is refused: an empty string, the wrong case, an impossible date, hour 24, other
  // layouts, a date before 1970, and a five-digit year.
  for (const char* text : {"", "Never", "2027-02-30", "2027-12-31T24:00:00Z", "31.12.2027",
                           "2027-12-31 12:00", "1969-12-31", "10000-01-01"}) {
    EXPECT_FALSE(parseExpires(text, expires, error)) << text;
    // The error must quote the text exactly as shownString renders it.
    EXPECT_NE(error.find(shownString(text)), std::string::npos) << error;
    EXPECT_FALSE(parseNotBefore(text, notBefore, error)) << text;
  }
}

// The order of names is kept as given, not sorted. Refusals cover an empty list, an unknown name,
// a trailing comma, a repeat, the wrong case and a space used as separator.
TEST(GrantTerms, BindAndMatchOptions) {
  std::vector<std::string> bind;
  std::string error;
  ASSERT_TRUE(parseBind("disk,device,first", bind, error)) << error;
  EXPECT_EQ(bind, (std::vector<std::string>{"disk", "device", "first"}));
  for (const char* text : {"", "mac", "device,", "device,device", "Device", "device first"}) {
    EXPECT_FALSE(parseBind(text, bind, error)) << text;
  }
  int match = 0;
  EXPECT_TRUE(parseMatch("2", match, error));
  EXPECT_EQ(match, 2);
  // A zero, an out-of-range count, a sign, trailing characters and a leading zero are each
  // refused, while "2" is accepted.
  for (const char* text : {"", "0", "4", "-1", "1x", "01"}) {
    EXPECT_FALSE(parseMatch(text, match, error)) << text;
  }
}

// This baseline passes checkTerms: it expires one day (86400 s) after kNow. Its features are
// deliberately unsorted so the sorting is visible.
GrantTerms validTerms() {
  GrantTerms terms;
  terms.licensee = "Example GmbH";
  terms.expires = kNow + 86400;
  terms.features = {"pro", "export", "a.b_c-1"};
  return terms;
}

// checkTerms sorts the features in place. In byte order "a.b_c-1" comes before "export", which
// comes before "pro".
TEST(GrantTerms, ValidTermsHaveTheirFeaturesInByteOrder) {
  GrantTerms terms = validTerms();
  std::string error;
  ASSERT_TRUE(checkTerms(terms, kNow, error)) << error;
  EXPECT_EQ(terms.features, (std::vector<std::string>{"a.b_c-1", "export", "pro"}));
}

TEST(GrantTerms, RefusesWhatNoLicenseMayCarry) {
  struct Row {
    const char* title;
    // The function changes exactly one thing in a copy of the valid baseline, so only that change
    // can cause the refusal.
    void (*change)(GrantTerms&);
    std::string error;
  };
  const Row rows[] = {
      {"empty licensee", [](GrantTerms& t) { t.licensee = ""; }, "--licensee"},
      {"licensee with a tab", [](GrantTerms& t) { t.licensee = "a\tb"; }, "--licensee"},
      {"licensee too long", [](GrantTerms& t) { t.licensee = std::string(201, 'x'); },
       "--licensee"},
      {"feature twice", [](GrantTerms& t) { t.features.push_back("pro"); },
       "\"pro\" is given twice"},
      {"feature with a slash", [](GrantTerms& t) { t.features.push_back("a/b"); },
       "--feature \"a/b\""},
      {"feature echoed escaped", [](GrantTerms& t) { t.features.push_back("\x1B[2K\rok"); },
       "--feature \"\\x1B[2K\\rok\" is not"},
      {"licensee with a right-to-left override",
       [](GrantTerms& t) { t.licensee = "Evil Corp \u202EHbmG elpmaxE"; },
       "--licensee \"Evil Corp \\u202EHbmG elpmaxE\" holds U+202E, which is not shown"},
      {"licensee with a soft hyphen", [](GrantTerms& t) { t.licensee = "Ex\u00ADample"; },
       "holds U+00AD"},
      {"licensee with a tag character", [](GrantTerms& t) { t.licensee = "Ex\U000E0041"; },
       "holds U+E0041"},
      {"licensee with a byte order mark", [](GrantTerms& t) { t.licensee = "\uFEFFEx"; },
       "holds U+FEFF"},
      {"licensee with a line separator", [](GrantTerms& t) { t.licensee = "Ex\u2028ample"; },
       "holds U+2028"},
      {"licensee with a paragraph separator", [](GrantTerms& t) { t.licensee = "Ex\u2029ample"; },
       "holds U+2029"},
      {"payload over the check's limit",
       [](GrantTerms& t) {
         // Each name is 61 'f's plus a three-digit number from 100 to 218, so 64 characters, the
         // longest a feature may be. Only the total of these 119 names plus the three baseline
         // features can trip the payload limit.
         for (int i = 0; i < 119; ++i)
           t.features.push_back(std::string(61, 'f') + std::to_string(100 + i));
       },
       "the license's payload would be 8"},
      {"feature too long", [](GrantTerms& t) { t.features.push_back(std::string(65, 'f')); },
       "is not 1 to 64"},
      {"match above the bound",
       [](GrantTerms& t) {
         // Two bound components make a match count of 3 impossible.
         t.bind = {"device", "disk"};
         t.match = 3;
       },
       "--match 3 is more than the 2 bound components"},
      {"expired already", [](GrantTerms& t) { t.expires = kNow - 1; }, "is already past"},
      {"expires at issue", [](GrantTerms& t) { t.expires = kNow; }, "is already past"},
      {"expires before not-before", [](GrantTerms& t) { t.notBefore = *t.expires; },
       "is not after --not-before"}};
  // Besides the refusal, the error must contain the row's text. The rows show that an expiry equal
  // to kNow counts as past, and that a not-before equal to the expiry is refused.
  for (const Row& row : rows) {
    GrantTerms terms = validTerms();
    row.change(terms);
    std::string error;
    EXPECT_FALSE(checkTerms(terms, kNow, error)) << row.title;
    EXPECT_NE(error.find(row.error), std::string::npos) << row.title << ": " << error;
  }
  // Resetting expires means the license never expires. A not-before in the future is accepted.
  GrantTerms never = validTerms();
  never.expires.reset();
  never.notBefore = kNow + 1000;  // a future start is fine
  std::string error;
  EXPECT_TRUE(checkTerms(never, kNow, error)) << error;
}

// The members hold the device object plus the outer fingerprints of its two MAC addresses,
// computed with fingerprintOf the way the request carries them.
RequestMembers membersOf(const StringMembers& device) {
  RequestMembers members;
  members.device = device;
  members.outer = {{"deviceFingerPrint", fingerprintOf(device.at("macAddress"))},
                   {"firstDeviceFinger", fingerprintOf(device.at("firstMacAddress"))}};
  return members;
}

// Each name maps to one fingerprint: device to macAddress, first to firstMacAddress, and disk to
// diskInfo. There is exactly one entry per name, whatever order the names are given in.
TEST(GrantBinding, TakesEachComponentFromTheRequest) {
  const StringMembers device = sampleDevice();
  std::map<std::string, std::string> components;
  std::string refusal;
  ASSERT_TRUE(boundComponents(membersOf(device), {"first", "disk", "device"}, components, refusal))
      << refusal;
  EXPECT_EQ(components.at("device"), fingerprintOf(device.at("macAddress")));
  EXPECT_EQ(components.at("first"), fingerprintOf(device.at("firstMacAddress")));
  EXPECT_EQ(components.at("disk"), fingerprintOf(device.at("diskInfo")));
  EXPECT_EQ(components.size(), 3u);
}

TEST(GrantBinding, RefusesAComponentTheRequestHasNot) {
  struct Row {
    std::string member, value, bound, refusal;
  };
  for (const Row& row :
       {Row{"firstMacAddress", "", "first", "firstMacAddress is empty"},
        Row{"firstMacAddress", "00-00-00-00-00-00", "first", "firstMacAddress is all zero"},
        Row{"diskInfo", "", "disk", "diskInfo is empty"},
        Row{"diskInfo", "     ", "disk", "diskInfo is blank"}}) {
    // Each row starts from a fresh sample and spoils only one member. "device" is bound alongside
    // it, so the refusal comes from the spoiled component.
    StringMembers device = sampleDevice();
    device[row.member] = row.value;
    std::map<std::string, std::string> components;
    std::string refusal;
    EXPECT_FALSE(boundComponents(membersOf(device), {"device", row.bound}, components, refusal));
    EXPECT_NE(refusal.find("cannot bind \"" + row.bound + "\": the request's " + row.refusal),
              std::string::npos)
        << refusal;
  }
}

// 100 draws must each be 32 lowercase hex characters, and all 100 must differ. The error is shown
// only when the size check fails.
TEST(GrantSerial, IsFreshHexEachTime) {
  std::set<std::string> serials;
  std::string error;
  for (int i = 0; i < 100; ++i) {
    const std::string serial = randomSerial(error);
    ASSERT_EQ(serial.size(), 32u) << error;
    EXPECT_EQ(serial.find_first_not_of("0123456789abcdef"), std::string::npos) << serial;
    serials.insert(serial);
  }
  EXPECT_EQ(serials.size(), 100u);
}

}  // namespace
