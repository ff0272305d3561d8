// SPDX-License-Identifier: Apache-2.0
#include "license/license_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/param_name.h"

namespace {

// Starts with "Ed", the only algorithm splitLicenseBody accepts; byte i is i * 37 mod 256, so byte
// 2 is 74 and byte 3 is 111.
std::string bodyOfSize(std::size_t size) {
  std::string body = "Ed";
  for (std::size_t i = 2; i < size; ++i) body += static_cast<char>(i * 37 % 256);
  return body;
}

// The armour is read back to the same body for every length mod 3, in lines of 64 characters.
TEST(LicenseArmour, ReadsBackWhatItWrites) {
  // 75, 76 and 77 cover every length mod 3; 8266 is 74 + 8192, the largest body splitLicenseBody
  // accepts.
  for (std::size_t size : {75, 76, 77, 120, 1000, 8266}) {
    const std::string body = bodyOfSize(size);
    const std::string text = armourLicense(body);
    std::vector<std::string> lines;
    // Splits at each newline; text after the last newline would be dropped, which the check on
    // text.back() rules out.
    for (std::size_t start = 0, end = 0; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), kLicenseBeginLine);
    EXPECT_EQ(lines.back(), kLicenseEndLine);
    // Every base64 line but the last is exactly 64 characters long.
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u);
    EXPECT_LE(lines[lines.size() - 2].size(), 64u);
    EXPECT_EQ(text.back(), '\n');
    std::string read, problem;
    ASSERT_TRUE(unarmourLicense(text, read, problem)) << problem;
    EXPECT_EQ(read, body);
  }
}

TEST(LicenseArmour, WritesRfc4648WithPadding) {
  // Three bytes armour without padding, two with one '=', one with two.
  EXPECT_EQ(armourLicense("Ed!"),
            std::string(kLicenseBeginLine) + "\nRWQh\n" + kLicenseEndLine + "\n");
  EXPECT_EQ(armourLicense("Ed"),
            std::string(kLicenseBeginLine) + "\nRWQ=\n" + kLicenseEndLine + "\n");
  EXPECT_EQ(armourLicense("E"),
            std::string(kLicenseBeginLine) + "\nRQ==\n" + kLicenseEndLine + "\n");
}

struct ArmourCase {
  const char* title;
  std::string text;
  // An empty body means the text must be refused.
  std::string body;  // "" when refused
};

// gtest prints the case by its title instead of its bytes.
void PrintTo(const ArmourCase& c, std::ostream* os) { *os << c.title; }

class ArmourReading : public testing::TestWithParam<ArmourCase> {};

TEST_P(ArmourReading, AcceptsTheLenientFormsAndRefusesTheRest) {
  const ArmourCase& c = GetParam();
  std::string body, problem;
  const bool read = unarmourLicense(c.text, body, problem);
  EXPECT_EQ(read, !c.body.empty()) << problem;
  // A refusal must name its problem: an empty problem turns into text that cannot equal the
  // expected empty body.
  EXPECT_EQ(read ? body : problem.empty() ? "no problem named" : "", c.body);
}

const std::string kBegin = std::string(kLicenseBeginLine) + "\n";
const std::string kEnd = std::string(kLicenseEndLine) + "\n";

INSTANTIATE_TEST_SUITE_P(
    Table, ArmourReading,
    testing::Values(
        ArmourCase{"plain", kBegin + "RWQh\n" + kEnd, "Ed!"},
        ArmourCase{"CRLF",
                   std::string(kLicenseBeginLine) + "\r\nRWQh\r\n" + kLicenseEndLine + "\r\n",
                   "Ed!"},
        ArmourCase{"text around and blank lines",
                   "Dear customer,\n> quoted\n\n" + kBegin + "\n  RW Qh \t\n\n" + kEnd + "regards",
                   "Ed!"},
        ArmourCase{"no final newline", kBegin + "RWQh\n" + kLicenseEndLine, "Ed!"},
        ArmourCase{"no armour", "RWQh\n", ""}, ArmourCase{"no END line", kBegin + "RWQh\n", ""},
        ArmourCase{"two blocks", kBegin + "RWQh\n" + kEnd + kBegin + "RWQh\n" + kEnd, ""},
        ArmourCase{"BEGIN inside the block", kBegin + kBegin + "RWQh\n" + kEnd, ""},
        ArmourCase{"indented BEGIN line", " " + kBegin + "RWQh\n" + kEnd, ""},
        ArmourCase{"empty block", kBegin + kEnd, ""},
        ArmourCase{"not base64", kBegin + "RW*h\n" + kEnd, ""},
        ArmourCase{"URL-safe alphabet", kBegin + "RWQ_\n" + kEnd, ""},
        ArmourCase{"missing padding", kBegin + "RWQ\n" + kEnd, ""},
        ArmourCase{"three padding characters", kBegin + "RQ===\n" + kEnd, ""},
        ArmourCase{"padding inside", kBegin + "RQ==RWQh\n" + kEnd, ""},
        ArmourCase{"bits beyond the last byte", kBegin + "RWR=\n" + kEnd, ""}),
    TitleAsName());

TEST(LicenseBodyLayout, SplitsAndJoinsTheParts) {
  const std::string bytes = bodyOfSize(80);
  LicenseBody body;
  std::string problem;
  ASSERT_TRUE(splitLicenseBody(bytes, body, problem)) << problem;
  EXPECT_EQ(body.algorithm, "Ed");
  // The layout is a 2-byte algorithm, an 8-byte key id, a 64-byte signature and then the payload,
  // so 74 bytes precede the payload.
  EXPECT_EQ(body.keyId, bytes.substr(2, 8));
  EXPECT_EQ(body.signature, bytes.substr(10, 64));
  EXPECT_EQ(body.payload, bytes.substr(74));
  EXPECT_EQ(joinLicenseBody(body), bytes);
  EXPECT_EQ(licenseMessage(body.algorithm, body.keyId, body.payload),
            std::string("activation-license\0", 19) + bytes.substr(0, 10) + bytes.substr(74));
}

TEST(LicenseBodyLayout, RefusesBadLengthsAndAlgorithms) {
  LicenseBody body;
  std::string problem;
  // Exactly 74 bytes leave an empty payload, which is refused, and the problem names the length.
  EXPECT_FALSE(splitLicenseBody(bodyOfSize(74), body, problem));  // no payload
  EXPECT_NE(problem.find("74 bytes"), std::string::npos) << problem;
  EXPECT_FALSE(splitLicenseBody(bodyOfSize(74 + 8193), body, problem));
  EXPECT_NE(problem.find("more than 8192"), std::string::npos) << problem;
  EXPECT_TRUE(splitLicenseBody(bodyOfSize(74 + 8192), body, problem)) << problem;
  // Algorithm names are matched exactly and case-sensitively; "E\0" is read as two bytes,
  // including the NUL.
  for (const char* algorithm : {"ED", "ed", "Rs", "E\0"}) {
    EXPECT_FALSE(
        splitLicenseBody(std::string(algorithm, 2) + bodyOfSize(80).substr(2), body, problem));
    EXPECT_NE(problem.find("algorithm"), std::string::npos) << problem;
  }
}

}  // namespace
