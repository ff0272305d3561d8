// SPDX-License-Identifier: Apache-2.0
// The activation check over arbitrary input never crashes, and its verdict agrees with the format
// library's reading. The first byte chooses: even, the rest is the text of a license file checked
// against the compiled keys; odd, the rest is a payload, signed here with a key of the target's
// own and checked against it, so that every payload reaches the payload, time and machine checks.
#include "fuzz_check.h"

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "check/license_check.h"
#include "license/license_body.h"
#include "license/license_payload.h"

namespace {

constexpr std::int64_t kNow = 1800000000;  // 2027-01-15

struct FuzzKey {
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  TrustedKey trusted;
};

FuzzKey makeKey() {
  FuzzKey key{};
  unsigned char seed[crypto_sign_SEEDBYTES] = {1};
  FUZZ_CHECK(sodium_init() >= 0);
  FUZZ_CHECK(crypto_sign_seed_keypair(key.trusted.key, key.secret, seed) == 0);
  unsigned char digest[crypto_hash_sha256_BYTES];
  FUZZ_CHECK(crypto_hash_sha256(digest, key.trusted.key, sizeof key.trusted.key) == 0);
  std::memcpy(key.trusted.id, digest, sizeof key.trusted.id);
  return key;
}

MachineComponents machine() {
  MachineComponents components;
  components[ACTIVATION_COMPONENT_DEVICE] = "3542869c3b6ec293a0013a9484664e4d";
  return components;
}

std::string signedLicense(const FuzzKey& key, const std::string& payload) {
  LicenseBody body;
  body.algorithm = kLicenseAlgorithm;
  body.keyId.assign(reinterpret_cast<const char*>(key.trusted.id), sizeof key.trusted.id);
  body.payload = payload;
  const std::string message = licenseMessage(body.algorithm, body.keyId, body.payload);
  unsigned char signature[crypto_sign_BYTES];
  FUZZ_CHECK(crypto_sign_detached(signature, nullptr,
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.secret) == 0);
  body.signature.assign(reinterpret_cast<const char*>(signature), sizeof signature);
  return armourLicense(joinLicenseBody(body));
}

void checkConsistent(const activation_check_result& result) {
  FUZZ_CHECK(result.verdict >= ACTIVATION_CHECK_VALID &&
             result.verdict <= ACTIVATION_CHECK_OTHER_MACHINE);
  FUZZ_CHECK(std::strlen(result.licensee) <= ACTIVATION_CHECK_MAX_LICENSEE);
  FUZZ_CHECK(result.matched <= ACTIVATION_COMPONENT_COUNT);
  if (result.verdict == ACTIVATION_CHECK_VALID) FUZZ_CHECK(result.matched >= result.match);
}

void checkSignedPayload(const std::string& payload) {
  static const FuzzKey key = makeKey();
  if (payload.empty() || payload.size() > kMaxLicensePayload) return;
  activation_check_result result;
  const int verdict =
      checkLicenseText(signedLicense(key, payload), kNow, {&key.trusted, 1, false}, machine, result);
  checkConsistent(result);
  LicensePayload parsed;
  std::string problem;
  const bool readable = parseLicensePayload(payload, parsed, problem);
  FUZZ_CHECK((verdict == ACTIVATION_CHECK_BAD_PAYLOAD) == !readable);
  if (readable) FUZZ_CHECK(parsed.serial == result.serial && parsed.licensee == result.licensee);
  if (verdict == ACTIVATION_CHECK_VALID) {  // within the time it is valid, drift allowed
    FUZZ_CHECK(kNow >= parsed.notBefore - ACTIVATION_CHECK_CLOCK_DRIFT);
    FUZZ_CHECK(!parsed.expires || (kNow <= *parsed.expires && parsed.notBefore <= *parsed.expires));
  }
}

void checkText(const std::string& text) {
  activation_check_result result;
  const int verdict = checkLicenseText(text, kNow, compiledTrustStore(), machine, result);
  checkConsistent(result);
  // A body that is not a license's size is not a license, whatever its first bytes.
  std::string body, problem;
  if (unarmourLicense(text, body, problem) &&
      (body.size() <= kLicensePayloadOffset ||
       body.size() > kLicensePayloadOffset + kMaxLicensePayload)) {
    FUZZ_CHECK(verdict == ACTIVATION_CHECK_NOT_A_LICENSE);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    checkSignedPayload(rest);
  } else {
    checkText(rest);
  }
  return 0;
}
