// What reaches users: the manual page as installed, and the packages CPack makes of the build.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/status_lines.h"
#include "support/temp_dir.h"

namespace {

const std::string kStatusLines[] = {kFileWritten, kInvalidDevice, kBadPath, kSealFailed};
const char* const kMembers[] = {
    "assistantVersion",  "platform",   "sdkType",    "deviceFingerPrint",
    "firstDeviceFinger", "deviceInfo", "macAddress", "firstMacAddress",
    "osVersion",         "cpuModel",   "cpuCores",   "memoryInfo",
    "diskInfo",          "hdModel"};

const std::string kInstalledManPage =
    std::string(STAGE_DIR) + "/share/man/man1/activation-request.1.gz";

TEST(ManPage, RendersCleanlyAndDescribesEveryMemberAndStatusLine) {
  for (const char* program : {"gzip", "preconv", "groff"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  ProcessRun source = runProcess({"gzip", "-dc", kInstalledManPage});
  ASSERT_EQ(source.status, 0);
  for (const std::string& line : kStatusLines) {
    const std::string text = line.substr(0, line.size() - 1);  // without its newline
    EXPECT_NE(source.out.find(text), std::string::npos) << text;
  }
  for (const char* member : kMembers) {
    EXPECT_NE(source.out.find(".B " + std::string(member)), std::string::npos) << member;
  }
  ProcessRun warnings = runProcess(
      {"sh", "-c", "gzip -dc \"$1\" | preconv | groff -man -Tutf8 -ww -z", "sh", kInstalledManPage},
      Stderr::kMerge);
  EXPECT_EQ(warnings.status, 0);
  EXPECT_EQ(warnings.out, "");
}

// The value of `field` in the control file of the Debian package at `deb`.
std::string debField(const std::string& deb, const std::string& field) {
  ProcessRun run = runProcess({"dpkg-deb", "--field", deb, field});
  return run.out.substr(0, run.out.find_last_not_of('\n') + 1);
}

// What one side's packages must hold, and what they never may.
struct PackageContents {
  std::string name;
  std::vector<std::string> files;
  std::string forbidden;  // a path that must be in neither of its packages
  std::string summary;    // the start of the Description field
};

// cpack makes one tarball and one Debian package for each side. The customers' package holds
// only the request tool; the key holder's holds only the opening tool.
TEST(Packages, EachSideHasATarballAndADebianPackageOfItsOwn) {
  for (const char* program : {"cpack", "dpkg-deb", "tar", "file"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  TempDir dir;
  ProcessRun packed =
      runProcess({"cpack", "--config", std::string(BUILD_DIR) + "/CPackConfig.cmake", "-G",
                  "TGZ;DEB", "-B", dir.path()},
                 Stderr::kMerge);
  ASSERT_EQ(packed.status, 0) << packed.out;
  std::vector<PackageContents> sides = {
      {"activation-request",
       {"usr/bin/activation-request", "usr/share/man/man1/activation-request.1.gz"},
       "usr/bin/activation-open",
       "writes the sealed activation-request file"}};
#ifdef OPEN_TOOL_BUILT
  sides.push_back({"activation-open",
                   {"usr/bin/activation-open", "usr/share/man/man1/activation-open.1.gz"},
                   "usr/bin/activation-request",
                   "opens, verifies and reports activation request files"});
#endif
  for (const PackageContents& side : sides) {
    const std::string deb = dir.at(side.name + "_" PROJECT_VERSION_TEXT "_amd64.deb");
    const std::string tarball = dir.at(side.name + "-" PROJECT_VERSION_TEXT "-Linux.tar.gz");
    const std::string tarList = runProcess({"tar", "-tzf", tarball}).out;
    const std::string debList = runProcess({"dpkg-deb", "--contents", deb}).out;
    for (const std::string& path : side.files) {
      EXPECT_NE(tarList.find(path + "\n"), std::string::npos) << tarList;
      EXPECT_NE(debList.find("./" + path + "\n"), std::string::npos) << debList;
    }
    EXPECT_EQ(tarList.find(side.forbidden), std::string::npos) << tarList;
    EXPECT_EQ(debList.find(side.forbidden), std::string::npos) << debList;

    EXPECT_EQ(debField(deb, "Package"), side.name);
    EXPECT_EQ(debField(deb, "Version"), PROJECT_VERSION_TEXT);
    EXPECT_EQ(debField(deb, "Architecture"), "amd64");
    EXPECT_EQ(debField(deb, "Section"), "utils");
    EXPECT_NE(debField(deb, "Maintainer"), "");
    EXPECT_EQ(debField(deb, "Description").rfind(side.summary, 0), 0u) << debField(deb, "Description");
    ASSERT_EQ(runProcess({"dpkg-deb", "--extract", deb, dir.at("root")}).status, 0);
    EXPECT_NE(runProcess({"file", "--brief", dir.at("root/" + side.files[0])}).out.find(", stripped"),
              std::string::npos);
  }
#ifdef TOOL_IS_STATIC
  EXPECT_EQ(debField(dir.at("activation-request_" PROJECT_VERSION_TEXT "_amd64.deb"), "Depends"), "");
#endif

  // The packaged tools run: with no path the request tool refuses (the machine itself, where it
  // has no valid identifier), status 0; the opening tool names its version.
  ProcessRun run = runProcess({dir.at("root/usr/bin/activation-request")});
  EXPECT_TRUE(run.out == kBadPath || run.out == kInvalidDevice) << run.out;
  EXPECT_EQ(run.status, 0);
#ifdef OPEN_TOOL_BUILT
  const std::string openDeb = dir.at("activation-open_" PROJECT_VERSION_TEXT "_amd64.deb");
  EXPECT_NE(debField(openDeb, "Depends").find("libssl3"), std::string::npos) << debField(openDeb, "Depends");
  EXPECT_EQ(runProcess({dir.at("root/usr/bin/activation-open"), "--version"}).out,
            "activation-open " PROJECT_VERSION_TEXT "\n");
#endif
}

}  // namespace
