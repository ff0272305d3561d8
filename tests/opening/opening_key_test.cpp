// SPDX-License-Identifier: Apache-2.0
#include "opening/opening_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/keyholder_support.h"
#include "support/param_name.h"
#include "support/temp_dir.h"
#include "support/unseal.h"

namespace {

struct KeyCase {
  const char* title;
  std::string keyFile;  // "" for a file that does not exist
  std::optional<std::string> passphraseFile;
  std::string refusal;  // "" when the key is accepted; otherwise a phrase of the error
};

// gtest calls PrintTo when it names a failing parameter, so a failing row is reported by its
// title.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.title; }

class KeyForms : public testing::TestWithParam<KeyCase> {};

// Each key file is copied with mode 600, so no warning is due.
TEST_P(KeyForms, AcceptedOrRefusedNamingFileAndFault) {
  const KeyCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.at("key");
  // An empty keyFile leaves the path absent, which is how the missing-file row gets its "No such
  // file or directory" refusal.
  if (!c.keyFile.empty()) {
    std::filesystem::copy_file(c.keyFile, path);
    // The mode is set explicitly so the check below that no warning was given does not depend on
    // the permissions of the source file.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }
  std::optional<std::string> passphrase;
  std::string error, warning;
  if (c.passphraseFile) {
    // A passphrase file that cannot be read stops the row; otherwise load would run with no
    // passphrase and the row would check the wrong refusal.
    passphrase = readPassphraseFile(*c.passphraseFile, error);
    ASSERT_TRUE(passphrase) << error;
  }
  // load answers through a pointer and two out-parameters: a null pointer means refused, with
  // error filled, and warning is filled for loose permissions.
  const std::unique_ptr<OpeningKey> key = OpeningKey::load(path, passphrase, error, warning);
  EXPECT_EQ(warning, "");
  if (c.refusal.empty()) {
    EXPECT_TRUE(key) << error;
    return;
  }
  EXPECT_FALSE(key);
  // rfind with position 0 returns 0 only when error starts with the path followed by ": ", so
  // every refusal must name the file first.
  EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
  EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
}

// Rows cover each accepted form, a passphrase given to an unencrypted key (still accepted), and
// one refusal per fault: wrong or absent passphrase, a 2048-bit modulus, a non-RSA key, a public
// key, a file with no key, and a missing file.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyForms,
    testing::Values(
        KeyCase{"PKCS8 PEM", testKeyPath("development_private_key.pem"), std::nullopt, ""},
        KeyCase{"PKCS1 PEM", keyholderKey("development_pkcs1.pem"), std::nullopt, ""},
        KeyCase{"encrypted PKCS8 with its passphrase", keyholderKey("development_encrypted.pem"),
                keyholderKey("passphrase.txt"), ""},
        KeyCase{"DER", keyholderKey("development.der"), std::nullopt, ""},
        KeyCase{"a passphrase for a plain key is not needed", keyholderKey("development.der"),
                keyholderKey("passphrase.txt"), ""},
        KeyCase{"wrong passphrase", keyholderKey("development_encrypted.pem"),
                keyholderKey("wrong_passphrase.txt"), "passphrase given does not decrypt it"},
        KeyCase{"no passphrase", keyholderKey("development_encrypted.pem"), std::nullopt,
                "encrypted and no passphrase was given"},
        KeyCase{"2048-bit key", keyholderKey("rsa2048_private_key.pem"), std::nullopt,
                "2048-bit modulus"},
        KeyCase{"EC key", keyholderKey("ec_private_key.pem"), std::nullopt, "not an RSA key"},
        KeyCase{"public key", DEVELOPMENT_PUBLIC_KEY, std::nullopt, "holds a public key"},
        KeyCase{"not a key", keyholderKey("passphrase.txt"), std::nullopt, "holds no key"},
        KeyCase{"missing file", "", std::nullopt, "cannot be read: No such file or directory"}),
    TitleAsName());

TEST(KeyFile, ReadableByGroupOrOthersIsWarnedAbout) {
  TempDir dir;
  const std::string path = dir.at("key.pem");
  std::filesystem::copy_file(testKeyPath("development_private_key.pem"), path);
  // One file is re-moded on each pass; 0600 and 0400 keep group and others out, while 0640 & 044 =
  // 040 and 0604 & 044 = 004 are nonzero, so only those two must warn, and the warning too must
  // start with the path.
  for (mode_t mode : {0600, 0640, 0604, 0400}) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    std::string error, warning;
    EXPECT_TRUE(OpeningKey::load(path, std::nullopt, error, warning)) << error;
    EXPECT_EQ(warning.empty(), (mode & 044) == 0) << std::oct << mode << " " << warning;
    if (!warning.empty()) {
      EXPECT_EQ(warning.rfind(path + ": ", 0), 0u) << warning;
    }
  }
}

// Only the text before the first newline is kept: a trailing newline is dropped, later lines are
// ignored, and an empty file or a lone newline gives an empty passphrase rather than a failure. An
// unreadable file gives nullopt, with error naming the path and the system message.
TEST(PassphraseFile, FirstLineWithoutItsNewline) {
  TempDir dir;
  struct Row {
    std::string content, passphrase;
  };
  for (const Row& row :
       {Row{"secret\n", "secret"}, Row{"secret", "secret"},
        Row{"two words\nsecond line\n", "two words"}, Row{"\n", ""}, Row{"", ""}}) {
    dir.write("pass", row.content);
    std::string error;
    EXPECT_EQ(readPassphraseFile(dir.at("pass"), error), row.passphrase) << row.content;
  }
  std::string error;
  EXPECT_FALSE(readPassphraseFile(dir.at("missing"), error));
  EXPECT_EQ(error, dir.at("missing") + ": cannot be read: No such file or directory");
}

}  // namespace
