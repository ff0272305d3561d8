// SPDX-License-Identifier: Apache-2.0
#include "license/license_payload.h"

#include <gtest/gtest.h>

#include <string>

#include "support/param_name.h"

namespace {

const std::string kDevice = "3542869c3b6ec293a0013a9484664e4d";

LicensePayload samplePayload() {
  LicensePayload payload;
  payload.serial = "00112233445566778899aabbccddeeff";
  payload.licensee = "Zoë \"Nord\" \\ Ltd.";
  payload.issued = 1796119200;  // 2026-12-01T10:00:00Z
  payload.notBefore = 1796119200;
  payload.expires = 1830297599;  // 2027-12-31T23:59:59Z
  payload.features = {"export", "pro"};
  payload.components = {{"device", kDevice}, {"first", "2b144e946a6b38f0afac211ffc715242"}};
  payload.match = 1;
  return payload;
}

// Compact, members in byte order, strings escaped only where JSON needs it.
TEST(LicensePayloadText, IsCompactWithMembersInByteOrder) {
  EXPECT_EQ(renderLicensePayload(samplePayload()),
            "{\"bind\":{\"components\":{\"device\":\"" + kDevice +
                "\",\"first\":\"2b144e946a6b38f0afac211ffc715242\"},\"match\":1},"
                "\"expires\":\"2027-12-31T23:59:59Z\",\"features\":[\"export\",\"pro\"],"
                "\"format\":1,\"issued\":\"2026-12-01T10:00:00Z\","
                "\"licensee\":\"Zoë \\\"Nord\\\" \\\\ Ltd.\","
                "\"notBefore\":\"2026-12-01T10:00:00Z\","
                "\"serial\":\"00112233445566778899aabbccddeeff\"}");
  LicensePayload never = samplePayload();
  never.expires.reset();
  never.features.clear();
  const std::string text = renderLicensePayload(never);
  EXPECT_NE(text.find("\"expires\":null,\"features\":[],"), std::string::npos) << text;
}

TEST(LicensePayloadText, ReadsBackWhatItWrites) {
  for (bool expires : {true, false}) {
    LicensePayload written = samplePayload();
    if (!expires) written.expires.reset();
    const std::string text = renderLicensePayload(written);
    LicensePayload read;
    std::string problem;
    ASSERT_TRUE(parseLicensePayload(text, read, problem)) << problem << text;
    EXPECT_EQ(renderLicensePayload(read), text);
    EXPECT_EQ(read.licensee, written.licensee);
    EXPECT_EQ(read.expires, written.expires);
    EXPECT_EQ(read.components, written.components);
  }
}

struct PayloadCase {
  const char* title;
  std::string from, to;  // the sample's text with `from` replaced by `to`
  std::string problem;   // a phrase of the refusal
};

void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.title; }

