// SPDX-License-Identifier: Apache-2.0
#include "opening/fault.h"

// Maps each Fault to the fixed lower-case, hyphenated code that scripts read; kNone gives the
// empty string.
const char* faultCode(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "";
    case Fault::kUnreadable:
      return "unreadable";
    case Fault::kNotBase64:
      return "not-base64";
    case Fault::kBadLength:
      return "bad-length";
    case Fault::kNotForThisKey:
      return "not-for-this-key";
    case Fault::kBadDocument:
      return "bad-document";
    case Fault::kFingerprintMismatch:
      return "fingerprint-mismatch";
    case Fault::kInvalidAddress:
      return "invalid-address";
  }
  // Reached only for a value that no case above names.
  return "";
}
