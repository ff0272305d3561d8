// What reaches users: the manual page as installed, and the packages CPack makes of the build.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

TEST(Packages, TarballAndDebianPackageInstallToolAndManPageUnderUsr) {
  for (const char* program : {"cpack", "dpkg-deb", "tar", "file"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  TempDir dir;
  ProcessRun packed =
      runProcess({"cpack", "--config", std::string(BUILD_DIR) + "/CPackConfig.cmake", "-G",
                  "TGZ;DEB", "-B", dir.path()},
                 Stderr::kMerge);
  ASSERT_EQ(packed.status, 0) << packed.out;
  const std::string deb = dir.at("activation-request_" PROJECT_VERSION_TEXT "_amd64.deb");
  const std::string tarball = dir.at("activation-request-" PROJECT_VERSION_TEXT "-Linux.tar.gz");

  const std::string tarList = runProcess({"tar", "-tzf", tarball}).out;
  const std::string debList = runProcess({"dpkg-deb", "--contents", deb}).out;
  for (const std::string path :
       {"usr/bin/activation-request", "usr/share/man/man1/activation-request.1.gz"}) {
    EXPECT_NE(tarList.find(path + "\n"), std::string::npos) << tarList;
    EXPECT_NE(debList.find("./" + path + "\n"), std::string::npos) << debList;
  }

  EXPECT_EQ(debField(deb, "Package"), "activation-request");
  EXPECT_EQ(debField(deb, "Version"), PROJECT_VERSION_TEXT);
  EXPECT_EQ(debField(deb, "Architecture"), "amd64");
  EXPECT_EQ(debField(deb, "Section"), "utils");
  EXPECT_NE(debField(deb, "Maintainer"), "");
  EXPECT_EQ(debField(deb, "Description").rfind("writes the sealed activation-request file", 0), 0u);
#ifdef TOOL_IS_STATIC
  EXPECT_EQ(debField(deb, "Depends"), "");
#endif

  // The packaged tool is stripped and runs: with no path it refuses (the machine itself, where it
  // has no valid identifier), status 0.
  ASSERT_EQ(runProcess({"dpkg-deb", "--extract", deb, dir.at("root")}).status, 0);
  const std::string tool = dir.at("root/usr/bin/activation-request");
  EXPECT_NE(runProcess({"file", "--brief", tool}).out.find(", stripped"), std::string::npos);
  ProcessRun run = runProcess({tool});
  EXPECT_TRUE(run.out == kBadPath || run.out == kInvalidDevice) << run.out;
  EXPECT_EQ(run.status, 0);
}

}  // namespace
