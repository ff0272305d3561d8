// SPDX-License-Identifier: Apache-2.0
// The installed tool against the real kernel: every test builds its own network namespace of
// bridges and veth pairs, runs the tool inside it ("ip netns exec" gives the tool the namespace's
// /proc/net/dev, /sys/class/net and interface queries) and opens the file it writes.
//
// Every interface a namespace can hold is virtual, so the ranks seen here are 2 (virtual wired)
// and 3 (virtual wireless: a name beginning with "w"); physical interfaces are covered by fixture
// trees in the unit tests.
#include <gtest/gtest.h>
#include <mbedtls/md5.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/net_namespace.h"
#include "support/param_name.h"
#include "support/run_process.h"
#include "support/status_lines.h"
#include "support/temp_dir.h"
#include "support/unseal.h"

namespace {

// Why these tests cannot run here, or "" when they can.
std::string missingPrerequisite() {
  const std::string unavailable = netnsUnavailable();
  if (!unavailable.empty()) return unavailable;
  if (!embeddedKeyIsDevelopmentKey()) return "built with a key other than the development key";
  return "";
}

class Netns : public testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = missingPrerequisite();
    if (!missing.empty()) GTEST_SKIP() << missing;
    const std::string refused = ns.create();
    if (!refused.empty()) GTEST_SKIP() << "the kernel refused a network namespace: " << refused;
  }
  NetNamespace ns;
  TempDir dir;
};

// The kernel's text for the test address number `n`, and what the tool makes of it.
std::string kernelAddress(int n) {
  char text[18];
  std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", (n >> 8) & 0xFF, n & 0xFF);
  return text;
}
std::string addressText(int n) {
  char text[18];
  std::snprintf(text, sizeof text, "02-00-00-00-%02X-%02X", (n >> 8) & 0xFF, n & 0xFF);
  return text;
}

std::vector<std::string> bridge(const std::string& name, int address) {
  return {"link add " + name + " type bridge",
          "link set " + name + " address " + kernelAddress(address)};
}
std::vector<std::string> vethPair(const std::string& name, int address, const std::string& peer,
                                  int peerAddress) {
  return {"link add " + name + " address " + kernelAddress(address) + " type veth peer name " +
          peer + " address " + kernelAddress(peerAddress)};
}
std::vector<std::string> withIpv4(std::vector<std::string> commands, const std::string& name,
                                  const std::string& cidr) {
  commands.push_back("addr add " + cidr + " dev " + name);
  return commands;
}
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
const std::vector<std::string> kLoopbackUp = {"link set lo up"};

std::string md5Hex(const std::string& text) {
  unsigned char digest[16];
  EXPECT_EQ(
      mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest), 0);
  std::string hex;
  char pair[3];
  for (unsigned char byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

TEST_F(Netns, OnlyLoopbackIsRefusedAndNothingIsWritten) {
  ns.configure(kLoopbackUp, dir);
  ProcessRun run = ns.exec(onTarget({INSTALLED_TOOL, dir.at("out")}));
  EXPECT_EQ(run.out, kInvalidDevice);
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.at("out")));
}

struct Scenario {
  std::string title;
  std::vector<std::string> commands;
  std::string macAddress;       // the preferred address the document must carry
  std::string firstMacAddress;  // the first configured address ("" for none)
};
void PrintTo(const Scenario& value, std::ostream* os) { *os << value.title; }

class NetnsScenario : public Netns, public testing::WithParamInterface<Scenario> {};

