// SPDX-License-Identifier: Apache-2.0
#include "seal/active_file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/param_name.h"
#include "support/temp_dir.h"

namespace {

// The file holds exactly the text: no newline, no terminator, nothing left of an earlier file.
TEST(ActiveFile, FileHoldsExactlyTheText) {
  struct Row {
    const char* title;
    std::string earlier;  // "" for no earlier file
    std::string text;
  };
  for (const Row& row :
       {Row{"new file", "", "QUJD+/=="},
        Row{"longer file replaced", std::string(5000, 'z'), "short"}, Row{"empty text", "", ""}}) {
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

// Where a row's file lives.
enum class Place {
  kDisk,       // an ordinary temporary directory
  kFullTmpfs,  // a 16 KiB tmpfs filled up after the earlier file was written
};

struct RoomCase {
  const char* title;
  Place place;
  std::optional<std::string> earlier;  // the file at the path before the write, if any
  bool throughLink;                    // the path is a symbolic link to a file in another directory
  bool fileSizeLimit;                  // written with RLIMIT_FSIZE 0 and SIGXFSZ ignored
  int result;
  bool replaced;  // the text stands at the path afterwards; otherwise `earlier` (or no file)
};

void PrintTo(const RoomCase& row, std::ostream* os) { *os << row.title; }

const std::string kText(5000, 'Q');  // more than one 4 KiB page

// Gives this test process a mount namespace of its own, so that what it mounts disappears with
// it. Returns why that is not possible here, or "".
std::string privateMounts() {
  static const std::string why = [] {
    if (geteuid() != 0)
      return std::string("not running as root: mounting a small tmpfs needs root");
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("no private mount namespace: ") + std::strerror(errno);
    }
    return std::string();
  }();
  return why;
}

// Fills the filesystem holding `path` until it has no room left.
void fillUp(const std::string& path) {
  std::ofstream filler(path, std::ios::binary);
  const std::string page(4096, 'f');
  while (filler.write(page.data(), page.size())) {
  }
}

// WriteActiveFile in a child process, so that the file-size limit binds only the write.
int writeInChild(const std::string& text, const std::string& path, bool fileSizeLimit) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (fileSizeLimit) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit none{0, 0};
      setrlimit(RLIMIT_FSIZE, &none);
    }
    _exit(WriteActiveFile(text.c_str(), path.c_str()));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ActiveFileRoom : public testing::TestWithParam<RoomCase> {
 protected:
  void TearDown() override {
    if (mounted_) umount2(dir_.at("fs").c_str(), MNT_DETACH);
  }
  // The directory the file is written in, ready for the row's place.
  std::string prepare(Place place) {
    dir_.mkdir("fs");
    if (place == Place::kFullTmpfs) {
      mounted_ = mount("tmpfs", dir_.at("fs").c_str(), "tmpfs", 0, "size=16k") == 0;
      EXPECT_TRUE(mounted_) << "mount tmpfs: " << std::strerror(errno);
    }
    return dir_.at("fs");
  }
  TempDir dir_;
  bool mounted_ = false;
};

// When the whole text has no room, the file at the path is left exactly as it was; when it has,
// the same file is replaced in place.
TEST_P(ActiveFileRoom, KeepsTheEarlierFileUnlessTheTextFits) {
  const RoomCase& row = GetParam();
  if (row.place == Place::kFullTmpfs && !privateMounts().empty()) {
    GTEST_SKIP() << privateMounts();
  }
  const std::string fs = prepare(row.place);
  ASSERT_FALSE(HasFailure());
  const std::string file = row.throughLink ? dir_.at("target") : fs + "/out";
  struct stat before {};
  if (row.earlier) {
    dir_.write(file.substr(dir_.path().size() + 1), *row.earlier);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(file.c_str(), 4321, 4321), 0);
    }
    ASSERT_EQ(stat(file.c_str(), &before), 0);
  }
  if (row.throughLink) {
    ASSERT_EQ(symlink(file.c_str(), (fs + "/out").c_str()), 0);
  }
  if (row.place == Place::kFullTmpfs) fillUp(fs + "/filler");

  EXPECT_EQ(writeInChild(kText, fs + "/out", row.fileSizeLimit), row.result);

  if (row.throughLink) {
    struct stat link {};
    ASSERT_EQ(lstat((fs + "/out").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link was replaced";
  }
  if (!row.earlier && !row.replaced) {
    EXPECT_FALSE(std::filesystem::exists(file)) << "a file was left behind";
    return;
  }
  EXPECT_EQ(readFile(file), row.replaced ? kText : *row.earlier);
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  if (row.earlier) {
    EXPECT_EQ(after.st_ino, before.st_ino) << "not the same file";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
  }
}

const std::string kEarlier = "PREVIOUS-ACTIVATION-FILE";

INSTANTIATE_TEST_SUITE_P(
    Table, ActiveFileRoom,
    testing::Values(
        RoomCase{"room enough: replaced in place", Place::kDisk, kEarlier, false, false, 1, true},
        RoomCase{"symlink: target replaced, link kept", Place::kDisk, kEarlier, true, false, 1,
                 true},
        RoomCase{"file-size limit: earlier file kept", Place::kDisk, kEarlier, false, true, 0,
                 false},
        RoomCase{"file-size limit: no file left", Place::kDisk, std::nullopt, false, true, 0,
                 false},
        RoomCase{"file-size limit through a symlink: target kept", Place::kDisk, kEarlier, true,
                 true, 0, false},
        RoomCase{"full filesystem: no file left", Place::kFullTmpfs, std::nullopt, false, false, 0,
                 false},
        // One page of its own is not enough for the text's two: nothing may be overwritten.
        RoomCase{"full filesystem: earlier file kept", Place::kFullTmpfs, kEarlier, false, false, 0,
                 false},
        // The earlier file's own two pages are room enough.
        RoomCase{"full filesystem: text fits in the earlier file", Place::kFullTmpfs,
                 std::string(8192, 'z'), false, false, 1, true}),
    TitleAsName());

}  // namespace