class PayloadRefusals : public testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadRefusals, NameWhatIsWrong) {
  const PayloadCase& c = GetParam();
  std::string text = renderLicensePayload(samplePayload());
  const std::size_t at = text.find(c.from);
  ASSERT_NE(at, std::string::npos) << c.from;
  text.replace(at, c.from.size(), c.to);
  LicensePayload read;
  std::string problem;
  EXPECT_FALSE(parseLicensePayload(text, read, problem)) << text;
  EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PayloadRefusals,
    testing::Values(
        PayloadCase{"duplicate member", "\"format\":1", "\"format\":1,\"format\":1", "strict"},
        PayloadCase{"duplicate component", "\"first\"", "\"device\":\"" + kDevice + "\",\"first\"",
                    "strict"},
        PayloadCase{"two objects", "eeff\"}", "eeff\"}{}", "strict"},
        PayloadCase{"comment", "{\"bind\"", "{/**/\"bind\"", "strict"},
        PayloadCase{"leading zero", "\"format\":1", "\"format\":01", "strict"},
        PayloadCase{"no digit after the point", "\"format\":1", "\"format\":1.", "strict"},
        PayloadCase{"format 1e0", "\"format\":1", "\"format\":1e0", "\"format\""},
        PayloadCase{"plus sign", "\"match\":1", "\"match\":+1", "strict"},
        PayloadCase{"raw tab in a string", "Zo", "\tZo", "strict"},
        PayloadCase{"unknown member", "\"format\":1", "\"format\":1,\"note\":\"x\"", "unknown"},
        PayloadCase{"missing member", "\"format\":1,", "", "no \"format\""},
        PayloadCase{"format 2", "\"format\":1", "\"format\":2", "\"format\""},
        PayloadCase{"format 1.0", "\"format\":1", "\"format\":1.0", "\"format\""},
        PayloadCase{"format as text", "\"format\":1", "\"format\":\"1\"", "\"format\""},
        PayloadCase{"upper-case serial", "aabbccddeeff", "AABBCCDDEEFF", "\"serial\""},
        PayloadCase{"short serial", "eeff\"", "eef\"", "\"serial\""},
        PayloadCase{"empty licensee", "Zo\xC3\xAB \\\"Nord\\\" \\\\ Ltd.", "", "\"licensee\""},
        PayloadCase{"licensee with a newline", "Zo", "\\nZo", "\"licensee\""},
        PayloadCase{"licensee with a C1 control", "Zo", "\xC2\x85Zo", "\"licensee\""},
        PayloadCase{"licensee not UTF-8", "Zo", "\xFFZo", "\"licensee\""},
        PayloadCase{"licensee of 201 bytes", "Zo", std::string(183, 'x') + "Zo", "\"licensee\""},
        PayloadCase{"date without time", "\"issued\":\"2026-12-01T10:00:00Z\"",
                    "\"issued\":\"2026-12-01\"", "\"issued\""},
        PayloadCase{"impossible date", "\"notBefore\":\"2026-12-01", "\"notBefore\":\"2026-11-31",
                    "\"notBefore\""},
        PayloadCase{"expires a number", "\"expires\":\"2027-12-31T23:59:59Z\"", "\"expires\":0",
                    "\"expires\""},
        PayloadCase{"expires before notBefore", "\"expires\":\"2027-12-31T23:59:59Z\"",
                    "\"expires\":\"2026-12-01T09:59:59Z\"", "\"expires\" is before \"notBefore\""},
        PayloadCase{"features not in order", "[\"export\",\"pro\"]", "[\"pro\",\"export\"]",
                    "byte order"},
        PayloadCase{"feature twice", "[\"export\",\"pro\"]", "[\"pro\",\"pro\"]", "byte order"},
        PayloadCase{"feature with a space", "\"pro\"", "\"pro x\"", "feature name"},
        PayloadCase{"features not an array", "[\"export\",\"pro\"]", "\"pro\"", "\"features\""},
        PayloadCase{
            "no components",
            "{\"device\":\"" + kDevice + "\",\"first\":\"2b144e946a6b38f0afac211ffc715242\"}", "{}",
            "no components"},
        PayloadCase{"unknown component", "\"first\"", "\"mac\"", "unknown component"},
        PayloadCase{"component not hex", kDevice, "3542869c3b6ec293a0013a9484664e4D", "\"device\""},
        PayloadCase{"match 0", "\"match\":1", "\"match\":0", "\"match\""},
        PayloadCase{"match above the components", "\"match\":1", "\"match\":3", "\"match\""},
        PayloadCase{"bind with another member", "\"match\":1", "\"match\":1,\"any\":1", "\"bind\""},
        PayloadCase{"an array", "{\"bind\"", "[{\"bind\"", "strict"}),
    TitleAsName());

TEST(LicenseeText, AllowsUtf8WithoutControls) {
  for (const std::string& text :
       {std::string("A"), std::string(200, 'x'),
        std::string("Zo\xC3\xAB \xE4\xB8\xAD \xF0\x9F\x94\x91"), std::string("\xC2\xA0nbsp")}) {
    EXPECT_TRUE(isLicensee(text)) << text;
  }
  for (const std::string& text :
       {std::string(), std::string(201, 'x'), std::string("a\tb"), std::string("a\x7F"),
        std::string("a\xC2\x9F"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
        std::string("\xF4\x90\x80\x80"), std::string("\xE4\xB8"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(isLicensee(text)) << text;
  }
}

}  // namespace
