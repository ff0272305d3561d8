// SPDX-License-Identifier: Apache-2.0
#include "opening/base64_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "support/param_name.h"

namespace {

struct Case {
  const char* title;
  std::string text;
  bool ok;
  std::string bytes;        // when ok
  std::uint64_t badOffset;  // when not
  std::string problem;      // a word of the problem, when not
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.title; }

class Base64ReaderCases : public testing::TestWithParam<Case> {};

// Whole text at once, and the same text fed one byte at a time: pieces never change the result.
TEST_P(Base64ReaderCases, DecodesOrNamesTheFirstBadByte) {
  const Case& c = GetParam();
  for (bool bytewise : {false, true}) {
    Base64Reader reader(1000);
    bool ok = true;
    if (bytewise) {
      for (char byte : c.text) ok = ok && reader.feed(&byte, 1);
    } else {
      ok = reader.feed(c.text.data(), c.text.size());
    }
    ok = ok && reader.finish();
    ASSERT_EQ(ok, c.ok) << (bytewise ? "bytewise" : "whole");
    if (ok) {
      EXPECT_EQ(reader.bytes(), c.bytes);
      EXPECT_EQ(reader.decodedLength(), c.bytes.size());
    } else {
      EXPECT_EQ(reader.badOffset(), c.badOffset);
      EXPECT_NE(std::string(reader.problem()).find(c.problem), std::string::npos)
          << reader.problem();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Base64ReaderCases,
    testing::Values(
        Case{"empty", "", true, "", 0, ""}, Case{"one byte", "QQ==", true, "A", 0, ""},
        Case{"two bytes", "QUI=", true, "AB", 0, ""},
        Case{"three bytes", "QUJD", true, "ABC", 0, ""},
        Case{"one byte without padding", "QQ", true, "A", 0, ""},
        Case{"one byte with half its padding", "QQ=", true, "A", 0, ""},
        Case{"two bytes without padding", "QUI", true, "AB", 0, ""},
        Case{"high bytes", "/+8A", true, std::string("\xFF\xEF\x00", 3), 0, ""},
        Case{"wrapped with CRLF, spaces and tabs", " QU\r\nJ D\tQQ\n=\r\n=\n", true, "ABCA", 0, ""},
        Case{"only white space", " \r\n\t", true, "", 0, ""},
        Case{"not in the alphabet", "QUJD!QQ==", false, "", 4, "not a base64 character"},
        Case{"URL-safe alphabet", "QU-_", false, "", 2, "not a base64 character"},
        Case{"a zero byte", std::string("QU\0D", 4), false, "", 2, "not a base64 character"},
        Case{"data after padding", "QQ==QUJD", false, "", 4, "follows the final padding"},
        Case{"padding that starts a group", "QUJD=", false, "", 4, "padding"},
        Case{"padding after one character", "Q===", false, "", 1, "padding"},
        Case{"a third padding character", "QQ===", false, "", 4, "padding"},
        Case{"a lone final character", "QUJDQ", false, "", 4, "lone final character"},
        Case{"a lone final character before white space", "QUJD Q \n", false, "", 5,
             "lone final character"}),
    TitleAsName());

// Only the first `keep` bytes are kept; all are counted.
TEST(Base64Reader, KeepsABoundedPrefixAndCountsTheRest) {
  Base64Reader reader(2);
  ASSERT_TRUE(reader.feed("QUJDREVG", 8));
  ASSERT_TRUE(reader.finish());
  EXPECT_EQ(reader.bytes(), "AB");
  EXPECT_EQ(reader.decodedLength(), 6u);
}

}  // namespace
