// SPDX-License-Identifier: Apache-2.0
#include "text/format_characters.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/param_name.h"
#include "support/run_process.h"

namespace {

// The table against python3's unicodedata of the Unicode version it was made from: every code
// point, in and out of the category.
TEST(FormatCharacters, TableIsUnicodeCategoryCf) {
  // Skips rather than fails when no python3 is found, so the test runs only where a reference list
  // can be produced.
  if (!programInPath("python3")) GTEST_SKIP() << "no `python3` in PATH";
  // The script prints the Unicode version on its first line, then every code point of category Cf
  // on one line as space-separated decimal numbers; stderr is captured so the assertion below can
  // show why the script failed.
  ProcessRun run = runProcess(
      {"python3", "-c",
       "import unicodedata as u\n"
       "print(u.unidata_version)\n"
       "print(' '.join(str(p) for p in range(0x110000) if u.category(chr(p)) == 'Cf'))\n"},
      Stderr::kCapture);
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::string version;
  lines >> version;
  // Another Unicode version lists a different set of format characters, so the test skips instead
  // of reporting those differences as faults in the table.
  if (version != "14.0.0") GTEST_SKIP() << "python3 has Unicode " << version << ", not 14.0.0";
  std::vector<bool> expected(0x110000, false);
  // Reads decimal numbers until extraction fails at the end of the output; `>>` skips the spaces
  // and the final newline between them.
  for (unsigned point; lines >> point;) expected[point] = true;
  std::size_t count = 0;
  // All 0x110000 code points are checked, so the test fails both for a point missing from the
  // table and for a point wrongly in it.
  for (unsigned point = 0; point < expected.size(); ++point) {
    EXPECT_EQ(isFormatCharacter(point), expected[point]) << std::hex << "U+" << point;
    count += expected[point];
  }
  EXPECT_EQ(count, 163u);  // Unicode 14.0 has 163 format characters
}

struct Case {
  const char* title;
  std::string text;
  std::size_t offset;
  unsigned point;
};

class HiddenCharacters : public testing::TestWithParam<Case> {};

TEST_P(HiddenCharacters, FirstOneFound) {
  const Case& c = GetParam();
  unsigned point = 0;
  // The result is a byte offset into the UTF-8 text, not a character index: "Evil Corp " is ten
  // bytes, giving 10, and in the row after a non-UTF-8 byte the lone 0xFF byte puts U+2066 at 1.
  EXPECT_EQ(findHiddenCharacter(c.text, point), c.offset);
  // The rows make no claim about point when nothing is found, so it is compared only for a real
  // offset.
  if (c.offset != std::string::npos) {
    EXPECT_EQ(point, c.point);
  }
}

// The last row shows that a no-break space, though it is a space separator, is not reported as
// hidden.
INSTANTIATE_TEST_SUITE_P(
    Table, HiddenCharacters,
    testing::Values(
        Case{"plain", "Zoë \"Nord\" Ltd. 株式会社", std::string::npos, 0},
        Case{"right-to-left override", "Evil Corp \u202EHbmG", 10, 0x202E},
        Case{"soft hyphen", "Ex\u00ADample", 2, 0xAD},
        Case{"zero-width space", "a\u200Bb", 1, 0x200B},
        Case{"byte order mark", "\uFEFFname", 0, 0xFEFF},
        Case{"tag character", "ok\U000E0041", 2, 0xE0041},
        Case{"line separator", "a\u2028b", 1, 0x2028},
        Case{"paragraph separator", "a\u2029b", 1, 0x2029},
        Case{"after a byte that is not UTF-8", "\xFF\u2066", 1, 0x2066},
        Case{"no-break space is shown", "a\u00A0b", std::string::npos, 0}),
    TitleAsName());

}  // namespace
