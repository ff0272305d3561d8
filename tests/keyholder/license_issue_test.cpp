/*
 * Signs license payloads with the development key and writes license files. The signing test
 * splits a signed body into its parts and checks that they carry the key's id and the rendered
 * payload, and that the Ed25519 signature verifies over licenseMessage. The writeLicenseFile tests
 * check that a new file is made without group or other write permission, and that an existing file
 * or symbolic link is refused unless replacing is asked for. A link is then replaced, not written
 * through. They also check that failures name the path. entriesIn shows that no stray file is left
 * in the folder after any call.
 */
#include "keyholder/license_issue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "license/license_body.h"
#include "support/license_check.h"
#include "support/temp_dir.h"

namespace {

// Counts a folder's direct entries. The tests compare this count before and after a write to show
// that nothing beyond the license file is left behind.
std::size_t entriesIn(const std::string& folder) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST(LicenseIssue, SignedBodyVerifiesAndCarriesThePayload) {
  std::string error, warning;
  const auto key =
      SigningKey::load(std::string(LICENSE_TESTS_DIR) + "/keys/development_signing_key.pem",
                       std::nullopt, error, warning);
  ASSERT_TRUE(key) << error;
  LicensePayload payload;
  payload.serial = std::string(32, 'a');
  payload.licensee = "x";
  payload.components = {{"device", std::string(32, '0')}};
  const std::string body = signLicense(*key, payload);
  LicenseBody parts;
  ASSERT_TRUE(splitLicenseBody(body, parts, error)) << error;
  EXPECT_EQ(parts.keyId, key->keyId());
  // The body holds the payload exactly as renderLicensePayload writes it, so the signature is
  // checked over those bytes.
  EXPECT_EQ(parts.payload, renderLicensePayload(payload));
  EXPECT_TRUE(verifyEd25519(key->publicKey(),
                            licenseMessage(parts.algorithm, parts.keyId, parts.payload),
                            parts.signature));
}

TEST(LicenseFile, IsWrittenNewAndLeavesNothingElse) {
  TempDir dir;
  const std::string path = dir.at("license.txt");
  bool exists = true;
  std::string error;
  ASSERT_TRUE(writeLicenseFile(path, "first\n", false, exists, error)) << error;
  EXPECT_FALSE(exists);
  EXPECT_EQ(readFile(path), "first\n");
  EXPECT_EQ(entriesIn(dir.path()), 1u);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // Neither the group nor others may write the new file.
  EXPECT_EQ(info.st_mode & 0022, 0u);
}

TEST(LicenseFile, AnExistingFileIsKeptUnlessReplaced) {
  TempDir dir;
  const std::string path = dir.at("license.txt");
  dir.write("license.txt", "earlier\n");
  bool exists = false;
  std::string error;
  // Without the replace flag, an existing file makes the call fail with exists set and an error
  // that points to --force. The earlier content is left unchanged.
  EXPECT_FALSE(writeLicenseFile(path, "new\n", false, exists, error));
  EXPECT_TRUE(exists);
  EXPECT_EQ(error, path + ": exists already (--force replaces it)");
  EXPECT_EQ(readFile(path), "earlier\n");
  EXPECT_EQ(entriesIn(dir.path()), 1u);

  ASSERT_TRUE(writeLicenseFile(path, "new\n", true, exists, error)) << error;
  EXPECT_EQ(readFile(path), "new\n");
  EXPECT_EQ(entriesIn(dir.path()), 1u);

  // A symbolic link at the path is replaced, not written through.
  dir.write("target.txt", "target\n");
  ASSERT_EQ(symlink(dir.at("target.txt").c_str(), dir.at("link.txt").c_str()), 0);
  // A link counts as an existing file. With the replace flag, the link itself is replaced by a
  // regular file and its target keeps "target\n".
  EXPECT_FALSE(writeLicenseFile(dir.at("link.txt"), "new\n", false, exists, error));
  EXPECT_TRUE(exists);
  ASSERT_TRUE(writeLicenseFile(dir.at("link.txt"), "new\n", true, exists, error)) << error;
  EXPECT_EQ(readFile(dir.at("target.txt")), "target\n");
  EXPECT_EQ(readFile(dir.at("link.txt")), "new\n");
}

TEST(LicenseFile, FailuresNameThePathAndLeaveNothing) {
  TempDir dir;
  bool exists = false;
  std::string error;
  EXPECT_FALSE(writeLicenseFile(dir.at("none/license.txt"), "x", false, exists, error));
  // A missing parent folder gives the path, ": cannot be written: " and the system's message.
  EXPECT_EQ(error, dir.at("none/license.txt") + ": cannot be written: No such file or directory");
  dir.mkdir("folder");
  EXPECT_FALSE(writeLicenseFile(dir.at("folder"), "x", true, exists, error));
  // A folder at the path fails even with the replace flag. Only the start of the message is
  // checked, because the system's text after it may vary.
  EXPECT_EQ(error.rfind(dir.at("folder") + ": cannot be written: ", 0), 0u) << error;
  // Only "folder" remains, and it stays empty, so neither failure left a partial file behind.
  EXPECT_EQ(entriesIn(dir.path()), 1u);
  EXPECT_EQ(entriesIn(dir.at("folder")), 0u);
}

}  // namespace
