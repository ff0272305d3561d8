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

// A tarball made by `git archive` has no .git: the commit's time is written into it, and cpack
// takes its time stamp from there.
TEST(Packages, ArchiveTarballCarriesItsCommitTimeForCpack) {
  for (const char* program : {"git", "tar", "cmake"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  ProcessRun head =
      runProcess({"git", "-C", SOURCE_DIR, "log", "-1", "--format=%ct", "HEAD"}, Stderr::kCapture);
  if (head.status != 0) GTEST_SKIP() << "the sources are not a git checkout";
  TempDir dir;
  dir.mkdir("tree");
  ProcessRun archive =
      runProcess({"sh", "-c", "git -C \"$1\" archive HEAD cmake | tar -C \"$2\" -xf -", "sh",
                  SOURCE_DIR, dir.at("tree")},
                 Stderr::kMerge);
  ASSERT_EQ(archive.status, 0) << archive.out;
  EXPECT_EQ(readFile(dir.at("tree/cmake/commit_time.txt")), head.out);
  // cpack's view: its project configuration file read with no SOURCE_DATE_EPOCH and no git.
  dir.write("show.cmake", "include(\"" + dir.at("tree/cmake/cpack_epoch.cmake") +
                              "\")\nmessage(\"$ENV{SOURCE_DATE_EPOCH}\")\n");
  ProcessRun epoch =
      runProcess({"env", "-u", "SOURCE_DATE_EPOCH", "PATH=/nonexistent", pathOfProgram("cmake"),
                  "-DCPACK_ACTIVATION_SOURCE_DIR=" + dir.at("tree"), "-P", dir.at("show.cmake")},
                 Stderr::kMerge);
  EXPECT_EQ(epoch.status, 0) << epoch.out;
  EXPECT_EQ(epoch.out, head.out) << "git's time is not the one cpack takes";
}

// The time every packaged file carries, as `tar --utc --full-time` shows it: SOURCE_DATE_EPOCH
// as cpack sees it (the environment's, else the last commit's), or "" when there is none.
std::string packageDate() {
  std::string epoch;
  if (const char* environment = std::getenv("SOURCE_DATE_EPOCH")) {
    epoch = environment;
  } else {
    epoch =
        runProcess({"git", "-C", SOURCE_DIR, "log", "-1", "--format=%ct"}, Stderr::kCapture).out;
    if (!epoch.empty() && epoch.back() == '\n') epoch.pop_back();
  }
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

// The rewriting cpack runs after making the packages, on archives made the way a user other than
// root, an unsorted directory and a umask of 027 would leave them.
TEST(Packages, RewritingFixesOrderOwnerTimeAndModes) {
  for (const char* program : {"cmake", "tar", "gzip", "ar", "dd"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  TempDir dir;
  dir.write("tree/usr/bin/b-tool", "b");
  dir.write("tree/usr/bin/a-tool", "a");
  const std::string tarball = dir.at("x-1.0-Linux-amd64.tar.gz");
  ASSERT_EQ(runProcess({"sh", "-c",
                        "cd \"$1/tree\" && chmod 750 usr usr/bin && tar --create --no-recursion "
                        "--owner=4321 --group=4321 --mtime=@1000 usr usr/bin usr/bin/b-tool "
                        "usr/bin/a-tool | gzip > \"$2\"",
                        "sh", dir.path(), tarball})
                .status,
            0);
  const std::string deb = dir.at("x_1.0_amd64.deb");
  dir.write("debian-binary", "2.0\n");
  dir.write("control.tar.gz", "odd length");
  dir.write("data.tar.gz", "even");
  ASSERT_EQ(runProcess({"sh", "-c",
                        "cd \"$1\" && chmod 640 debian-binary control.tar.gz data.tar.gz && "
                        "ar rcU \"$2\" debian-binary control.tar.gz data.tar.gz",
                        "sh", dir.path(), deb})
                .status,
            0);

  ProcessRun rewritten = runProcess(
      {"env", "SOURCE_DATE_EPOCH=86400", "cmake", "-DCPACK_PACKAGE_FILES=" + tarball + ";" + deb,
       "-P", std::string(SOURCE_DIR) + "/cmake/reproducible_packages.cmake"},
      Stderr::kMerge);
  ASSERT_EQ(rewritten.status, 0) << rewritten.out;
  expectNormalisedMembers("gzip -dc '" + tarball + "'", "1970-01-02 00:00:00");
  EXPECT_EQ(runProcess({"sh", "-c", "gzip -dc \"$1\" | tar --list -f -", "sh", tarball}).out,
            "usr/\nusr/bin/\nusr/bin/a-tool\nusr/bin/b-tool\n");
  EXPECT_EQ(runProcess({"sh", "-c", "gzip -dc \"$1\" | tar --list --verbose -f - | cut -c1-10",
                        "sh", tarball})
                .out,
            "drwxr-xr-x\ndrwxr-xr-x\n-rw-r--r--\n-rw-r--r--\n");
  const std::string members = runProcess({"ar", "tv", deb}).out;
  EXPECT_EQ(runProcess({"sh", "-c", "ar tv \"$1\" | cut -c1-9", "sh", deb}).out,
            "rw-r--r--\nrw-r--r--\nrw-r--r--\n")
      << members;
  EXPECT_EQ(runProcess({"ar", "p", deb, "control.tar.gz"}).out, "odd length") << members;
  EXPECT_EQ(runProcess({"ar", "p", deb, "data.tar.gz"}).out, "even") << members;
}

// What one side's packages must hold, and what they never may.
struct PackageContents {
  std::string name;
  std::vector<std::string> files;
  std::string forbidden;  // a path that must be in neither of its packages
  std::string summary;    // the start of the Description field
  std::string section = "utils";
  bool program = true;  // files[0] is a program, else a static archive
};

// cpack makes one tarball and one Debian package for each side. The customers' package holds
// the request tool and the check; the key holder's the opening and granting tools; the SDK's the
// check's library and the files to build with it.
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
#ifdef CHECK_BUILT
  sides[0].files.insert(sides[0].files.end(),
                        {"usr/bin/activation-check", "usr/share/man/man1/activation-check.1.gz"});
  sides.push_back({"libactivation-check-dev",
                   {"usr/" LIBDIR "/libactivation-check.a", "usr/include/activation/check.h",
                    "usr/" LIBDIR "/pkgconfig/activation-check.pc",
                    "usr/" LIBDIR "/cmake/activation-check/activation-check-config.cmake",
                    "usr/" LIBDIR "/cmake/activation-check/activation-check-config-version.cmake"},
                   "bin/",
                   "the activation check for SDK developers",
                   "libdevel",
                   false});
#endif
#ifdef OPEN_TOOL_BUILT
  sides.push_back({"activation-open",
                   {"usr/bin/activation-open", "usr/share/man/man1/activation-open.1.gz",
                    "usr/bin/activation-grant", "usr/share/man/man1/activation-grant.1.gz",
                    "usr/share/man/man5/activation-license.5.gz"},
                   "usr/bin/activation-request",
                   "opens, verifies and reports activation request files"});
#ifdef DESK_BUILT
  sides.back().files.insert(sides.back().files.end(), {"usr/bin/activation-desk",
                                                       "usr/share/man/man1/activation-desk.1.gz"});
#endif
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
    EXPECT_EQ(debField(deb, "Section"), side.section);
    EXPECT_EQ(debField(deb, "Maintainer"), DEB_MAINTAINER);
    EXPECT_EQ(debField(deb, "Description").rfind(side.summary, 0), 0u)
        << debField(deb, "Description");
    expectNormalisedMembers("gzip -dc '" + tarball + "'", packageDate());
    expectNormalisedMembers("dpkg-deb --fsys-tarfile '" + deb + "'", packageDate());

    // Stripped, and built for the package's architecture.
    ASSERT_EQ(runProcess({"dpkg-deb", "--extract", deb, dir.at("root")}).status, 0);
    // An archive's objects are described instead, stripped of their debug information only.
    const std::string described =
        runProcess(
            {"sh", "-c",
             side.program ? "file --brief \"$1\"" : "ar p \"$1\" check.cpp.o | file --brief -",
             "sh", dir.at("root/" + side.files[0])})
            .out;
    EXPECT_NE(described.find(side.program ? ", stripped" : "relocatable"), std::string::npos)
        << described;
    EXPECT_EQ(described.find("debug_info"), std::string::npos) << described;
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
#ifdef CHECK_BUILT
  EXPECT_EQ(runProcess(onTarget({dir.at("root/usr/bin/activation-check"), "--version"})).out,
            "activation-check " PROJECT_VERSION_TEXT "\n");
#endif
#ifdef OPEN_TOOL_BUILT
  const std::string openDeb = dir.at("activation-open_" PROJECT_VERSION_TEXT "_" DEB_ARCH ".deb");
  EXPECT_NE(debField(openDeb, "Depends").find("libssl3"), std::string::npos)
      << debField(openDeb, "Depends");
  EXPECT_EQ(runProcess(onTarget({dir.at("root/usr/bin/activation-open"), "--version"})).out,
            "activation-open " PROJECT_VERSION_TEXT "\n");
  EXPECT_EQ(runProcess(onTarget({dir.at("root/usr/bin/activation-grant"), "--version"})).out,
            "activation-grant " PROJECT_VERSION_TEXT "\n");
#ifdef DESK_BUILT
  // The ledger's libraries are the package's dependencies.
  EXPECT_NE(debField(openDeb, "Depends").find("libsqlite3"), std::string::npos)
      << debField(openDeb, "Depends");
  EXPECT_EQ(runProcess(onTarget({dir.at("root/usr/bin/activation-desk"), "--version"})).out,
            "activation-desk " PROJECT_VERSION_TEXT "\n");
#endif
#endif
}

}  // namespace
