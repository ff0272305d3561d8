// SPDX-License-Identifier: Apache-2.0
#include "seal/sealed_request.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "identity/identity.h"
#include "request/md5.h"
#include "request/request_document.h"
#include "seal/seal.h"

namespace {

// Wraps the 10000-byte array so that make_unique allocates it on the heap as one object.
struct SealedBuffer {
  char text[kSealedTextSize];
};

}  // namespace

RequestFault sealMachineRequest(std::string& sealedText) {
  // Zeroed so that it is a text even when getLinuxMac writes nothing; only the preferred address
  // below is validated.
  char firstMac[kAddressTextSize] = {};
  getLinuxMac(firstMac);

  const std::string mac = getLinuxMacAddr();
  if (!CheckMacAddr(mac.c_str())) return RequestFault::kInvalidDevice;

  char firstFinger[kFingerprintSize] = {};
  char finger[kFingerprintSize] = {};
  // Each fingerprint is the MD5 of the address text itself, terminator excluded.
  md5_encrypt(firstMac, static_cast<std::uint32_t>(std::strlen(firstMac)), firstFinger);
  md5_encrypt(mac.data(), static_cast<std::uint32_t>(mac.size()), finger);

  // `root` is left at its default "/", so the live system files are probed.
  const std::string document =
      splitJsonReqData(kRequestPlatform, kRequestSdkType, mac, finger, firstMac, firstFinger);

  const auto sealed = std::make_unique<SealedBuffer>();
  if (pubEncode(document, sealed->text) < 0) return RequestFault::kSealFailed;
  sealedText = sealed->text;
  return RequestFault::kNone;
}