TEST_P(NetnsScenario, FileCarriesTheAddressesTheKernelOffers) {
  ns.configure(GetParam().commands, dir);
  ProcessRun run = ns.exec(onTarget({INSTALLED_TOOL, dir.at("out")}));
  ASSERT_EQ(run.out, kFileWritten);
  ASSERT_EQ(run.status, 1);
  OpenedRequest request = openRequest(readFile(dir.at("out")));
  EXPECT_EQ(request.inner["macAddress"].asString(), GetParam().macAddress);
  EXPECT_EQ(request.outer["deviceFingerPrint"].asString(), md5Hex(GetParam().macAddress));
  EXPECT_EQ(request.inner["firstMacAddress"].asString(), GetParam().firstMacAddress);
  EXPECT_EQ(request.outer["firstDeviceFinger"].asString(), md5Hex(GetParam().firstMacAddress));
#ifdef INSTALLED_OPEN
  // The key holder's tool verifies it and opens it to the same document.
  const std::string key = dir.at("key.pem");
  std::filesystem::copy_file(testKeyPath("development_private_key.pem"), key);
  std::filesystem::permissions(key, std::filesystem::perms::owner_read);
  ProcessRun opened = runProcess(onTarget({INSTALLED_OPEN, "--key", key, "--raw", dir.at("out")}));
  EXPECT_EQ(opened.status, 0);
  EXPECT_EQ(opened.out, request.document);
#endif
}

// 299 virtual wireless bridges and a virtual wired one listed last, which wins; IPv4 addresses
// on forty of the wireless ones from the hundredth on.
std::vector<std::string> hundredsOfInterfaces() {
  std::vector<std::string> commands;
  for (int n = 0; n < 299; ++n) {
    const std::string name = "wl" + std::to_string(n);
    auto lines = bridge(name, n + 1);
    if (n >= 100 && n < 140) lines = withIpv4(lines, name, "10.1." + std::to_string(n) + ".1/24");
    commands.insert(commands.end(), lines.begin(), lines.end());
  }
  auto last = bridge("br299", 300);
  commands.insert(commands.end(), last.begin(), last.end());
  return commands;
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, NetnsScenario,
    testing::Values(Scenario{"wired after wireless", joined({bridge("wlan0", 1), bridge("br0", 2)}),
                             addressText(2), ""},
                    Scenario{"wired before wireless",
                             joined({bridge("br0", 2), bridge("wlan0", 1)}), addressText(2), ""},
                    Scenario{"wired end of a veth pair beats its wireless end",
                             vethPair("wlan0", 1, "veth0", 2), addressText(2), ""},
                    Scenario{"tie of wired keeps the earlier",
                             joined({bridge("br0", 1), bridge("br1", 2)}), addressText(1), ""},
                    Scenario{"tie of wireless keeps the earlier",
                             joined({bridge("wlan0", 1), bridge("wlan1", 2)}), addressText(1), ""},
                    Scenario{"first IPv4 interface after loopback",
                             joined({kLoopbackUp,
                                     bridge("br0", 1),
                                     {"link set br0 up"},
                                     withIpv4(bridge("br1", 2), "br1", "10.0.1.1/24"),
                                     withIpv4(bridge("br2", 3), "br2", "10.0.2.1/24")}),
                             addressText(1), addressText(2)},
                    Scenario{"IPv4 on one end of a veth pair",
                             joined({bridge("br0", 1), withIpv4(vethPair("veth0", 2, "veth1", 3),
                                                                "veth1", "10.0.3.1/24")}),
                             addressText(1), addressText(3)},
                    Scenario{"loopback the only configured interface",
                             joined({kLoopbackUp, bridge("br0", 1)}), addressText(1),
                             "00-00-00-00-00-00"},
                    Scenario{"no configured interface", bridge("br0", 1), addressText(1), ""},
                    Scenario{"three hundred interfaces", hundredsOfInterfaces(), addressText(300),
                             addressText(101)}),
    TitleAsName());

