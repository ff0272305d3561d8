// SPDX-License-Identifier: Apache-2.0
#include "support/requests.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "request/md5.h"
#include "seal/seal.h"
#include "support/unseal.h"

// The two hardware addresses differ only in their last pair, so the fingerprints requestDocument
// derives from macAddress and firstMacAddress differ too. The other values keep the raw line form,
// newline included, that the line probes hand back.
StringMembers sampleDevice() {
  return {{"cpuCores", "cpu cores\t: 2\n"},
          {"cpuModel", "model name\t: Example CPU @ 2.00GHz\n"},
          {"diskInfo", "     WD-0123456789"},
          {"firstMacAddress", "00-1A-2B-3C-4D-5F"},
          {"hdModel", "Example Disk 1TB"},
          {"macAddress", "00-1A-2B-3C-4D-5E"},
          {"memoryInfo", "MemTotal:       16318480 kB\n"},
          {"osVersion", "Linux version 6.1.0-28-amd64 (debian-kernel@lists.debian.org)\n"}};
}

std::string fingerprintOf(const std::string& text) {
  // The buffer starts zero-filled, so the returned string stops at the first zero byte that
  // md5_encrypt leaves in it.
  char out[kFingerprintSize] = {};
  md5_encrypt(text.data(), static_cast<std::uint32_t>(text.size()), out);
  return out;
}

std::string requestDocument(const StringMembers& device, const StringMembers& outerChanges) {
  // device.at throws std::out_of_range when `device` lacks macAddress or firstMacAddress, so
  // callers that change the device must keep both members.
  StringMembers outer = {{"assistantVersion", "1.0"},
                         {"deviceFingerPrint", fingerprintOf(device.at("macAddress"))},
                         {"deviceInfo", renderStyledObject(device)},
                         {"firstDeviceFinger", fingerprintOf(device.at("firstMacAddress"))},
                         {"platform", "linux"},
                         {"sdkType", "Quorvex"}};
  // Overrides are applied after the defaults, so a change to deviceFingerPrint or deviceInfo wins
  // over the value computed above.
  for (const auto& [name, value] : outerChanges) outer[name] = value;
  return renderStyledObject(outer);
}

std::string sealedUnder(const std::string& document, const std::string& pemPath) {
  const std::string pem = readPem(pemPath);
  // Every call shares this one buffer. The returned std::string copies it, so earlier results stay
  // valid after later calls.
  static char sealed[kSealedTextSize];
  // The length passed includes the terminating zero byte of the PEM text, as mbedtls expects for
  // PEM input.
  const int status = sealWithKey(reinterpret_cast<const unsigned char*>(pem.c_str()),
                                 pem.size() + 1, document, sealed);
  // EXPECT rather than ASSERT: the test goes on and gets whatever the buffer holds.
  EXPECT_GE(status, 0) << "sealing failed under " << pemPath;
  return sealed;
}
