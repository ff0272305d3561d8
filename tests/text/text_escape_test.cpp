// SPDX-License-Identifier: Apache-2.0
#include "text/text_escape.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "support/keyholder_support.h"
#include "support/param_name.h"

namespace {

// One row holds the input bytes and the escaped bodies expected from jsonString and from
// shownString.
struct Case {
  const char* title;
  std::string text;
  std::string json;   // jsonString without its quotes
  std::string shown;  // shownString without its quotes
};

// gtest prints only the title, so a failing row's raw control bytes never reach the test log.
void PrintTo(const Case& c, std::ostream* os) { *os << c.title; }

class Escapes : public testing::TestWithParam<Case> {};

TEST_P(Escapes, JsonAndTerminalForms) {
  const Case& c = GetParam();
  // Both forms wrap their body in double quotes, so each row stores only the body.
  EXPECT_EQ(jsonString(c.text), "\"" + c.json + "\"");
  EXPECT_EQ(shownString(c.text), "\"" + c.shown + "\"");
  // The JSON form reads back, as strict JSON, to the text itself when that was well-formed.
  const Json::Value value = parseStrictJson("[" + jsonString(c.text) + "]");
  if (c.json.find("\\ufffd") == std::string::npos) {
    EXPECT_EQ(value[0].asString(), c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Escapes,
    testing::Values(
        Case{"plain", "model name\t: CPU\n", "model name\\t: CPU\\n", "model name\\t: CPU\\n"},
        Case{"quote and backslash", "a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
        Case{"other controls", "\x01\b\f\r\x1B[2J\x7F", "\\u0001\\b\\f\\r\\u001b[2J\x7F",
             "\\x01\\x08\\x0C\\r\\x1B[2J\\x7F"},
        Case{"a zero byte", std::string("a\0b", 3), "a\\u0000b", "a\\x00b"},
        Case{"two, three and four byte UTF-8", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
             "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
        Case{"a C1 control", "a\xC2\x85z", "a\xC2\x85z", "a\\u0085z"},
        Case{"characters that reorder or hide text",
             "a\xE2\x80\xAE"
             "b\xE2\x81\xA6"
             "c\xE2\x80\x8E"
             "d\xE2\x80\xA8"
             "e\xEF\xBB\xBF"
             "f\xD8\x9C"
             "g\xE2\x80\x8B"
             "h",
             "a\xE2\x80\xAE"
             "b\xE2\x81\xA6"
             "c\xE2\x80\x8E"
             "d\xE2\x80\xA8"
             "e\xEF\xBB\xBF"
             "f\xD8\x9C"
             "g\xE2\x80\x8B"
             "h",
             "a\\u202Eb\\u2066c\\u200Ed\\u2028e\\uFEFFf\\u061Cg\\u200Bh"},
        Case{"every other format character: a soft hyphen, a tag, an Arabic number sign",
             "a\xC2\xAD" "b\xF3\xA0\x81\x81" "c\xD8\x80" "d",
             "a\xC2\xAD" "b\xF3\xA0\x81\x81" "c\xD8\x80" "d",
             "a\\u00ADb\\U000E0041c\\u0600d"},
        Case{"their neighbours",
             "\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xEF\xBB\xBE",
             "\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xEF\xBB\xBE",
             "\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xEF\xBB\xBE"},
        Case{"a stray continuation byte", "a\x80z", "a\\ufffdz", "a\\x80z"},
        Case{"an overlong form", "\xC0\xAF", "\\ufffd\\ufffd", "\\xC0\\xAF"},
        Case{"a surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd", "\\xED\\xA0\\x80"},
        Case{"above U+10FFFF", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd",
             "\\xF4\\x90\\x80\\x80"},
        Case{"a truncated sequence at the end", "z\xE4\xB8", "z\\ufffd\\ufffd", "z\\xE4\\xB8"},
        Case{"Latin-1", "caf\xE9", "caf\\ufffd", "caf\\xE9"}),
    TitleAsName());

// A name made only of printable characters comes back bare; once any character needs escaping, the
// whole name is quoted in the shownString style.
TEST(ShownName, PrintableNamesStandAsTheyAre) {
  EXPECT_EQ(shownName("requests/machine 1.dat"), "requests/machine 1.dat");
  EXPECT_EQ(shownName("\xE6\xBF\x80\xE6\xB4\xBB.dat"), "\xE6\xBF\x80\xE6\xB4\xBB.dat");
  EXPECT_EQ(shownName("evil\x1B]0;x\x07.dat"), "\"evil\\x1B]0;x\\x07.dat\"");
  EXPECT_EQ(shownName("a\"b"), "\"a\\\"b\"");
}

// A name cannot pass for another name and a verdict, whether by a line break, by ": " or by
// reordering what the terminal shows.
TEST(ShownName, NamesThatCouldImitateAVerdictAreQuoted) {
  // A ": " inside a name is enough to quote it, while a colon with no space after it, as in the
  // last check, stays bare.
  EXPECT_EQ(shownName("a.dat: verified"), "\"a.dat: verified\"");
  EXPECT_EQ(shownName("a.dat\nb.dat"), "\"a.dat\\nb.dat\"");
  // The override would make the terminal show the text after it reversed, so it is escaped and the
  // name is quoted.
  EXPECT_EQ(shownName("x\xE2\x80\xAE"
                      "deifirev :tad.x"),
            "\"x\\u202Edeifirev :tad.x\"");
  EXPECT_EQ(shownName("a:b.dat"), "a:b.dat");
}

// A name the sentence around it would hide: none at all, or spaces at its ends.
TEST(ShownName, EmptyNamesAndNamesEndingInASpaceAreQuoted) {
  // An empty name becomes two quotes, so the sentence still shows where the name stands.
  EXPECT_EQ(shownName(""), "\"\"");
  EXPECT_EQ(shownName("a.dat "), "\"a.dat \"");
  EXPECT_EQ(shownName(" a.dat"), "\" a.dat\"");
  // A space that is not at either end cannot be hidden by the sentence around it, so the name
  // stays unquoted.
  EXPECT_EQ(shownName("a b.dat"), "a b.dat");
}

}  // namespace
