// What reaches users: the manual page as installed, and the packages CPack makes of the build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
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
  // The notes answer why the identifier or a fact differs from one setting to another.
  for (const char* note : {".SS Containers", ".SS Virtual machines", ".SS Virtual interfaces",
                           ".SS arm64", ".SS Disk facts"}) {
    EXPECT_NE(source.out.find(note), std::string::npos) << note;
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

// The time every packaged file carries, as `tar --utc --full-time` shows it: SOURCE_DATE_EPOCH
// as cpack sees it (the environment's, else the one configured), or "" when there is none.
std::string packageDate() {
  const char* environment = std::getenv("SOURCE_DATE_EPOCH");
  const std::string epoch = environment != nullptr ? environment : PACKAGE_EPOCH;
  if (epoch.empty()) return "";
  const std::time_t seconds = static_cast<std::time_t>(std::stoll(epoch));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

// Checks the members of the tar archive that `command` writes to its standard output: listed in
// order of name, owned by root (0/0) and dated `date`.
void expectNormalisedMembers(const std::string& command, const std::string& date) {
  ProcessRun listing = runProcess(
      {"sh", "-c", command + " | tar --list --verbose --numeric-owner --full-time --utc -f -"});
  ASSERT_EQ(listing.status, 0) << command;
  std::istringstream lines(listing.out);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, day, time, name;
    fields >> mode >> owner >> size >> day >> time >> name;
    EXPECT_EQ(owner, "0/0") << line;
    if (!date.empty()) {
      EXPECT_EQ(day + " " + time, date) << line;
    }
    names.push_back(name);
  }
  EXPECT_FALSE(names.empty()) << command;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << listing.out;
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
    const std::string deb = dir.at(side.name + "_" PROJECT_VERSION_TEXT "_" DEB_ARCH ".deb");
    const std::string tarball =
        dir.at(side.name + "-" PROJECT_VERSION_TEXT "-Linux-" DEB_ARCH ".tar.gz");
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
    EXPECT_EQ(debField(deb, "Architecture"), DEB_ARCH);
    EXPECT_EQ(debField(deb, "Section"), "utils");
    EXPECT_NE(debField(deb, "Maintainer"), "");
    EXPECT_EQ(debField(deb, "Description").rfind(side.summary, 0), 0u) << debField(deb, "Description");
    expectNormalisedMembers("gzip -dc '" + tarball + "'", packageDate());
    expectNormalisedMembers("dpkg-deb --fsys-tarfile '" + deb + "'", packageDate());

    // Stripped, and built for the package's architecture.
    ASSERT_EQ(runProcess({"dpkg-deb", "--extract", deb, dir.at("root")}).status, 0);
    const std::string described =
        runProcess({"file", "--brief", dir.at("root/" + side.files[0])}).out;
    EXPECT_NE(described.find(", stripped"), std::string::npos) << described;
    EXPECT_NE(described.find(std::string(DEB_ARCH) == "arm64" ? "ARM aarch64" : "x86-64"),
              std::string::npos)
        << described;
  }
#ifdef TOOL_IS_STATIC
  EXPECT_EQ(
      debField(dir.at("activation-request_" PROJECT_VERSION_TEXT "_" DEB_ARCH ".deb"), "Depends"),
      "");
#endif

  // The packaged tools run: with no path the request tool refuses (the machine itself, where it
  // has no valid identifier), status 0; the opening tool names its version.
  ProcessRun run = runProcess(onTarget({dir.at("root/usr/bin/activation-request")}));
  EXPECT_TRUE(run.out == kBadPath || run.out == kInvalidDevice) << run.out;
  EXPECT_EQ(run.status, 0);
#ifdef OPEN_TOOL_BUILT
  const std::string openDeb = dir.at("activation-open_" PROJECT_VERSION_TEXT "_" DEB_ARCH ".deb");
  EXPECT_NE(debField(openDeb, "Depends").find("libssl3"), std::string::npos) << debField(openDeb, "Depends");
  EXPECT_EQ(runProcess(onTarget({dir.at("root/usr/bin/activation-open"), "--version"})).out,
            "activation-open " PROJECT_VERSION_TEXT "\n");
#endif
}

}  // namespace
