// SPDX-License-Identifier: Apache-2.0
// Licenses the tests sign themselves with the development signing key (whose private half is
// committed beside the vectors), for payloads no vector holds.
#pragma once

#include <sodium.h>

#include <stdexcept>
#include <string>

#include "license/license_body.h"
#include "support/temp_dir.h"

// The license file's text of `payload`, signed with tests/license/keys/development_signing_key.pem
// and carrying its key id.
inline std::string developmentSignedLicense(const std::string& payload) {
  const std::string pem =
      readFile(std::string(LICENSE_TESTS_DIR) + "/keys/development_signing_key.pem");
  const std::size_t from = pem.find('\n') + 1;
  const std::string base64 = pem.substr(from, pem.find("-----END") - from);
  unsigned char der[64];
  std::size_t size = 0;
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES], secretKey[crypto_sign_SECRETKEYBYTES];
  unsigned char id[crypto_hash_sha256_BYTES], signature[crypto_sign_BYTES];
  if (sodium_init() < 0 ||
      sodium_base642bin(der, sizeof der, base64.data(), base64.size(), "\n", &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      size != 48 || crypto_sign_seed_keypair(publicKey, secretKey, der + 16) != 0 ||
      crypto_hash_sha256(id, publicKey, sizeof publicKey) != 0) {
    throw std::runtime_error("the development signing key cannot be read");
  }
  LicenseBody body;
  body.algorithm = kLicenseAlgorithm;
  body.keyId.assign(reinterpret_cast<const char*>(id), kLicenseKeyIdSize);
  body.payload = payload;
  const std::string message = licenseMessage(body.algorithm, body.keyId, body.payload);
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secretKey);
  body.signature.assign(reinterpret_cast<const char*>(signature), sizeof signature);
  return armourLicense(joinLicenseBody(body));
}

// A payload of the license format with the members given, bound to the vectors' device (the
// MD5 of 00-1A-2B-3C-4D-5E) and granting "pro".
inline std::string payloadOf(const std::string& licensee, const std::string& notBefore,
                             const std::string& expires) {
  return "{\"bind\":{\"components\":{\"device\":\"3542869c3b6ec293a0013a9484664e4d\"},"
         "\"match\":1},\"expires\":\"" + expires +
         "\",\"features\":[\"pro\"],\"format\":1,\"issued\":\"" + notBefore +
         "\",\"licensee\":\"" + licensee + "\",\"notBefore\":\"" + notBefore +
         "\",\"serial\":\"00112233445566778899aabbccddeeff\"}";
}
