#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "seal/active_file.h"
#include "support/temp_dir.h"

namespace {

TEST(ActiveFile, WritesTheTextWithoutNewlineOrTerminator) {
  TempDir dir;
  ASSERT_EQ(WriteActiveFile("QUJD+/==", dir.at("out").c_str()), 1);
  EXPECT_EQ(readFile(dir.at("out")), "QUJD+/==");
}

TEST(ActiveFile, ReplacesALongerFile) {
  TempDir dir;
  dir.write("out", std::string(5000, 'z'));
  ASSERT_EQ(WriteActiveFile("short", dir.at("out").c_str()), 1);
  EXPECT_EQ(readFile(dir.at("out")), "short");
}

TEST(ActiveFile, EmptyTextGivesEmptyFile) {
  TempDir dir;
  ASSERT_EQ(WriteActiveFile("", dir.at("out").c_str()), 1);
  EXPECT_EQ(readFile(dir.at("out")), "");
}

TEST(ActiveFile, UnwritablePathsFail) {
  TempDir dir;
  const std::string missingDir = dir.at("missing/out");
  EXPECT_EQ(WriteActiveFile("abc", missingDir.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.at("missing")));
  EXPECT_EQ(WriteActiveFile("abc", dir.path().c_str()), 0);  // a directory
  EXPECT_EQ(WriteActiveFile("abc", ""), 0);
  EXPECT_EQ(WriteActiveFile("abc", nullptr), 0);
  EXPECT_EQ(WriteActiveFile(nullptr, dir.at("out").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.at("out")));
}

// The open succeeds but the data cannot be written: a full device is not a success.
TEST(ActiveFile, WriteErrorAfterOpenFails) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full here";
  EXPECT_EQ(WriteActiveFile("abc", "/dev/full"), 0);
}

}  // namespace
