// SPDX-License-Identifier: Apache-2.0
// The installed tool, run for real on this machine.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "identity/identity.h"
#include "request/request_document.h"
#include "support/requests.h"
#include "support/run_process.h"
#include "support/status_lines.h"
#include "support/temp_dir.h"
#include "support/unseal.h"

namespace {

// Runs the installed tool with `args`.
ProcessRun runTool(const std::vector<std::string>& args) {
  // The installed tool's path comes first, so the caller's arguments reach the tool as its own;
  // onTarget then receives the whole command line before runProcess starts it.
  std::vector<std::string> argv = {INSTALLED_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(onTarget(argv));
}

// This returns true only when CheckMacAddr accepts the preferred address. The fixture skips on
// false, while RefusesMachineWithoutIdentifier skips on true, so each machine runs one side or the
// other.
bool machineHasValidIdentifier() { return CheckMacAddr(getLinuxMacAddr().c_str()); }

class Cli : public testing::Test {
 protected:
  void SetUp() override {
    // A machine the tool refuses would fail every file-writing test below for a reason that one
    // dedicated test already covers, so they are skipped here instead.
    if (!machineHasValidIdentifier()) {
      GTEST_SKIP() << "this machine has no valid preferred hardware address ("
                   << getLinuxMacAddr() << "): see RefusesMachineWithoutIdentifier";
    }
  }
  // Each test gets a fresh temporary directory, and every output path is built under it with
  // dir.at.
  TempDir dir;
};

// This is a plain TEST because the Cli fixture's SetUp would skip it on exactly the machines it
// needs.
TEST(CliMachine, RefusesMachineWithoutIdentifier) {
  if (machineHasValidIdentifier()) {
    GTEST_SKIP() << "this machine has a valid identifier; the refusal is covered by fixture trees";
  }
  TempDir dir;
  ProcessRun run = runTool({dir.at("out")});
  EXPECT_EQ(run.out, kInvalidDevice);
  // Status 0 means refusal and 1 means a file was written, which inverts the usual shell
  // convention.
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.at("out")));
}

TEST_F(Cli, WritesBareBase64AndSucceedsWithStatusOne) {
  ProcessRun run = runTool({dir.at("out")});
  EXPECT_EQ(run.out, kFileWritten);
  EXPECT_EQ(run.status, 1);
  // A written file must be base64 with padding and nothing else: for example, 256 bytes encode to
  // 86 groups of 4, which is 344 characters. Any newline is rejected by the character check, so
  // the text must not be wrapped.
  const std::string text = readFile(dir.at("out"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.size() % 4, 0u);
  EXPECT_EQ(text.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
}

// getline strips the newline, so it is put back: the document's facts carry whole lines. The
// result is "" when no line matches or the file cannot be opened.
std::string firstLineWith(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.find(key) != std::string::npos) return line + "\n";
  }
  return "";
}

// The file opens with the development private key to this machine's request document.
TEST_F(Cli, FileOpensToThisMachinesDocument) {
  if (!embeddedKeyIsDevelopmentKey()) {
    GTEST_SKIP() << "built with a key other than the development key";
  }
  // ASSERT stops the test here, so openRequest never reads a file that was not written.
  ASSERT_EQ(runTool({dir.at("out")}).status, 1);
  OpenedRequest request = openRequest(readFile(dir.at("out")));
  const Json::Value& outer = request.outer;
  const Json::Value& inner = request.inner;
  const std::string mac = inner["macAddress"].asString();
  const std::string firstMac = inner["firstMacAddress"].asString();
  EXPECT_EQ(mac, getLinuxMacAddr());
  // The buffer is zeroed before getLinuxMac fills it, so the comparison reads a terminated string.
  char configured[kAddressTextSize] = {};
  getLinuxMac(configured);
  EXPECT_EQ(firstMac, configured);
  EXPECT_EQ(outer["deviceFingerPrint"].asString(), fingerprintOf(mac));
  EXPECT_EQ(outer["firstDeviceFinger"].asString(), fingerprintOf(firstMac));
  EXPECT_EQ(outer["platform"].asString(), "linux");
  EXPECT_EQ(outer["sdkType"].asString(), "Quorvex");
  EXPECT_EQ(outer["assistantVersion"].asString(), "1.0");
  EXPECT_EQ(inner["osVersion"].asString(), firstLineWith("/proc/version", "Linux version"));
  EXPECT_EQ(inner["memoryInfo"].asString(), firstLineWith("/proc/meminfo", "MemTotal"));
  EXPECT_EQ(inner["cpuModel"].asString(), firstLineWith("/proc/cpuinfo", "model name"));
  EXPECT_EQ(inner["cpuCores"].asString(), firstLineWith("/proc/cpuinfo", "cpu cores"));
  // Byte for byte the styled document of those values.
  EXPECT_EQ(request.document, splitJsonReqData("linux", "Quorvex", mac, fingerprintOf(mac),
                                               firstMac, fingerprintOf(firstMac)));
}

