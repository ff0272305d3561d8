// SPDX-License-Identifier: Apache-2.0
// What reaches users: the manual page as installed, and the packages CPack makes of the build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/param_name.h"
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

// The packages' version: the project's, marked ~dev in a build with the development keys.
#define PV PACKAGE_VERSION_TEXT

// True unless this build has development keys and was not allowed to pack them.
bool developmentKeysPackable() {
#if defined(DEVELOPMENT_KEYS_IN_USE) && !defined(DEVELOPMENT_KEYS_ALLOWED)
  return false;
#else
  return true;
#endif
}

// Runs cpack on this build for `generators` ("TGZ;DEB", "DEB"), writing to `dir`.
ProcessRun pack(const std::string& dir, const std::string& generators) {
  return runProcess({"cpack", "--config", std::string(BUILD_DIR) + "/CPackConfig.cmake", "-G",
                     generators, "-B", dir},
                    Stderr::kMerge);
}

// What one side's packages must hold, and what they never may.
struct PackageContents {
  std::string name;
  std::vector<std::string> files;
  std::vector<std::string> forbidden;  // paths that must be in neither of its packages
  std::string summary;    // the start of the Description field
  std::string section = "utils";
  bool program = true;  // files[0] is a program, else a static archive
  std::vector<std::string> embeds = {};      // the copyright file's components ("mbedtls", ...)
  std::vector<std::string> builtUsing = {};  // the source packages in Built-Using ("name (= ")
};

// The systemd unit at `path` in the package `name`, as the Debian package (extracted to root/ of
// `dir`) and the tarball packed in `dir` hold it.
std::vector<std::string> packagedUnit(const TempDir& dir, const std::string& name, const std::string& path) {
  const std::string tarball = dir.at(name + "-" PV "-Linux-" DEB_ARCH ".tar.gz");
  return {readFile(dir.at("root/" + path)), runProcess({"tar", "-xzOf", tarball, path}).out};
}

