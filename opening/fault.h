// SPDX-License-Identifier: Apache-2.0
// What can be wrong with a request file, in the order the checks find it.
#pragma once

enum class Fault {
  kNone,
  kUnreadable,           // the file cannot be read
  kNotBase64,            // a byte that is not base64 where it stands
  kBadLength,            // not a whole, non-zero number of blocks, or more than a request holds
  kNotForThisKey,        // a block not below the modulus, or not a zero-filled document
  kBadDocument,          // not strict JSON of the request's members, all text
  kFingerprintMismatch,  // a fingerprint that is not the MD5 of its address
  kInvalidAddress,       // an address the request tool would not write
};

// The fault's code as scripts see it ("not-base64", ...); "" for kNone.
const char* faultCode(Fault fault);