// The static tool in a root that holds nothing but itself and the kernel's /proc, /sys and /dev:
// no loader, no shared library, no configuration file. A tool built for another architecture
// takes its emulator along, which must then be a static program too.
TEST_F(Netns, StaticToolRunsInAnEmptyRoot) {
#ifndef TOOL_IS_STATIC
  GTEST_SKIP() << "the tool is linked dynamically (ACTIVATION_STATIC is off)";
#endif
  for (const char* program : {"unshare", "chroot", "mount"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  ns.configure(withIpv4(bridge("br0", 1), "br0", "10.0.0.1/24"), dir);
  const std::string root = dir.at("root");
  for (const char* mountPoint : {"proc", "sys", "dev"})
    dir.mkdir(std::string("root/") + mountPoint);
  std::filesystem::copy_file(INSTALLED_TOOL, root + "/activation-request");
  std::vector<std::string> inRoot = {"/activation-request", "/activation.dat"};
  if (!targetEmulator().empty()) {
    const std::filesystem::path emulator = pathOfProgram(targetEmulator().front());
    ASSERT_FALSE(emulator.empty()) << "emulator not found: " << targetEmulator().front();
    std::filesystem::copy_file(emulator, root + "/emulator");
    inRoot.insert(inRoot.begin(), targetEmulator().begin() + 1, targetEmulator().end());
    inRoot.insert(inRoot.begin(), "/emulator");
  }

  // The mounts live in a private mount namespace and vanish with it.
  const std::string script =
      "root=$1; shift; mount -t proc proc \"$root/proc\" && mount -t sysfs sysfs \"$root/sys\" && "
      "mount --rbind /dev \"$root/dev\" && exec chroot \"$root\" \"$@\"";
  std::vector<std::string> argv = {
      "unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", root};
  argv.insert(argv.end(), inRoot.begin(), inRoot.end());
  ProcessRun run = ns.exec(argv);
  ASSERT_TRUE(std::filesystem::is_empty(root + "/proc")) << "a mount outlived its namespace";
  ASSERT_EQ(run.out, kFileWritten);
  ASSERT_EQ(run.status, 1);
  OpenedRequest request = openRequest(readFile(root + "/activation.dat"));
  EXPECT_EQ(request.inner["macAddress"].asString(), addressText(1));
  EXPECT_EQ(request.inner["firstMacAddress"].asString(), addressText(1));
  EXPECT_EQ(request.outer["deviceFingerPrint"].asString(), md5Hex(addressText(1)));
}

// The installed tool under memcheck, along each of its three ways out: no invalid access, no use
// of uninitialised bytes, no definite leak.
struct MemcheckCase {
  std::string title;
  std::vector<std::string> commands;
  std::string outputName;
  std::string line;
  int status;
};
void PrintTo(const MemcheckCase& value, std::ostream* os) { *os << value.title; }

class NetnsMemcheck : public Netns, public testing::WithParamInterface<MemcheckCase> {};

TEST_P(NetnsMemcheck, ToolRunsClean) {
#if defined(TOOL_UNDER_SANITIZER)
  GTEST_SKIP() << "the tool is built with sanitizers, which memcheck cannot run alongside";
#elif defined(TOOL_IS_STATIC)
  GTEST_SKIP() << "the tool is linked statically, and memcheck cannot follow the allocator of a "
                  "static C library; the dynamic build (-DACTIVATION_STATIC=OFF) runs this";
#endif
  if (!targetEmulator().empty()) {
    GTEST_SKIP() << "the tool is built for another architecture and runs under its emulator, "
                    "which memcheck cannot run";
  }
  if (!programInPath("valgrind")) GTEST_SKIP() << "no valgrind in PATH";
  ns.configure(GetParam().commands, dir);
  constexpr int kMemcheckError = 99;
  ProcessRun run = ns.exec({"valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
                            "--errors-for-leak-kinds=definite", "--track-origins=yes",
                            INSTALLED_TOOL, dir.at(GetParam().outputName)});
  ASSERT_NE(run.status, kMemcheckError) << "memcheck reported errors (see the log above)";
  EXPECT_EQ(run.out, GetParam().line);
  EXPECT_EQ(run.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, NetnsMemcheck,
    testing::Values(MemcheckCase{"file written",
                                 joined({kLoopbackUp,
                                         withIpv4(bridge("br0", 1), "br0", "10.0.0.1/24")}),
                                 "out", kFileWritten, 1},
                    MemcheckCase{"device refused", kLoopbackUp, "out", kInvalidDevice, 0},
                    MemcheckCase{"path refused", bridge("br0", 1), "missing/out", kBadPath, 0}),
    TitleAsName());

}  // namespace
