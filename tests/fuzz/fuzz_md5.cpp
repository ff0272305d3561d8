// SPDX-License-Identifier: Apache-2.0
// The fingerprint text against the crypto library's MD5 of the same bytes.
#include <mbedtls/md5.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "request/md5.h"

// Each of 16 bytes gives two lowercase hex digits and a terminator that the next call overwrites.
// The result is the 32 digits followed by the last call's terminator, matching the library's MD5.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  unsigned char digest[16];
  FUZZ_CHECK(mbedtls_md5_ret(data, size, digest) == 0);
  char expected[kFingerprintSize];
  for (int i = 0; i < 16; ++i) std::snprintf(expected + 2 * i, 3, "%02x", digest[i]);
  char text[kFingerprintSize];
  // Filling with 0x5a makes any byte that md5_encrypt leaves unwritten differ from the reference
  // in the full-size comparison below.
  std::memset(text, 0x5a, sizeof text);
  md5_encrypt(data, static_cast<std::uint32_t>(size), text);
  // Both strings are built with explicit lengths, so all kFingerprintSize bytes are compared, the
  // terminator and anything after it included, not just up to the first zero.
  FUZZ_CHECK(std::string(text, sizeof text) == std::string(expected, sizeof expected));
  return 0;
}
