// SPDX-License-Identifier: Apache-2.0
#include "support/license_check.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

#include "license/license_body.h"

std::string rawPublicKey(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  EVP_PKEY* key = file ? PEM_read_PUBKEY(file, nullptr, nullptr, nullptr) : nullptr;
  // The file is closed right after reading, whether or not a key was found.
  if (file) std::fclose(file);
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  // The raw form exists only for key types such as Ed25519; `size` holds the buffer's size on the
  // way in and the bytes written on the way out.
  const bool read = key != nullptr && EVP_PKEY_get_raw_public_key(key, raw, &size) == 1;
  EVP_PKEY_free(key);
  EXPECT_TRUE(read && size == sizeof raw) << path;
  // A file that cannot be read yields an empty string after the failed expectation.
  return read ? std::string(reinterpret_cast<const char*>(raw), size) : "";
}

std::string keyIdOf(const std::string& rawPublicKey) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(
      EVP_Digest(rawPublicKey.data(), rawPublicKey.size(), digest, &size, EVP_sha256(), nullptr),
      1);
  // Keeps only the first kLicenseKeyIdSize bytes of the SHA-256 digest.
  return std::string(reinterpret_cast<const char*>(digest), kLicenseKeyIdSize);
}

bool verifyEd25519(const std::string& rawPublicKey, const std::string& message,
                   const std::string& signature) {
  // A raw key of the wrong length gives null here, and the check then returns false.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(rawPublicKey.data()),
      rawPublicKey.size());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool verified =
      key != nullptr && context != nullptr &&
      EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  // Both free functions accept null, so a failure above needs no separate cleanup.
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return verified;
}

std::string checkLicense(const std::string& text, const std::vector<std::string>& trustedKeys,
                         std::int64_t now, LicensePayload& payload) {
  std::string bytes, problem;
  if (!unarmourLicense(text, bytes, problem)) return "not-a-license";
  LicenseBody body;
  if (!splitLicenseBody(bytes, body, problem)) {
    // A body that does not split yet begins with other than the algorithm's two bytes counts as
    // another algorithm, reported as unknown-key; two bytes or fewer count as not-a-license.
    return bytes.size() > 2 && bytes.compare(0, 2, kLicenseAlgorithm) != 0 ? "unknown-key"
                                                                           : "not-a-license";
  }
  const std::string* key = nullptr;
  for (const std::string& trusted : trustedKeys) {
    // There is no break, so among trusted keys with the same id the last one is used.
    if (keyIdOf(trusted) == body.keyId) key = &trusted;
  }
  if (key == nullptr) return "unknown-key";
  // The signed message is rebuilt from the body's algorithm, key id and payload through
  // licenseMessage.
  if (!verifyEd25519(*key, licenseMessage(body.algorithm, body.keyId, body.payload),
                     body.signature)) {
    return "bad-signature";
  }
  if (!parseLicensePayload(body.payload, payload, problem)) return "bad-payload";
  // not-yet-valid is checked before expired; with no expiry the license never expires, and now
  // equal to expires still counts as valid.
  if (now < payload.notBefore) return "not-yet-valid";
  if (payload.expires && now > *payload.expires) return "expired";
  return "valid";
}
