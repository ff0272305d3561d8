// SPDX-License-Identifier: Apache-2.0
// The trust store: the build's key check, which refuses anything but Ed25519 public keys and names
// the file, and a build trusting two keys, which accepts the second key's licenses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/param_name.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {

const std::string kKeys = std::string(LICENSE_TESTS_DIR) + "/keys/";
const std::string kVectors = std::string(LICENSE_TESTS_DIR) + "/vectors/";

// An Ed25519 SubjectPublicKeyInfo in PEM whose point is the identity, of small order:
// 302a300506032b6570032100 01 00...00.
const char kSmallOrderKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAAQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
    "-----END PUBLIC KEY-----\n";

struct KeyCase {
  const char* title;
  std::string path;  // relative to a scratch directory holding small_order.pem and two_keys.pem
  std::string problem;
};
void PrintTo(const KeyCase& value, std::ostream* os) { *os << value.title; }

class TrustedKeyCheck : public testing::TestWithParam<KeyCase> {};

TEST_P(TrustedKeyCheck, RefusesAnythingButAnEd25519PublicKey) {
  TempDir dir;
  dir.write("small_order.pem", kSmallOrderKey);
  dir.write("two_keys.pem", readFile(kKeys + "development_signing_public_key.pem") +
                                readFile(kKeys + "other_signing_public_key.pem"));
  const std::string path = GetParam().path.empty() || GetParam().path[0] == '/'
                               ? GetParam().path
                               : dir.at(GetParam().path);
  const std::string output = dir.at("trusted_keys.cpp");
  ProcessRun run = runProcess(
      onTarget({MAKE_TRUSTED_KEYS, output, kKeys + "development_signing_public_key.pem", path}),
      Stderr::kMerge);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "ACTIVATION_LICENSE_PUBLIC_KEYS: " + path +
                         " is not a PEM Ed25519 public key: " + GetParam().problem + "\n");
  EXPECT_FALSE(std::filesystem::exists(output));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TrustedKeyCheck,
    testing::Values(
        KeyCase{"missing file", "no_such_key.pem", "it cannot be read"},
        KeyCase{"private key", kKeys + "development_signing_key.pem",
                "no PEM \"PUBLIC KEY\" block of base64"},
        KeyCase{"RSA public key", std::string(SOURCE_DIR) + "/seal/development_public_key.pem",
                "the key is not an Ed25519 key"},
        KeyCase{"not a key", kVectors + "valid.lic", "no PEM \"PUBLIC KEY\" block of base64"},
        KeyCase{"small-order point", "small_order.pem",
                "the key is a small-order or non-canonical point"},
        KeyCase{"two keys in one file", "two_keys.pem",
                "it holds more than one PEM block (give each key a file of its own)"}),
    TitleAsName());

TEST(TrustedKeyCheck, WritesEachKeyWithItsId) {
  TempDir dir;
  const std::string output = dir.at("trusted_keys.cpp");
  ProcessRun run =
      runProcess(onTarget({MAKE_TRUSTED_KEYS, output, kKeys + "development_signing_public_key.pem",
                           kKeys + "other_signing_public_key.pem"}),
                 Stderr::kMerge);
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string source = readFile(output);
  EXPECT_NE(source.find("// development_signing_public_key.pem\n"), std::string::npos);
  EXPECT_NE(source.find("// other_signing_public_key.pem\n"), std::string::npos);
  // Without --development no key is marked as the development key.
  EXPECT_EQ(source.find("development key"), std::string::npos);
  EXPECT_NE(source.find(" trusts keys 1314963d6938df37, 1f468dd0e1085ef1\""), std::string::npos)
      << source;
}

std::vector<std::string> configureArgs(const std::string& build, const std::string& keys) {
  std::vector<std::string> argv = {"cmake",
                                   "-S",
                                   SOURCE_DIR,
                                   "-B",
                                   build,
                                   "-DBUILD_TESTING=OFF",
                                   "-DACTIVATION_OPEN=OFF",
                                   "-DACTIVATION_LICENSE_PUBLIC_KEYS=" + keys};
  if (!std::string(TOOLCHAIN_FILE).empty()) {
    argv.push_back("-DCMAKE_TOOLCHAIN_FILE=" TOOLCHAIN_FILE);
  }
  return argv;
}

// A key that is not an Ed25519 public key stops the build, which names it.
TEST(TrustedKeysInBuild, WrongKeyStopsTheBuild) {
  TempDir build;
  const std::string key = kKeys + "development_signing_key.pem";
  ProcessRun configure = runProcess(configureArgs(build.path(), key), Stderr::kMerge);
  ASSERT_EQ(configure.status, 0) << configure.out;
  ProcessRun built = runProcess({"cmake", "--build", build.path(), "--target", "activation_check"},
                                Stderr::kMerge);
  EXPECT_NE(built.status, 0);
  EXPECT_NE(built.out.find("ACTIVATION_LICENSE_PUBLIC_KEYS: " + key), std::string::npos)
      << built.out;
}

// The license signed by the other key is unknown to the default build and read by a build that
// trusts both keys (checked long before it is valid, so on any machine).
TEST(TrustedKeysInBuild, RebuiltWithTwoKeysTrustsBoth) {
  const std::vector<std::string> unknownKey = {"--at", "1970-01-01", kVectors + "unknown_key.lic"};
  std::vector<std::string> argv = {INSTALLED_CHECK};
  argv.insert(argv.end(), unknownKey.begin(), unknownKey.end());
  ProcessRun before = runProcess(onTarget(argv));
  if (before.out.rfind("unknown-key\n", 0) != 0) {
    GTEST_SKIP() << "this build trusts other keys: " << before.out;
  }

  TempDir build;
  ProcessRun configure =
      runProcess(configureArgs(build.path(), kKeys + "development_signing_public_key.pem;" + kKeys +
                                                 "other_signing_public_key.pem"),
                 Stderr::kMerge);
  ASSERT_EQ(configure.status, 0) << configure.out;
  ProcessRun built = runProcess(
      {"cmake", "--build", build.path(), "--target", "activation-check", "-j2"}, Stderr::kMerge);
  ASSERT_EQ(built.status, 0) << built.out;
  argv[0] = build.at("tools/activation-check/activation-check");
  ProcessRun after = runProcess(onTarget(argv));
  EXPECT_EQ(after.out.rfind("not-yet-valid: ", 0), 0u) << after.out;
  argv.back() = kVectors + "valid.lic";
  EXPECT_EQ(runProcess(onTarget(argv)).out.rfind("not-yet-valid: ", 0), 0u);
  // Its version names both keys, the development key marked, and warns of it.
  ProcessRun version = runProcess(onTarget({argv[0], "--version"}));
  EXPECT_NE(version.out.find(" trusts keys 1314963d6938df37 (development key), 1f468dd0e1085ef1\n"),
            std::string::npos)
      << version.out;
  EXPECT_NE(version.out.find("\nwarning: this build trusts the development signing key"),
            std::string::npos)
      << version.out;
}

}  // namespace
