// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "request/styled_json.h"

namespace {

// A text and its expected rendering, surrounding quotes included.
struct Quoting {
  std::string text;
  std::string quoted;
};

// PrintToString shows the text with escapes, so a failing row with control bytes stays legible.
void PrintTo(const Quoting& value, std::ostream* os) { *os << testing::PrintToString(value.text); }

class QuoteJson : public testing::TestWithParam<Quoting> {};

TEST_P(QuoteJson, EscapesExactlyTheRequiredBytes) {
  EXPECT_EQ(quoteJsonString(GetParam().text), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuoteJson,
    testing::Values(Quoting{"", R"("")"},
                    Quoting{"plain / text", R"("plain / text")"},
                    Quoting{"\"q\" \\", R"("\"q\" \\")"},
                    Quoting{"\b\f\n\r\t", R"("\b\f\n\r\t")"},
                    Quoting{std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001B\u001F")"},
                    Quoting{"\x20\x7f", "\"\x20\x7f\""},
                    Quoting{"\xe9\xbe\x99\x80\xff", "\"\xe9\xbe\x99\x80\xff\""}));

TEST(StyledObject, MembersSortedOneALineThreeSpaces) {
  StringMembers members = {{"zeta", "1"}, {"deviceInfo", "x"}, {"deviceFingerPrint", "y"},
                           {"Zulu", "2"}};
  // Sorting is by byte value, so "Zulu" (0x5A) comes before every lowercase name; members sit one
  // to a line, separated by " : " and commas, and an empty object renders as "{}" with no inner
  // line.
  EXPECT_EQ(renderStyledObject(members),
            "{\n"
            "   \"Zulu\" : \"2\",\n"
            "   \"deviceFingerPrint\" : \"y\",\n"
            "   \"deviceInfo\" : \"x\",\n"
            "   \"zeta\" : \"1\"\n"
            "}\n");
  EXPECT_EQ(renderStyledObject({{"only", ""}}), "{\n   \"only\" : \"\"\n}\n");
  EXPECT_EQ(renderStyledObject({}), "{}\n");
}

// A rendering reads back to the values put in, also when one holds another rendering.
TEST(StyledObject, ReadsBackToTheSameValues) {
  std::string everyByte;
  // Bytes 0x01 to 0x7F, so every escape form is taken in the round trip.
  for (int c = 1; c < 0x80; ++c) everyByte += static_cast<char>(c);
  everyByte += "\xe9\xbe\x99 \xc3\xa9";  // UTF-8 text copied as it stands
  StringMembers inner = {{"all", everyByte}, {"empty", ""}, {"line", "model name\t: X\n"}};
  StringMembers outer = {{"deviceInfo", renderStyledObject(inner)}, {"platform", "linux"}};

  Json::Value root;
  Json::Reader reader;
  // The inner rendering travels as a string value, so its quotes and newlines are escaped a second
  // time; parsing twice must still give back each original value.
  ASSERT_TRUE(reader.parse(renderStyledObject(outer), root)) << reader.getFormattedErrorMessages();
  EXPECT_EQ(root.size(), 2u);
  EXPECT_EQ(root["platform"].asString(), "linux");
  Json::Value innerRoot;
  ASSERT_TRUE(reader.parse(root["deviceInfo"].asString(), innerRoot));
  EXPECT_EQ(innerRoot.size(), 3u);
  for (const auto& [name, value] : inner) EXPECT_EQ(innerRoot[name].asString(), value) << name;
}

}  // namespace
