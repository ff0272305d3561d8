// SPDX-License-Identifier: Apache-2.0
// The installed activation-check against the real kernel, in network namespaces whose interfaces
// the tests choose: the vectors on the machine they are bound to, and round trips from
// activation-request through activation-grant (development keys) to activation-check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/net_namespace.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/unseal.h"

namespace {

const std::string kVectors = std::string(LICENSE_TESTS_DIR) + "/vectors/";

std::vector<std::string> bridge(const std::string& name, const std::string& address,
                                const std::string& cidr = "") {
  std::vector<std::string> commands = {"link add " + name + " type bridge",
                                       "link set " + name + " address " + address};
  if (!cidr.empty()) commands.push_back("addr add " + cidr + " dev " + name);
  return commands;
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The machine the vectors are bound to: the preferred interface 00-1A-2B-3C-4D-5E (the earlier
// of two virtual wired ones) and the first configured one 00-1A-2B-3C-4D-5F.
const std::vector<std::string> kVectorMachine =
    joined({bridge("br0", "00:1a:2b:3c:4d:5e"), bridge("br1", "00:1a:2b:3c:4d:5f", "10.0.0.1/24")});

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }
std::string secondLine(const std::string& text) { return firstLine(text.substr(text.find('\n') + 1)); }

class CheckNetns : public testing::Test {
 protected:
  void SetUp() override {
    const std::string unavailable = netnsUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    ProcessRun trusted = runProcess(onTarget({INSTALLED_CHECK, kVectors + "valid.lic"}));
    if (firstLine(trusted.out) == "unknown-key") {
      GTEST_SKIP() << "built to trust keys other than the development signing key";
    }
    for (NetNamespace* ns : {&here, &there}) {
      const std::string refused = ns->create();
      if (!refused.empty()) GTEST_SKIP() << "the kernel refused a network namespace: " << refused;
    }
  }

  ProcessRun check(const NetNamespace& ns, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {INSTALLED_CHECK};
    argv.insert(argv.end(), args.begin(), args.end());
    return ns.exec(onTarget(argv), Stderr::kCapture);
  }

  NetNamespace here, there;
  TempDir dir;
};

// Every vector gives its row's verdict through the tool on the machine the vectors are bound to.
// The table's time allows no drift; the not-yet-valid row is checked 5 minutes earlier.
TEST_F(CheckNetns, EveryVectorOnItsMachine) {
  here.configure(kVectorMachine, dir);
  std::istringstream lines(readFile(kVectors + "vectors.tsv"));
  int rows = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::string name = line.substr(0, line.find('\t'));
    const std::string expected =
        line.substr(name.size() + 1, line.find('\t', name.size() + 1) - name.size() - 1);
    const std::string at =
        expected == "not-yet-valid" ? "2027-05-31T23:55:00Z" : "2027-06-01T00:00:00Z";
    ProcessRun run = check(here, {"--at", at, kVectors + name + ".lic"});
    const std::string verdict = firstLine(run.out).substr(0, firstLine(run.out).find(':'));
    EXPECT_EQ(verdict, expected) << name << ": " << run.out;
    EXPECT_EQ(run.status, expected == "valid" ? 0 : 1) << name;
    ++rows;
  }
  EXPECT_EQ(rows, 23);
}

TEST_F(CheckNetns, ClockEdgesOnTheVectorsMachine) {
  here.configure(kVectorMachine, dir);
  const struct {
    const char* at;
    int status;
  } cases[] = {{"2026-12-13T09:54:59Z", 1},  // notBefore less 5 minutes and a second
               {"2026-12-13T09:55:00Z", 0},  // notBefore less 5 minutes
               {"2027-12-31T23:59:59Z", 0},  // expires
               {"2028-01-01T00:00:00Z", 1}};
  for (const auto& row : cases) {
    ProcessRun run = check(here, {"--at", row.at, kVectors + "valid.lic"});
    EXPECT_EQ(run.status, row.status) << row.at << ": " << run.out;
  }
  ProcessRun all = check(here, {"--at", "2027-06-01", kVectors + "valid_all_components.lic"});
  EXPECT_EQ(all.status, 0) << all.out;
  EXPECT_NE(all.out.find("\n  device   matches\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("\n  first    matches\n"), std::string::npos) << all.out;
}

// On its machine, the valid verdict's sentence names the file, the key and the license's end.
TEST_F(CheckNetns, ValidSaysUntilWhen) {
  here.configure(kVectorMachine, dir);
  const std::pair<std::string, std::string> cases[] = {
      {"valid", " is valid on this machine until 2027-12-31T23:59:59Z."},
      {"valid_never_expires", " is valid on this machine and never expires."}};
  for (const auto& [name, end] : cases) {
    ProcessRun run = check(here, {"--at", "2027-06-01", kVectors + name + ".lic"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(firstLine(run.out), "valid") << run.out;
    EXPECT_EQ(secondLine(run.out), kVectors + name + ".lic, signed by key 1314963d6938df37," + end);
  }
}

#ifdef INSTALLED_GRANT
class CheckRoundTrip : public CheckNetns {
 protected:
  void SetUp() override {
    CheckNetns::SetUp();
    if (IsSkipped()) return;
    if (!embeddedKeyIsDevelopmentKey()) GTEST_SKIP() << "built with another request key";
    requestKey_ = dir.at("request_key.pem");
    std::filesystem::copy_file(testKeyPath("development_private_key.pem"), requestKey_);
    ASSERT_EQ(chmod(requestKey_.c_str(), 0600), 0);
  }

  // activation-request in `ns`, then activation-grant with `terms`; the license's path.
  std::string granted(const NetNamespace& ns, const std::vector<std::string>& terms) {
    const std::string request = dir.at("request.dat");
    const std::string license = dir.at("license.lic");
    ProcessRun requested = ns.exec(onTarget({INSTALLED_REQUEST, request}), Stderr::kCapture);
    EXPECT_EQ(requested.status, 1) << requested.out;
    std::vector<std::string> argv = {
        INSTALLED_GRANT, "--request-key", requestKey_, "--signing-key", SIGNING_KEY,
        "--licensee",    "Example GmbH",  "--expires", "never",         "--feature",
        "pro",           "--output",      license};
    argv.insert(argv.end(), terms.begin(), terms.end());
    argv.push_back(request);
    ProcessRun grant = runProcess(onTarget(argv), Stderr::kCapture);
    EXPECT_EQ(grant.status, 0) << grant.err;
    return license;
  }

  std::string requestKey_;
};

TEST_F(CheckRoundTrip, ValidWhereRequestedOtherMachineElsewhere) {
  here.configure(bridge("br0", "02:00:00:00:00:01", "10.0.0.1/24"), dir);
  there.configure(bridge("br0", "02:00:00:00:00:02", "10.0.0.1/24"), dir);
  const std::string license = granted(here, {"--bind", "device"});

  ProcessRun valid = check(here, {license});
  EXPECT_EQ(valid.status, 0) << valid.out;
  EXPECT_EQ(firstLine(valid.out), "valid");
  EXPECT_NE(valid.out.find("\n  device   matches\n"), std::string::npos) << valid.out;

  ProcessRun moved = check(there, {"--json", license});
  EXPECT_EQ(moved.status, 1);
  EXPECT_NE(moved.out.find("\"verdict\":\"other-machine\""), std::string::npos) << moved.out;
  EXPECT_NE(moved.out.find("\"components\":{\"device\":\"differs\"}"), std::string::npos)
      << moved.out;
}

TEST_F(CheckRoundTrip, OneOfTwoComponentsIsEnough) {
  // device: the earlier of two bridges; first: the one with an IPv4 address, the same in both.
  here.configure(joined({bridge("br0", "02:00:00:00:00:01"),
                         bridge("br1", "02:00:00:00:00:03", "10.0.0.1/24")}),
                 dir);
  there.configure(joined({bridge("br0", "02:00:00:00:00:02"),
                          bridge("br1", "02:00:00:00:00:03", "10.0.0.1/24")}),
                  dir);
  const std::string license = granted(here, {"--bind", "device,first", "--match", "1"});

  ProcessRun run = check(there, {license});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(firstLine(run.out), "valid");
  EXPECT_NE(run.out.find("\n  device   differs\n  first    matches\n"), std::string::npos)
      << run.out;
}
#endif

// The installed tool under memcheck along its ways out: valid, refused, unreadable.
TEST_F(CheckNetns, ToolRunsCleanUnderMemcheck) {
#if defined(TOOL_UNDER_SANITIZER)
  GTEST_SKIP() << "the tool is built with sanitizers, which memcheck cannot run alongside";
#elif defined(TOOL_IS_STATIC)
  GTEST_SKIP() << "the tool is linked statically, and memcheck cannot follow the allocator of a "
                  "static C library; the dynamic build (-DACTIVATION_STATIC=OFF) runs this";
#endif
  if (!targetEmulator().empty()) GTEST_SKIP() << "the tool runs under an emulator";
  if (!programInPath("valgrind")) GTEST_SKIP() << "no valgrind in PATH";
  here.configure(kVectorMachine, dir);
  const struct {
    const char* license;
    int status;
  } cases[] = {{"valid_all_components.lic", 0}, {"flipped_payload_byte.lic", 1}, {"none", 1}};
  for (const auto& row : cases) {
    ProcessRun run = here.exec({"valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
                                "--errors-for-leak-kinds=definite", INSTALLED_CHECK, "--json",
                                "--at", "2027-06-01", kVectors + row.license},
                               Stderr::kCapture);
    EXPECT_EQ(run.status, row.status) << row.license << ": " << run.err;
  }
}

}  // namespace
