// SPDX-License-Identifier: Apache-2.0
// MD5 (RFC 1321) of a byte string, written as the `FingerprintText` of a hardware address.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t kFingerprintSize = 33;  // 32 hexadecimal characters and the terminator

// Writes the MD5 digest of the `length` bytes at `data` into `out` as 32 lower-case hexadecimal
// characters and a terminator.
void md5_encrypt(const void* data, std::uint32_t length, char (&out)[kFingerprintSize]);
