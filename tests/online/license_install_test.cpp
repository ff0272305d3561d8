// SPDX-License-Identifier: Apache-2.0
// Installing the license: the new file renamed into place, the old one kept whole on any failure.
#include "online/license_install.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iterator>
#include <string>

#include "support/temp_dir.h"

namespace {

mode_t modeOf(const std::string& path) {
  struct stat info;
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// How many entries `folder` holds.
std::size_t entries(const std::string& folder) {
  const std::filesystem::directory_iterator all(folder);
  return static_cast<std::size_t>(std::distance(begin(all), end(all)));
}

TEST(LicenseInstall, ReplacesTheFileWithMode0644AndLeavesNothingElse) {
  TempDir dir;
  const std::string path = dir.at("license.lic");
  const mode_t umaskWas = umask(077);
  std::string error;
  EXPECT_TRUE(installLicense(path, "first", error)) << error;
  dir.write("license.lic", "an older, longer license");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_TRUE(installLicense(path, "second", error)) << error;
  umask(umaskWas);
  EXPECT_EQ(readFile(path), "second");
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(LicenseInstall, ALinkStaysAndTheFileItLeadsToIsReplaced) {
  TempDir dir;
  dir.write("store/license.lic", "old");
  ASSERT_EQ(symlink("store/license.lic", dir.at("license.lic").c_str()), 0);
  std::string error;
  ASSERT_TRUE(installLicense(dir.at("license.lic"), "new", error)) << error;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.at("license.lic")));
  EXPECT_EQ(readFile(dir.at("store/license.lic")), "new");
  EXPECT_EQ(entries(dir.at("store")), 1u);
}

TEST(LicenseInstall, APathThatCannotTakeTheLicenseIsRefusedAndKeptAsItWas) {
  TempDir dir;
  dir.write("not-a-folder", "a file");
  dir.mkdir("a-folder.lic");
  ASSERT_EQ(symlink("nowhere/license.lic", dir.at("dangling.lic").c_str()), 0);
  const struct {
    std::string path, error;
  } cases[] = {
      {dir.at("missing/license.lic"), dir.at("missing") + ": the license's folder: No such file or directory"},
      {dir.at("not-a-folder/license.lic"), "Not a directory"},
      {dir.at("a-folder.lic"), dir.at("a-folder.lic") + ": not a regular file"},
      {dir.at("dangling.lic"), dir.at("dangling.lic") + ": following the symbolic link: No such file"},
  };
  for (const auto& row : cases) {
    std::string error;
    EXPECT_FALSE(canInstallLicense(row.path, error)) << row.path;
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
    EXPECT_FALSE(installLicense(row.path, "new", error)) << row.path;
  }
  EXPECT_EQ(readFile(dir.at("not-a-folder")), "a file");
  EXPECT_EQ(entries(dir.path()), 3u);
  std::string error;
  EXPECT_TRUE(canInstallLicense(dir.at("license.lic"), error)) << error;
}

// A folder that others may write is no place for the license: they could put a link there that
// leads the install over any file, or swap the new license before it is renamed.
TEST(LicenseInstall, AFolderOthersMayChangeIsRefused) {
  TempDir dir;
  dir.write("victim", "secret");
  dir.write("shared/license.lic", "old");
  ASSERT_EQ(symlink(dir.at("victim").c_str(), dir.at("shared/link.lic").c_str()), 0);
  ASSERT_EQ(symlink(dir.at("shared/license.lic").c_str(), dir.at("into-shared.lic").c_str()), 0);
  for (const mode_t mode : {0777, 01777, 0775}) {
    ASSERT_EQ(chmod(dir.at("shared").c_str(), mode), 0);
    for (const char* path : {"shared/license.lic", "shared/link.lic", "into-shared.lic"}) {
      std::string error;
      EXPECT_FALSE(canInstallLicense(dir.at(path), error)) << path << " " << std::oct << mode;
      EXPECT_NE(error.find("may be changed by others"), std::string::npos) << error;
      EXPECT_FALSE(installLicense(dir.at(path), "new", error)) << path;
    }
  }
  EXPECT_EQ(readFile(dir.at("victim")), "secret");
  EXPECT_EQ(readFile(dir.at("shared/license.lic")), "old");
  ASSERT_EQ(chmod(dir.at("shared").c_str(), 0755), 0);
  std::string error;
  EXPECT_TRUE(installLicense(dir.at("into-shared.lic"), "new", error)) << error;
  EXPECT_EQ(readFile(dir.at("shared/license.lic")), "new");
}

// The file-size limit stops the new file's writing: the old license is untouched and the new
// file is gone.
TEST(LicenseInstall, AFailedWriteKeepsTheOldLicense) {
  TempDir dir;
  dir.write("license.lic", "old");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit{2, 2};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string error;
    const bool installed = installLicense(dir.at("license.lic"), "a new license", error);
    _exit(!installed && error.find("cannot write the new license: File too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readFile(dir.at("license.lic")), "old");
  EXPECT_EQ(entries(dir.path()), 1u);
}

}  // namespace
