// SPDX-License-Identifier: Apache-2.0
#include <cstring>

#include "identity/identity.h"

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Splits on runs of "-" (empty pieces at either end or between separators do not count) and
// requires exactly six pieces of two hexadecimal digits.
bool isSixHexPairs(const char* text) {
  int pieces = 0;
  const char* p = text;
  while (*p != '\0') {
    if (*p == '-') {
      ++p;
      continue;
    }
    const char* start = p;
    while (*p != '\0' && *p != '-') {
      ++p;
    }
    if (p - start != 2 || !isHexDigit(start[0]) || !isHexDigit(start[1])) {
      return false;
    }
    ++pieces;
  }
  return pieces == 6;
}

}  // namespace

bool CheckMacAddr(const char* mac) {
  if (mac == nullptr || strnlen(mac, kAddressTextSize) != kAddressTextSize - 1) {
    return false;
  }
  if (std::strcmp(mac, kZeroAddressText) == 0) {
    return false;
  }
  return isSixHexPairs(mac);
}
