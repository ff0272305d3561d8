// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>

#include "support/param_name.h"
#include "support/temp_dir.h"
#include "sysinfo/sysinfo.h"

namespace {

// A sentinel: when text still equals it, getDeviceInfo wrote nothing.
const char kUnchanged[] = "<unchanged>";

struct Case {
  const char* title;
  std::string content;
  std::string key;
  std::string expected;
};

// gtest prints only the title on failure, not the content bytes.
void PrintTo(const Case& value, std::ostream* os) { *os << value.title; }

class LineProbe : public testing::TestWithParam<Case> {};

TEST_P(LineProbe, TakesFirstLineLongerThanAndContainingKey) {
  TempDir dir;
  dir.write("facts", GetParam().content);
  // Presetting text lets the no-match cases expect kUnchanged.
  std::string text = kUnchanged;
  getDeviceInfo(dir.at("facts"), text, GetParam().key);
  EXPECT_EQ(text, GetParam().expected) << GetParam().title;
}

// A 1500-byte run with no newline, longer than one 998-byte read, to test reading in pieces.
const std::string kLong(1500, 'a');

// Piece cases, read 998 bytes at a time: 1500 a's leave 502 a's before "MemTotal: 1 kB\n" in the
// second piece, which matches. 994 a's split the key as "MemT" and "otal", so neither piece
// matches. 990 a's plus the 8-byte key fill one piece exactly, leaving the newline for the next
// piece, so the match ends without it.
INSTANTIATE_TEST_SUITE_P(
    Table, LineProbe,
    testing::Values(
        Case{"memory line raw, with its spaces and newline",
             "MemTotal:       24683612 kB\nMemFree:        24126096 kB\n", "MemTotal",
             "MemTotal:       24683612 kB\n"},
        Case{"first processor's model line wins",
             "processor\t: 0\nmodel name\t: AMD EPYC\ncpu cores\t: 2\n\nprocessor\t: 1\n"
             "model name\t: Other CPU\n",
             "model name", "model name\t: AMD EPYC\n"},
        Case{"key anywhere in the line", "x\nsome cpu cores\t: 4\n", "cpu cores",
             "some cpu cores\t: 4\n"},
        Case{"bytes of 0x80 and above kept", "model name\t: \xe9\xbe\x99 CPU\n", "model name",
             "model name\t: \xe9\xbe\x99 CPU\n"},
        Case{"last line without newline", "a\nLinux version 6.1", "Linux version",
             "Linux version 6.1"},
        Case{"a line equal to the key does not match", "MemTotal", "MemTotal", kUnchanged},
        Case{"key and newline is longer than the key", "MemTotal\n", "MemTotal", "MemTotal\n"},
        Case{"no matching line", "MemFree: 1 kB\n", "MemTotal", kUnchanged},
        Case{"empty file", "", "MemTotal", kUnchanged},
        Case{"a long line is read in pieces of 998",
             kLong + "MemTotal: 1 kB\n", "MemTotal", std::string(502, 'a') + "MemTotal: 1 kB\n"},
        Case{"a key cut by the piece boundary is not found",
             std::string(994, 'a') + "MemTotal: 1 kB\n", "MemTotal", kUnchanged},
        Case{"a key filling a piece exactly matches",
             std::string(990, 'a') + "MemTotal" + "\n", "MemTotal",
             std::string(990, 'a') + "MemTotal"}),
    TitleAsName());

TEST(LineProbe, MissingFileLeavesTextUnchanged) {
  TempDir dir;
  std::string text = kUnchanged;
  getDeviceInfo(dir.at("missing"), text, "MemTotal");
  EXPECT_EQ(text, kUnchanged);
  // Reading a directory yields no lines, so the text stays as it was.
  getDeviceInfo(dir.path(), text, "MemTotal");  // a directory reads as nothing
  EXPECT_EQ(text, kUnchanged);
}

TEST(RootedPath, JoinsRootAndKernelPath) {
  // Both "/" and "" root at the real file system; extra trailing slashes on the root are dropped
  // before joining.
  EXPECT_EQ(rootedPath("/", "/proc/version"), "/proc/version");
  EXPECT_EQ(rootedPath("", "/proc/version"), "/proc/version");
  EXPECT_EQ(rootedPath("/tmp/tree", "/dev/sda"), "/tmp/tree/dev/sda");
  EXPECT_EQ(rootedPath("/tmp/tree//", "/dev/sda"), "/tmp/tree/dev/sda");
}

}  // namespace
