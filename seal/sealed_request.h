// SPDX-License-Identifier: Apache-2.0
// This machine's sealed request, made in memory: what activation-request writes to its file and
// activation-client sends to the desk, the same bytes from the same steps.
#pragma once

#include <string>

enum class RequestFault {
  kNone,
  kInvalidDevice,  // the preferred hardware address is missing or not a valid one
  kSealFailed      // the embedded key refused the document
};

// Identifies this machine (the first configured and the preferred hardware address, their MD5
// fingerprints, the kernel facts), renders the request document and seals it under the embedded
// public key into `sealedText`. `sealedText` is left unchanged on a fault.
RequestFault sealMachineRequest(std::string& sealedText);
