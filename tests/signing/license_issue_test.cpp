// SPDX-License-Identifier: Apache-2.0
#include "signing/license_issue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "license/license_body.h"
#include "support/license_check.h"
#include "support/temp_dir.h"

namespace {

// The count takes in every entry, subdirectories included. It proves that a write left no
// temporary or extra file beside the license.
std::size_t entriesIn(const std::string& folder) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

// The signed body is split back into its parts. The test checks the key id, the payload as
// renderLicensePayload gives it, and the Ed25519 signature over the message that licenseMessage
// rebuilds from the algorithm, key id and payload.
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
  EXPECT_EQ(parts.payload, renderLicensePayload(payload));
  EXPECT_TRUE(verifyEd25519(key->publicKey(),
                            licenseMessage(parts.algorithm, parts.keyId, parts.payload),
                            parts.signature));
}

TEST(LicenseFile, IsWrittenNewAndLeavesNothingElse) {
  TempDir dir;
  const std::string path = dir.at("license.txt");
  // The fault starts as kFailed, so kNone afterwards can only have come from writeLicenseFile.
  WriteFault fault = WriteFault::kFailed;
  std::string error, warning;
  ASSERT_TRUE(writeLicenseFile(path, "first\n", {}, fault, error, warning)) << error;
  EXPECT_EQ(fault, WriteFault::kNone);
  EXPECT_EQ(warning, "");
  EXPECT_EQ(readFile(path), "first\n");
  EXPECT_EQ(entriesIn(dir.path()), 1u);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask 0022 selects the group and other write bits; neither may be set on the new file.
  EXPECT_EQ(info.st_mode & 0022, 0u);
}

TEST(LicenseFile, AnExistingFileIsKeptUnlessReplacedAndNoInputEver) {
  TempDir dir;
  const std::string path = dir.at("license.txt");
  dir.write("license.txt", "earlier\n");
  WriteFault fault = WriteFault::kNone;
  std::string error, warning;
  // Without a replace flag, an existing file is refused as kExists, left unchanged, and no second
  // entry appears.
  EXPECT_FALSE(writeLicenseFile(path, "new\n", {}, fault, error, warning));
  EXPECT_EQ(fault, WriteFault::kExists);
  EXPECT_EQ(error, path + ": exists already (--force replaces it)");
  EXPECT_EQ(readFile(path), "earlier\n");
  EXPECT_EQ(entriesIn(dir.path()), 1u);

  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The first member is true, which allows replacement, as the later successful call shows. The
  // file's device and inode are listed as an input named "the key (--key)", so the write is still
  // refused as kInput.
  const LicenseOutput keyThere{true, {{info.st_dev, info.st_ino, "the key (--key)"}}};
  EXPECT_FALSE(writeLicenseFile(path, "new\n", keyThere, fault, error, warning));
  EXPECT_EQ(fault, WriteFault::kInput);
  EXPECT_EQ(error, path + ": is the key (--key); it is never replaced");
  EXPECT_EQ(readFile(path), "earlier\n");

  // With nothing listed, the same flag replaces the file in place. One entry remains, so no
  // temporary is left.
  ASSERT_TRUE(writeLicenseFile(path, "new\n", {true, {}}, fault, error, warning)) << error;
  EXPECT_EQ(readFile(path), "new\n");
  EXPECT_EQ(entriesIn(dir.path()), 1u);

  // A symbolic link at the path is neither written through nor replaced.
  dir.write("target.txt", "target\n");
  ASSERT_EQ(symlink(dir.at("target.txt").c_str(), dir.at("link.txt").c_str()), 0);
  // A link at the path is refused as kNotAFile even with replacement allowed. Its target keeps its
  // text, and the link stays a link.
  EXPECT_FALSE(writeLicenseFile(dir.at("link.txt"), "new\n", {true, {}}, fault, error, warning));
  EXPECT_EQ(fault, WriteFault::kNotAFile);
  EXPECT_EQ(readFile(dir.at("target.txt")), "target\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.at("link.txt")));
}

TEST(LicenseFile, FailuresNameThePathAndLeaveNothing) {
  TempDir dir;
  WriteFault fault = WriteFault::kNone;
  std::string error, warning;
  // A missing parent directory gives kFailed, with the system's reason appended after the path.
  EXPECT_FALSE(writeLicenseFile(dir.at("none/license.txt"), "x", {}, fault, error, warning));
  EXPECT_EQ(fault, WriteFault::kFailed);
  EXPECT_EQ(error, dir.at("none/license.txt") + ": cannot be written: No such file or directory");
  dir.mkdir("folder");
  EXPECT_FALSE(writeLicenseFile(dir.at("folder"), "x", {true, {}}, fault, error, warning));
  EXPECT_EQ(error, dir.at("folder") + ": is a directory, not a license file; it is never replaced");
  // The one entry is the folder itself. Neither refusal created anything in the folder or beside
  // it.
  EXPECT_EQ(entriesIn(dir.path()), 1u);
  EXPECT_EQ(entriesIn(dir.at("folder")), 0u);
}

}  // namespace
