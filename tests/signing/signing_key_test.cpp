// SPDX-License-Identifier: Apache-2.0
#include "signing/signing_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "keyfile/key_file.h"
#include "support/keyholder_support.h"
#include "support/license_check.h"
#include "support/param_name.h"
#include "support/temp_dir.h"
#include "support/unseal.h"

namespace {

// Fixtures of the grant tests, found under the folder the build passes in as GRANT_KEYS_DIR.
std::string grantKey(const std::string& name) { return std::string(GRANT_KEYS_DIR) + "/" + name; }
// License fixtures sit in a keys subfolder of LICENSE_TESTS_DIR, one level deeper than the grant
// fixtures.
std::string licenseKey(const std::string& name) {
  return std::string(LICENSE_TESTS_DIR) + "/keys/" + name;
}

// One row of the table below: the file copied in as the key, the passphrase file read for it if
// any, and the phrase a refusal must contain.
struct SigningKeyCase {
  const char* title;
  std::string keyFile;  // "" for a file that does not exist
  std::optional<std::string> passphraseFile;
  std::string refusal;  // "" when the key is accepted; otherwise a phrase of the error
};

// gtest prints a failing case through this, so the case is reported by its title rather than as
// raw bytes.
void PrintTo(const SigningKeyCase& c, std::ostream* os) { *os << c.title; }

class SigningKeyForms : public testing::TestWithParam<SigningKeyCase> {};

// Each accepted form is the development signing key: its id is that of its public half.
TEST_P(SigningKeyForms, AcceptedOrRefusedNamingFileAndFault) {
  const SigningKeyCase& c = GetParam();
  TempDir dir;
  // Every case loads from the same name in a fresh folder, so the error's path prefix can be
  // checked against `path`; with an empty keyFile nothing is copied and the load meets a missing
  // file.
  const std::string path = dir.at("key");
  if (!c.keyFile.empty()) {
    std::filesystem::copy_file(c.keyFile, path);
    // Mode 0600 keeps the load from warning about readable keys, which the check on `warning`
    // below requires of every case.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }
  std::optional<std::string> passphrase;
  std::string error, warning;
  if (c.passphraseFile) {
    // Reading the passphrase is not under test, so a failure there stops the case instead of
    // passing for a refusal.
    passphrase = readPassphraseFile(*c.passphraseFile, error);
    ASSERT_TRUE(passphrase) << error;
  }
  const std::unique_ptr<SigningKey> key = SigningKey::load(path, passphrase, error, warning);
  EXPECT_EQ(warning, "");
  if (c.refusal.empty()) {
    ASSERT_TRUE(key) << error;
    // An accepted key must equal the development public key as 32 raw bytes, and its id must be
    // what keyIdOf derives from those bytes.
    const std::string publicKey = rawPublicKey(licenseKey("development_signing_public_key.pem"));
    EXPECT_EQ(key->publicKey(), publicKey);
    EXPECT_EQ(key->keyId(), keyIdOf(publicKey));
    return;
  }
  EXPECT_FALSE(key);
  // rfind from position 0 can only match at the start, so the error must begin with the path and a
  // colon; the refusal phrase may stand anywhere after it.
  EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
  EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
}

// TitleAsName turns each title into the test's name, for example "PKCS8 PEM" into PKCS8_PEM.
INSTANTIATE_TEST_SUITE_P(
    Table, SigningKeyForms,
    testing::Values(
        SigningKeyCase{"PKCS8 PEM", licenseKey("development_signing_key.pem"), std::nullopt, ""},
        SigningKeyCase{"PKCS8 DER", grantKey("development_signing_key.der"), std::nullopt, ""},
        SigningKeyCase{"encrypted with its passphrase",
                       grantKey("development_signing_encrypted.pem"), grantKey("passphrase.txt"),
                       ""},
        SigningKeyCase{"encrypted without a passphrase",
                       grantKey("development_signing_encrypted.pem"), std::nullopt,
                       "is encrypted and no passphrase was given"},
        SigningKeyCase{
            "encrypted with the wrong passphrase", grantKey("development_signing_encrypted.pem"),
            keyholderKey("wrong_passphrase.txt"), "the passphrase given does not decrypt it"},
        SigningKeyCase{"public key", licenseKey("development_signing_public_key.pem"), std::nullopt,
                       "holds an Ed25519 public key"},
        SigningKeyCase{"RSA key", testKeyPath("development_private_key.pem"), std::nullopt,
                       "holds RSA key, not an Ed25519 private key"},
        SigningKeyCase{"Ed448 key", grantKey("ed448_key.pem"), std::nullopt,
                       "holds ED448 key, not an Ed25519 private key"},
        SigningKeyCase{"EC key", keyholderKey("ec_private_key.pem"), std::nullopt,
                       "not an Ed25519 private key"},
        SigningKeyCase{"not a key", grantKey("passphrase.txt"), std::nullopt,
                       "holds no key in a form this tool reads (PEM or DER, PKCS#8)"},
        SigningKeyCase{"missing file", "", std::nullopt, "cannot be read: No such file"}),
    TitleAsName());

// The signature is checked with OpenSSL through verifyEd25519, not through SigningKey itself.
TEST(SigningKey, SignsWhatTheIndependentVerifierAccepts) {
  std::string error, warning;
  const auto key =
      SigningKey::load(licenseKey("development_signing_key.pem"), std::nullopt, error, warning);
  ASSERT_TRUE(key) << error;
  // The explicit length of 21 keeps the NUL and the two letters after it, which the plain C-string
  // constructor would cut off, so the message holds a zero byte.
  const std::string message = std::string("activation-license\0Ed", 21) + "any bytes";
  const std::string signature = key->sign(message);
  // An Ed25519 signature is always 64 bytes.
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_EQ(key->sign(message), signature);  // Ed25519 is deterministic
  EXPECT_TRUE(verifyEd25519(key->publicKey(), message, signature));
  // A single appended byte must make verification fail.
  EXPECT_FALSE(verifyEd25519(key->publicKey(), message + " ", signature));
}

TEST(SigningKey, WarnsAboutAKeyOthersMayRead) {
  TempDir dir;
  const std::string path = dir.at("key.pem");
  std::filesystem::copy_file(licenseKey("development_signing_key.pem"), path);
  // 0640 lets the group read the key; it still loads, and the only effect is the warning naming
  // the file.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  std::string error, warning;
  EXPECT_TRUE(SigningKey::load(path, std::nullopt, error, warning)) << error;
  EXPECT_EQ(warning, path + ": the private key file may be read by group or others (chmod 600 it)");
}

}  // namespace