// A cross-built tool, run through the emulator, writes on this machine the very file that a build
// of the same sources for this machine's own architecture writes: the same facts, the same
// document, the same sealed bytes.
TEST_F(Cli, CrossBuildWritesTheSameFileAsTheHostBuild) {
  if (targetEmulator().empty()) GTEST_SKIP() << "not a cross build";
  if (std::string(HOST_REQUEST_TOOL).empty()) {
    GTEST_SKIP() << "no host build to compare with (configure with "
                    "-DACTIVATION_HOST_REQUEST_TOOL=PATH; scripts/test.sh arm64 does)";
  }
  // Both tools run on this machine and write beside each other, so they read the same facts; only
  // the architecture of the binary differs.
  ASSERT_EQ(runTool({dir.at("target.dat")}).status, 1);
  ASSERT_EQ(runProcess({HOST_REQUEST_TOOL, dir.at("host.dat")}).status, 1);
  EXPECT_EQ(readFile(dir.at("target.dat")), readFile(dir.at("host.dat")));
}

TEST_F(Cli, ReplacesAnExistingLongerFileAndIsRepeatable) {
  ASSERT_EQ(runTool({dir.at("first")}).status, 1);
  // The 20000 'x' bytes are longer than any request file, so a write that does not truncate would
  // leave a tail of 'x' and fail the comparison.
  dir.write("out", std::string(20000, 'x'));
  // Arguments after the first are expected to be ignored.
  ProcessRun run = runTool({dir.at("out"), "ignored", "--also-ignored"});
  EXPECT_EQ(run.out, kFileWritten);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(readFile(dir.at("out")), readFile(dir.at("first")));
}

TEST_F(Cli, UnwritablePathsFailWithStatusZero) {
  // The three cases are a missing parent directory, a path that is a directory, and an empty path.
  for (const std::string& path : {dir.at("missing/out"), dir.path(), std::string()}) {
    ProcessRun run = runTool({path});
    EXPECT_EQ(run.out, kBadPath) << path;
    EXPECT_EQ(run.status, 0) << path;
  }
  // A refused path must not make the tool create the missing parent.
  EXPECT_FALSE(std::filesystem::exists(dir.at("missing")));
  ProcessRun run = runTool({});
  EXPECT_EQ(run.out, kBadPath) << "no argument";
  EXPECT_EQ(run.status, 0) << "no argument";
}

TEST_F(Cli, FullDeviceIsNotASuccess) {
  // Opening /dev/full succeeds but every write to it fails, so this checks that a failed write is
  // reported, not just a failed open.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full here";
  ProcessRun run = runTool({"/dev/full"});
  EXPECT_EQ(run.out, kBadPath);
  EXPECT_EQ(run.status, 0);
}

// No room for the new file under the file-size limit: the earlier file is kept as it was.
TEST_F(Cli, EarlierFileKeptWhenTheNewOneHasNoRoom) {
  if (!programInPath("bash")) GTEST_SKIP() << "no `bash` in PATH";
  const std::string earlier = "PREVIOUS-ACTIVATION-FILE";
  dir.write("prev.dat", earlier);
  // trap '' XFSZ ignores the signal, so a write past the limit fails with an error instead of
  // killing the tool. ulimit -f 0 allows no bytes at all, exec hands the process to the tool, and
  // "bash" fills $0.
  std::vector<std::string> argv = {"bash", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$@\"", "bash"};
  const std::vector<std::string> tool = onTarget({INSTALLED_TOOL, dir.at("prev.dat")});
  argv.insert(argv.end(), tool.begin(), tool.end());
  ProcessRun run = runProcess(argv);
  EXPECT_EQ(run.out, kBadPath);
  EXPECT_EQ(run.status, 0);
  // To pass, the tool must not truncate the old file before the new contents are fully written.
  EXPECT_EQ(readFile(dir.at("prev.dat")), earlier);
}

// What is shipped: one statically linked position-independent file (its addresses randomised),
// under 1.5 MiB once stripped.
TEST(InstalledTool, IsStaticPieAndSmallOnceStripped) {
#ifndef TOOL_IS_STATIC
  GTEST_SKIP() << "the tool is linked dynamically (ACTIVATION_STATIC is off)";
#endif
  if (!programInPath("file")) GTEST_SKIP() << "no `file` in PATH";
  ProcessRun described = runProcess({"file", "--brief", INSTALLED_TOOL});
  EXPECT_NE(described.out.find("pie executable"), std::string::npos) << described.out;
  EXPECT_NE(described.out.find("static-pie linked"), std::string::npos) << described.out;
  TempDir dir;
  // Stripping writes a copy into the temporary directory, so the installed file is left as it is.
  ASSERT_EQ(runProcess({TARGET_STRIP, "-o", dir.at("stripped"), INSTALLED_TOOL}).status, 0);
  // 1536 KiB is 1.5 MiB, which is 1572864 bytes.
  EXPECT_LT(std::filesystem::file_size(dir.at("stripped")), 1536u * 1024u);
}

}  // namespace
