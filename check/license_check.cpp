// SPDX-License-Identifier: Apache-2.0
#include "check/license_check.h"

#include <sodium.h>

#include <cstring>

#include "license/license_body.h"
#include "license/license_payload.h"

namespace {

// Indexed by the ACTIVATION_COMPONENT_ numbers, so that compareComponents looks up the payload's
// component of the same name as the slot it fills.
const char* const kComponentNames[ACTIVATION_COMPONENT_COUNT] = {"device", "disk", "first"};

int verdict(activation_check_result& result, int code) {
  result.verdict = code;
  return code;
}

// The verdict for a body splitLicenseBody refused: a size that is not a license's comes first,
// whatever the first bytes; a body of a license's size is refused for another algorithm, a key
// this library does not trust.
int bodyVerdict(const std::string& bytes) {
  // A body one byte longer than kLicensePayloadOffset, up to kLicensePayloadOffset +
  // kMaxLicensePayload, has a license's size; a body of exactly kLicensePayloadOffset bytes, with
  // no payload, is not a license.
  const bool licenseSize = bytes.size() > kLicensePayloadOffset &&
                           bytes.size() <= kLicensePayloadOffset + kMaxLicensePayload;
  return licenseSize ? ACTIVATION_CHECK_UNKNOWN_KEY : ACTIVATION_CHECK_NOT_A_LICENSE;
}

// The first key whose 8-byte id equals the leading bytes of keyId wins; null makes the caller's
// verdict UNKNOWN_KEY.
const TrustedKey* trustedKeyOf(const std::string& keyId, const TrustStore& trust) {
  for (std::size_t i = 0; i < trust.count; ++i) {
    if (std::memcmp(trust.keys[i].id, keyId.data(), sizeof trust.keys[i].id) == 0) {
      return &trust.keys[i];
    }
  }
  return nullptr;
}

bool verified(const LicenseBody& body, const TrustedKey& key) {
  // The signature covers the algorithm and key id as well as the payload, so changing any of the
  // three makes verification fail.
  const std::string message = licenseMessage(body.algorithm, body.keyId, body.payload);
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(body.signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key) == 0;
}

void copyText(const std::string& text, char* out, std::size_t capacity) {
  // Keeps at most capacity - 1 bytes and always terminates: a 250-byte licensee in the 201-byte
  // array keeps 200 bytes.
  const std::size_t size = text.size() < capacity ? text.size() : capacity - 1;
  std::memcpy(out, text.data(), size);
  out[size] = '\0';
}

void fillPayload(const LicensePayload& payload, activation_check_result& result) {
  copyText(payload.licensee, result.licensee, sizeof result.licensee);
  copyText(payload.serial, result.serial, sizeof result.serial);
  result.issued = payload.issued;
  result.not_before = payload.notBefore;
  result.has_expiry = payload.expires.has_value();
  // Zero with has_expiry 0 when the license has no expiry, so `expires` alone cannot tell the two
  // apart.
  result.expires = payload.expires.value_or(0);
  std::string features;
  for (const std::string& feature : payload.features) {
    // For {"export", "pro"} this gives "export pro"; feature_count stays the full count even when
    // copyText cuts the joined text short.
    features += (features.empty() ? "" : " ") + feature;
  }
  copyText(features, result.features, sizeof result.features);
  result.feature_count = payload.features.size();
  result.match = payload.match;
}

void compareComponents(const LicensePayload& payload, const MachineComponents& machine,
                       activation_check_result& result) {
  // Unbound components are skipped and keep NOT_BOUND, the zero that checkLicenseText's memset
  // left; `matched` also relies on that zero as its start. A component this machine lacks is
  // NOT_AVAILABLE and never counts as matched.
  for (int i = 0; i < ACTIVATION_COMPONENT_COUNT; ++i) {
    const auto bound = payload.components.find(kComponentNames[i]);
    if (bound == payload.components.end()) continue;
    const std::string& here = machine[i];
    result.components[i] = here.empty()            ? ACTIVATION_COMPONENT_NOT_AVAILABLE
                           : here == bound->second ? ACTIVATION_COMPONENT_MATCHES
                                                   : ACTIVATION_COMPONENT_DIFFERS;
    result.matched += result.components[i] == ACTIVATION_COMPONENT_MATCHES;
  }
}

int timeVerdict(const LicensePayload& payload, std::int64_t now) {
  // notBefore 1000 is accepted from now = 700; 699 is NOT_YET_VALID. Expiry is inclusive: now
  // equal to expires is still valid.
  if (now < payload.notBefore - ACTIVATION_CHECK_CLOCK_DRIFT) return ACTIVATION_CHECK_NOT_YET_VALID;
  if (payload.expires && now > *payload.expires) return ACTIVATION_CHECK_EXPIRED;
  return ACTIVATION_CHECK_VALID;
}

}  // namespace

int checkLicenseText(const std::string& text, std::int64_t now, const TrustStore& trust,
                     const std::function<MachineComponents()>& machine,
                     activation_check_result& result) {
  std::memset(&result, 0, sizeof result);
  result.checked_at = now;
  std::string bytes, problem;
  if (!unarmourLicense(text, bytes, problem))
    return verdict(result, ACTIVATION_CHECK_NOT_A_LICENSE);
  LicenseBody body;
  if (!splitLicenseBody(bytes, body, problem)) return verdict(result, bodyVerdict(bytes));
  const TrustedKey* key = trustedKeyOf(body.keyId, trust);
  if (key == nullptr) return verdict(result, ACTIVATION_CHECK_UNKNOWN_KEY);
  if (!verified(body, *key)) return verdict(result, ACTIVATION_CHECK_BAD_SIGNATURE);
  LicensePayload payload;
  if (!parseLicensePayload(body.payload, payload, problem)) {
    return verdict(result, ACTIVATION_CHECK_BAD_PAYLOAD);
  }
  fillPayload(payload, result);
  // The machine is read only once the signature verified and the payload parsed, so a rejected
  // text never reads hardware.
  compareComponents(payload, machine(), result);
  const int time = timeVerdict(payload, now);
  // Time faults outrank a machine mismatch, though the component report is already filled. With
  // match 2 and matched 1 the verdict is OTHER_MACHINE; match 0 needs no component.
  if (time != ACTIVATION_CHECK_VALID) return verdict(result, time);
  return verdict(result, result.matched < result.match ? ACTIVATION_CHECK_OTHER_MACHINE
                                                       : ACTIVATION_CHECK_VALID);
}