// cpack makes one tarball and one Debian package for each side. The customers' package holds
// the request tool and the check; the key holder's the opening and granting tools; the desk's the
// ledger's tool and its unit; the SDK's the check's library and the files to build with it.
TEST(Packages, EachSideHasATarballAndADebianPackageOfItsOwn) {
  for (const char* program : {"cpack", "dpkg-deb", "tar", "file", "gzip"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  if (!developmentKeysPackable()) GTEST_SKIP() << "development keys, packing refused (tested)";
  TempDir dir;
  ProcessRun packed = pack(dir.path(), "TGZ;DEB");
  ASSERT_EQ(packed.status, 0) << packed.out;
  std::vector<PackageContents> sides = {
      {"activation-request",
       {"usr/bin/activation-request", "usr/share/man/man1/activation-request.1.gz"},
       {"usr/bin/activation-open", "usr/bin/activation-desk"},
       "writes the sealed activation-request file"}};
#ifdef CHECK_BUILT
  sides[0].files.insert(sides[0].files.end(),
                        {"usr/bin/activation-check", "usr/share/man/man1/activation-check.1.gz",
                         "usr/bin/activation-client", "usr/share/man/man1/activation-client.1.gz",
                         "usr/lib/systemd/system/activation-client.service",
                         "usr/lib/systemd/system/activation-client.timer"});
  sides[0].embeds.push_back("libsodium");
  sides[0].builtUsing.push_back("libsodium (= ");
  sides.push_back({"libactivation-check-dev",
                   {"usr/" LIBDIR "/libactivation-check.a", "usr/include/activation/check.h",
                    "usr/" LIBDIR "/pkgconfig/activation-check.pc",
                    "usr/" LIBDIR "/cmake/activation-check/activation-check-config.cmake",
                    "usr/" LIBDIR "/cmake/activation-check/activation-check-config-version.cmake",
                    "usr/share/man/man3/activation_check.3.gz"},
                   {"bin/"},
                   "activation check for SDK developers",
                   "libdevel",
                   false,
                   {"libsodium"},
                   {"libsodium (= "}});
#endif
#ifdef TOOL_IS_STATIC
  // The static tools hold mbedtls, the C library, libstdc++ and libgcc. A cross compiler's C
  // library and GCC runtime come from Debian's cross-toolchain-base and gcc-N-cross.
  const bool cross = !std::string(TOOLCHAIN_FILE).empty();
  for (const char* component : {"mbedtls", "glibc", "gcc"}) sides[0].embeds.push_back(component);
  for (const char* source :
       {"mbedtls (= ", cross ? "cross-toolchain-base (= " : "glibc (= ", "gcc-"}) {
    sides[0].builtUsing.push_back(source);
  }
#endif
#ifdef OPEN_TOOL_BUILT
  sides.push_back({"activation-open",
                   {"usr/bin/activation-open", "usr/share/man/man1/activation-open.1.gz",
                    "usr/bin/activation-grant", "usr/share/man/man1/activation-grant.1.gz",
                    "usr/share/man/man5/activation-license.5.gz"},
                   {"usr/bin/activation-request", "activation-desk"},
                   "opens, verifies and reports activation request files"});
#ifdef DESK_BUILT
  sides.push_back({"activation-desk",
                   {"usr/bin/activation-desk", "usr/share/man/man1/activation-desk.1.gz",
                    "usr/lib/systemd/system/activation-desk.service",
                    "usr/share/lintian/overrides/activation-desk",
                    "usr/share/doc/activation-desk/examples/customer-page.conf"},
                   {"usr/bin/activation-open", "usr/bin/activation-grant", "man5/"},
                   "keeps the vendor's ledger of activation licenses"});
#endif
#endif
  for (const PackageContents& side : sides) {
    const std::string deb = dir.at(side.name + "_" PV "_" DEB_ARCH ".deb");
    const std::string tarball =
        dir.at(side.name + "-" PV "-Linux-" DEB_ARCH ".tar.gz");
    const std::string tarList = runProcess({"tar", "-tzf", tarball}).out;
    const std::string debList = runProcess({"dpkg-deb", "--contents", deb}).out;
    for (const std::string& path : side.files) {
      EXPECT_NE(tarList.find(path + "\n"), std::string::npos) << tarList;
      EXPECT_NE(debList.find("./" + path + "\n"), std::string::npos) << debList;
    }
    for (const std::string& path : side.forbidden) {
      EXPECT_EQ(tarList.find(path), std::string::npos) << path << "\n" << tarList;
      EXPECT_EQ(debList.find(path), std::string::npos) << path << "\n" << debList;
    }

    EXPECT_EQ(debField(deb, "Package"), side.name);
    EXPECT_EQ(debField(deb, "Version"), PV);
    EXPECT_EQ(debField(deb, "Architecture"), DEB_ARCH);
    EXPECT_EQ(debField(deb, "Section"), side.section);
    EXPECT_EQ(debField(deb, "Maintainer"), DEB_MAINTAINER);
    EXPECT_EQ(debField(deb, "Description").rfind(side.summary, 0), 0u)
        << debField(deb, "Description");
    // Its copyright file names the project's licence and, for what is linked in, each
    // component's; its changelog is the project's, at the package's version.
    const std::string docs = "usr/share/doc/" + side.name + "/";
    for (const std::string& path : {docs + "copyright", docs + "changelog.gz"}) {
      EXPECT_NE(tarList.find(path + "\n"), std::string::npos) << tarList;
      EXPECT_NE(debList.find("./" + path + "\n"), std::string::npos) << debList;
    }
    const std::string copyright =
        runProcess({"sh", "-c", "dpkg-deb --fsys-tarfile \"$1\" | tar -xOf - \"./$2\"", "sh",
                    deb, docs + "copyright"})
            .out;
    EXPECT_EQ(copyright.rfind(
                  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n",
                  0),
              0u)
        << copyright;
    EXPECT_NE(copyright.find("\nFiles: *\nCopyright: 2026 activation-request developers\n"
                             "License: Apache-2.0\n"),
              std::string::npos)
        << copyright;
    for (const std::string& component : side.embeds) {
      EXPECT_NE(copyright.find("\nFiles: " + component + "/*\n"), std::string::npos)
          << component << "\n"
          << copyright;
    }
    const std::string changelog =
        runProcess({"sh", "-c", "dpkg-deb --fsys-tarfile \"$1\" | tar -xOf - \"./$2\" | gzip -dc",
                    "sh", deb, docs + "changelog.gz"})
            .out;
    EXPECT_EQ(changelog.rfind("activation-request (" PV ") ", 0), 0u) << changelog;
    // Its entries (past the heading, which names the source) name each package.
    EXPECT_NE(changelog.find(side.name, changelog.find('\n')), std::string::npos)
        << side.name << "\n" << changelog;
    // Built-Using names the source package of each component linked in, at its version.
    const std::string builtUsing = debField(deb, "Built-Using");
    for (const std::string& source : side.builtUsing) {
      EXPECT_NE(builtUsing.find(source), std::string::npos) << builtUsing;
    }
    if (side.builtUsing.empty()) {
      EXPECT_EQ(builtUsing, "");
    }
    expectNormalisedMembers("gzip -dc '" + tarball + "'", packageDate());
    expectNormalisedMembers("dpkg-deb --fsys-tarfile '" + deb + "'", packageDate());

    // Stripped, and built for the package's architecture.
    ASSERT_EQ(runProcess({"dpkg-deb", "--extract", deb, dir.at("root")}).status, 0);
    // An archive's object (the one sealed object) is described instead, stripped of its debug
    // information only.
    const std::string described =
        runProcess(
            {"sh", "-c",
             side.program ? "file --brief \"$1\""
                          : "ar p \"$1\" activation-check.o | file --brief -",
             "sh", dir.at("root/" + side.files[0])})
            .out;
    EXPECT_NE(described.find(side.program ? ", stripped" : "relocatable"), std::string::npos)
        << described;
    EXPECT_EQ(described.find("debug_info"), std::string::npos) << described;
    EXPECT_NE(described.find(std::string(DEB_ARCH) == "arm64" ? "ARM aarch64" : "x86-64"),
              std::string::npos)
        << described;
  }
  // Every package gets its Depends, and cpack says nothing of one it left without.
  const std::string requestDepends =
      debField(dir.at("activation-request_" PV "_" DEB_ARCH ".deb"), "Depends");
#ifdef CHECK_BUILT
  // activation-client trusts the system's CA certificates for the desk by default.
  EXPECT_EQ(requestDepends.rfind("ca-certificates", 0), 0u) << requestDepends;
#endif
#ifdef TOOL_IS_STATIC
  EXPECT_EQ(requestDepends.find("libc6"), std::string::npos) << requestDepends;  // static files
#endif
#if defined(CHECK_BUILT) || !defined(TOOL_IS_STATIC)
  EXPECT_EQ(packed.out.find("CPACK_DEBIAN_PACKAGE_DEPENDS not set"), std::string::npos)
      << packed.out;
#endif
#ifdef CHECK_BUILT
  // The SDK's package installs beside its other architectures' (the header and documentation,
  // which they share, are the same bytes), and brings what linking its archive needs.
  const std::string sdkDeb = dir.at("libactivation-check-dev_" PV "_" DEB_ARCH ".deb");
  EXPECT_EQ(debField(sdkDeb, "Multi-Arch"), "same");
  // "libc6-dev, libstdc++-N-dev" for the compiler's GCC version N (no std::regex: GCC's
  // sanitizer build warns inside it).
  const std::string depends = debField(sdkDeb, "Depends");
  const std::string prefix = "libc6-dev, libstdc++-", suffix = "-dev";
  const bool dependsOnRuntime =
      depends.size() > prefix.size() + suffix.size() && depends.rfind(prefix, 0) == 0 &&
      depends.compare(depends.size() - suffix.size(), suffix.size(), suffix) == 0 &&
      depends.find_first_not_of("0123456789", prefix.size()) == depends.size() - suffix.size();
  EXPECT_TRUE(dependsOnRuntime) << depends;
#endif

  // The packaged tools run: with no path the request tool refuses (the machine itself, where it
  // has no valid identifier), status 0; the opening tool names its version.
  ProcessRun run = runProcess(onTarget({dir.at("root/usr/bin/activation-request")}));
  EXPECT_TRUE(run.out == kBadPath || run.out == kInvalidDevice) << run.out;
  EXPECT_EQ(run.status, 0);
#ifdef CHECK_BUILT
  const std::string checkVersion =
      runProcess(onTarget({dir.at("root/usr/bin/activation-check"), "--version"})).out;
  EXPECT_EQ(checkVersion.rfind("activation-check " PROJECT_VERSION_TEXT " trusts key", 0), 0u)
      << checkVersion;
  const std::string clientVersion =
      runProcess(onTarget({dir.at("root/usr/bin/activation-client"), "--version"})).out;
  EXPECT_EQ(clientVersion.rfind("activation-client " PROJECT_VERSION_TEXT "\n", 0), 0u) << clientVersion;
  // Its systemd service starts the packaged program.
  for (const std::string& unit :
       packagedUnit(dir, "activation-request", "usr/lib/systemd/system/activation-client.service")) {
    EXPECT_NE(unit.find("\nExecStart=/usr/bin/activation-client renew\n"), std::string::npos) << unit;
  }
#endif
#ifdef OPEN_TOOL_BUILT
  const std::string openDeb = dir.at("activation-open_" PV "_" DEB_ARCH ".deb");
  EXPECT_NE(debField(openDeb, "Depends").find("libssl3"), std::string::npos)
      << debField(openDeb, "Depends");
  EXPECT_EQ(runProcess(onTarget({dir.at("root/usr/bin/activation-open"), "--version"})).out,
            "activation-open " PROJECT_VERSION_TEXT "\n");
  EXPECT_EQ(runProcess(onTarget({dir.at("root/usr/bin/activation-grant"), "--version"})).out,
            "activation-grant " PROJECT_VERSION_TEXT "\n");
  // The key holder's tools need none of the desk's libraries.
  EXPECT_EQ(debField(openDeb, "Depends").find("libsqlite3"), std::string::npos)
      << debField(openDeb, "Depends");
#ifdef DESK_BUILT
  // The desk's package depends on the key holder's of the same version, and on the ledger's
  // libraries.
  const std::string deskDepends =
      debField(dir.at("activation-desk_" PV "_" DEB_ARCH ".deb"), "Depends");
  EXPECT_EQ(deskDepends.rfind("activation-open (= " PV "), ", 0), 0u) << deskDepends;
  EXPECT_NE(deskDepends.find("libsqlite3"), std::string::npos) << deskDepends;
  // libmicrohttpd (and libpq) are loaded only when serving (or opening a PostgreSQL ledger):
  // named all the same, and the program's start needs neither.
  EXPECT_NE(deskDepends.find("libmicrohttpd"), std::string::npos) << deskDepends;
#ifdef DESK_POSTGRESQL
  EXPECT_NE(deskDepends.find("libpq"), std::string::npos) << deskDepends;
#endif
  EXPECT_EQ(runProcess(onTarget({dir.at("root/usr/bin/activation-desk"), "--version"})).out,
            "activation-desk " PROJECT_VERSION_TEXT "\n");
  // Its systemd unit starts the packaged program, wherever the build was configured to install.
  for (const std::string& unit :
       packagedUnit(dir, "activation-desk", "usr/lib/systemd/system/activation-desk.service")) {
    EXPECT_NE(unit.find("\nExecStartPre=/usr/bin/activation-desk init\n"), std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nExecStart=/usr/bin/activation-desk serve "), std::string::npos) << unit;
  }
#endif
#endif
}

// lintian finds nothing in any Debian package, pedantic and informational tags included; the
// overrides shipped say why the static tools are static.
TEST(Packages, LintianFindsNothing) {
  for (const char* program : {"cpack", "lintian"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  if (!developmentKeysPackable()) GTEST_SKIP() << "development keys, packing refused (tested)";
#ifdef TOOL_UNDER_SANITIZER
  GTEST_SKIP() << "a sanitizer build is not fortified and never shipped: its packages are not linted";
#endif
  TempDir dir;
  ProcessRun packed = pack(dir.path(), "DEB");
  ASSERT_EQ(packed.status, 0) << packed.out;
  std::vector<std::string> debs;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".deb") debs.push_back(entry.path());
  }
  ASSERT_FALSE(debs.empty()) << packed.out;
  std::vector<std::string> command = {"lintian",     "--pedantic", "--display-info",
                                      "--fail-on",   "error,warning,info,pedantic",
                                      "--no-tag-display-limit"};
  command.insert(command.end(), debs.begin(), debs.end());
  ProcessRun lint = runProcess(command, Stderr::kCapture);
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  EXPECT_EQ(lint.out, "");
}

// Without dpkg-shlibdeps cpack would make the dynamically linked package with no Depends: it
// stops instead, naming what is missing.
TEST(Packages, RefusedWithoutDpkgShlibdeps) {
  if (!programInPath("cpack")) GTEST_SKIP() << "no `cpack` in PATH";
  if (!developmentKeysPackable()) GTEST_SKIP() << "development keys, packing refused (tested)";
#if defined(TOOL_IS_STATIC) && !defined(OPEN_TOOL_BUILT)
  GTEST_SKIP() << "no dynamically linked package in this build";
#endif
  TempDir dir;
  ProcessRun packed =
      runProcess({"env", "PATH=/nonexistent", "SOURCE_DATE_EPOCH=86400", pathOfProgram("cpack"),
                  "--config", std::string(BUILD_DIR) + "/CPackConfig.cmake", "-G", "DEB", "-B",
                  dir.path()},
                 Stderr::kMerge);
  EXPECT_NE(packed.status, 0);
  EXPECT_NE(packed.out.find("dpkg-shlibdeps not found"), std::string::npos) << packed.out;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().extension(), ".deb") << entry.path();
  }
}

// A build with the development keys is refused by cpack unless it was allowed; then its
// packages' versions are marked (tested above).
TEST(Packages, DevelopmentKeysRefusedUnlessAllowed) {
  if (!programInPath("cpack")) GTEST_SKIP() << "no `cpack` in PATH";
#if !defined(DEVELOPMENT_KEYS_IN_USE) || defined(DEVELOPMENT_KEYS_ALLOWED)
  GTEST_SKIP() << "this build may be packed";
#endif
  TempDir dir;
  ProcessRun packed = pack(dir.path(), "TGZ;DEB");
  EXPECT_NE(packed.status, 0);
  EXPECT_NE(packed.out.find("refusing to pack a build with development keys"), std::string::npos)
      << packed.out;
  EXPECT_NE(packed.out.find(PUBLIC_KEY_FILE), std::string::npos) << packed.out;
  EXPECT_FALSE(std::filesystem::exists(dir.at("activation-request_" PV "_" DEB_ARCH ".deb")));
}

// The configure step of these sources with a choice of keys: whether it warns, and how cpack
// would treat the build.
struct KeysCase {
  const char* title;
  bool ownRequestKey;
  bool ownLicenseKey;
  bool allow;
  bool warns;
  std::string version;  // the packages' version, "" when cpack refuses
};
void PrintTo(const KeysCase& value, std::ostream* os) { *os << value.title; }

class DevelopmentKeys : public testing::TestWithParam<KeysCase> {};

// The development keys are found by their content: here copies of them, elsewhere, with CRLF
// line ends and other line lengths.
std::string copiedWithCrlf(const std::string& from, TempDir& dir, const std::string& name) {
  std::string text = readFile(from);
  std::string body;
  for (char c : text) {
    if (c == '\n') {
      body += "\r\n";
    } else {
      body += c;
    }
  }
  dir.write(name, body);
  return dir.at(name);
}

TEST_P(DevelopmentKeys, ConfigureWarnsAndCpackRefusesOrMarks) {
  for (const char* program : {"cmake", "cpack", "openssl"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  const KeysCase& row = GetParam();
  TempDir dir;
  std::string requestKey, licenseKey;
  if (row.ownRequestKey) {
    ASSERT_EQ(runProcess({"sh", "-c",
                          "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 "
                          "-pkeyopt rsa_keygen_pubexp:65537 2>/dev/null | openssl pkey -pubout "
                          "-out \"$1\"",
                          "sh", dir.at("request.pem")})
                  .status,
              0);
    requestKey = dir.at("request.pem");
  } else {
    requestKey = copiedWithCrlf(SOURCE_DIR "/seal/development_public_key.pem", dir, "rsa.pem");
  }
  if (row.ownLicenseKey) {
    ASSERT_EQ(runProcess({"sh", "-c",
                          "openssl genpkey -algorithm ed25519 | openssl pkey -pubout -out \"$1\"",
                          "sh", dir.at("signing.pem")})
                  .status,
              0);
    licenseKey = dir.at("signing.pem");
  } else {
    licenseKey = copiedWithCrlf(SOURCE_DIR "/tests/license/keys/development_signing_public_key.pem",
                                dir, "ed.pem");
  }
  std::vector<std::string> configure = {
      "cmake", "-S", SOURCE_DIR, "-B", dir.at("build"), "-DBUILD_TESTING=OFF",
      "-DACTIVATION_OPEN=OFF", "-DACTIVATION_PUBLIC_KEY_FILE=" + requestKey,
      "-DACTIVATION_LICENSE_PUBLIC_KEYS=" + licenseKey,
      std::string("-DACTIVATION_ALLOW_DEVELOPMENT_KEYS=") + (row.allow ? "ON" : "OFF")};
  if (!std::string(TOOLCHAIN_FILE).empty()) {
    configure.push_back("-DCMAKE_TOOLCHAIN_FILE=" TOOLCHAIN_FILE);
  }
  ProcessRun configured = runProcess(configure, Stderr::kMerge);
  ASSERT_EQ(configured.status, 0) << configured.out;
  const bool warned = configured.out.find("DEVELOPMENT KEYS") != std::string::npos;
  EXPECT_EQ(warned, row.warns) << configured.out;
  if (row.warns) {
    // Each development key is named with its option.
    EXPECT_EQ(configured.out.find("ACTIVATION_PUBLIC_KEY_FILE: " + requestKey) != std::string::npos,
              !row.ownRequestKey)
        << configured.out;
    EXPECT_EQ(
        configured.out.find("ACTIVATION_LICENSE_PUBLIC_KEYS: " + licenseKey) != std::string::npos,
        !row.ownLicenseKey)
        << configured.out;
  }

  // cpack reads its configuration and refuses before packing anything; a build it accepts
  // would go on to install the (here unbuilt) tools, so only its version is looked at.
  const std::string config = readFile(dir.at("build/CPackConfig.cmake"));
  if (row.version.empty()) {
    ProcessRun packed =
        runProcess({"cpack", "--config", dir.at("build/CPackConfig.cmake"), "-B", dir.at("out")},
                   Stderr::kMerge);
    EXPECT_NE(packed.status, 0);
    EXPECT_NE(packed.out.find("refusing to pack a build with development keys"),
              std::string::npos)
        << packed.out;
    EXPECT_FALSE(std::filesystem::exists(dir.at("out/activation-request_" PROJECT_VERSION_TEXT
                                                "~dev_" DEB_ARCH ".deb")));
  } else {
    EXPECT_NE(config.find("set(CPACK_PACKAGE_VERSION \"" + row.version + "\")"), std::string::npos)
        << config;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DevelopmentKeys,
    testing::Values(
        KeysCase{"both development keys refused", false, false, false, true, ""},
        KeysCase{"development trust store refused", true, false, false, true, ""},
        KeysCase{"development request key refused", false, true, false, true, ""},
        KeysCase{"development keys allowed and marked", false, false, true, true,
                 PROJECT_VERSION_TEXT "~dev"},
        KeysCase{"own keys", true, true, false, false, PROJECT_VERSION_TEXT}),
    TitleAsName());

}  // namespace
