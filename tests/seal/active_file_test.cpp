#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "seal/active_file.h"
#include "support/temp_dir.h"

namespace {

// The file holds exactly the text: no newline, no terminator, nothing left of an earlier file.
TEST(ActiveFile, FileHoldsExactlyTheText) {
  struct Row {
    const char* title;
    std::string earlier;  // "" for no earlier file
    std::string text;
  };
  for (const Row& row : {Row{"new file", "", "QUJD+/=="},
                         Row{"longer file replaced", std::string(5000, 'z'), "short"},
                         Row{"empty text", "", ""}}) {
    TempDir dir;
    if (!row.earlier.empty()) dir.write("out", row.earlier);
    ASSERT_EQ(WriteActiveFile(row.text.c_str(), dir.at("out").c_str()), 1) << row.title;
    EXPECT_EQ(readFile(dir.at("out")), row.text) << row.title;
  }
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
