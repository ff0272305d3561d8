// SPDX-License-Identifier: Apache-2.0
// The build step that refuses a key unfit to be compiled in, on one key file per way of being
// wrong, and the build itself stopping on one of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/param_name.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/unseal.h"

namespace {

struct KeyCase {
  std::string title;
  std::string path;
  int status;
  std::string problem;  // what the message must say after "PATH: "
};
void PrintTo(const KeyCase& value, std::ostream* os) { *os << value.title; }

class KeyCheck : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyCheck, NamesTheFileAndWhatIsWrong) {
  const KeyCase& key = GetParam();
  ProcessRun run = runProcess(onTarget({CHECK_PUBLIC_KEY, key.path}), Stderr::kMerge);
  EXPECT_EQ(run.status, key.status) << run.out;
  if (key.status == 0) {
    EXPECT_EQ(run.out, "");
  } else {
    EXPECT_EQ(run.out.rfind(key.path + ": " + key.problem, 0), 0u) << run.out;
  }
}

const std::string kNotPem = "is not a PEM \"PUBLIC KEY\"";

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyCheck,
    testing::Values(
        KeyCase{"development key", DEVELOPMENT_PUBLIC_KEY, 0, ""},
        KeyCase{"missing file", testKeyPath("no_such_key.pem"), 1, "cannot be read: No such file"},
        KeyCase{"private key", testKeyPath("development_private_key.pem"), 1,
                "holds a private key"},
        KeyCase{"DER public key", testKeyPath("development_public_key.der"), 1, kNotPem},
        KeyCase{"PKCS#1 RSA PUBLIC KEY", testKeyPath("development_rsa_public_key.pem"), 1, kNotPem},
        KeyCase{"not a key", std::string(TEST_KEYS_DIR) + "/seal_test.cpp", 1, kNotPem},
        KeyCase{"EC key", testKeyPath("ec_public_key.pem"), 1, "holds a key of type EC, not RSA"},
        KeyCase{"2048-bit modulus", testKeyPath("rsa2048_public_key.pem"), 1,
                "has a 2048-bit modulus; the tool needs 1024 bits"},
        KeyCase{"exponent 3", testKeyPath("rsa1024_exponent3_public_key.pem"), 1,
                "has the public exponent 3; the tool needs 65537"}),
    TitleAsName());

// Configuring with a wrong key and building stops at the check, with its message; in a cross
// build the check runs through the emulator.
TEST(KeyCheckInBuild, WrongKeyStopsTheBuild) {
  TempDir build;
  const std::string key = testKeyPath("rsa2048_public_key.pem");
  std::vector<std::string> argv = {"cmake",
                                   "-S",
                                   SOURCE_DIR,
                                   "-B",
                                   build.path(),
                                   "-DBUILD_TESTING=OFF",
                                   "-DACTIVATION_PUBLIC_KEY_FILE=" + key};
  if (!std::string(TOOLCHAIN_FILE).empty()) {
    argv.push_back("-DCMAKE_TOOLCHAIN_FILE=" TOOLCHAIN_FILE);
  }
  ProcessRun configure = runProcess(argv, Stderr::kMerge);
  ASSERT_EQ(configure.status, 0) << configure.out;
  ProcessRun built =
      runProcess({"cmake", "--build", build.path(), "--target", "seal"}, Stderr::kMerge);
  EXPECT_NE(built.status, 0);
  EXPECT_NE(built.out.find(key + ": has a 2048-bit modulus"), std::string::npos) << built.out;
}

}  // namespace
