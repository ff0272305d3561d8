// SPDX-License-Identifier: Apache-2.0
// Sealing of the request document: raw RSA (no padding) over consecutive 128-byte blocks of the
// document, the last block completed with zero bytes, under a 1024-bit public key; the
// concatenated results, base64-encoded, are the `SealedRequestText`.
#pragma once

#include <cstddef>
#include <string>

#include "seal/base64.h"

constexpr std::size_t kSealedTextSize = 10000;  // at most 9999 characters and the terminator
constexpr std::size_t kSealBlockSize = 128;     // the modulus length

// The most blocks whose base64 text fits in kSealedTextSize: 58 blocks, documents of 7424 bytes.
constexpr std::size_t kMaxSealBlocks = (kSealedTextSize - 1) / 4 * 3 / kSealBlockSize;
static_assert(base64TextLength(kMaxSealBlocks * kSealBlockSize) < kSealedTextSize);
static_assert(base64TextLength((kMaxSealBlocks + 1) * kSealBlockSize) >= kSealedTextSize);

// The PEM text of the public key chosen at build time, followed by a zero byte that
// kEmbeddedPublicKeySize counts.
extern const unsigned char kEmbeddedPublicKey[];
extern const std::size_t kEmbeddedPublicKeySize;

// Seals `document` under the PEM public key `pem` (`pemSize` counts its terminating zero byte).
// Returns the length of the sealed text written to `sealed`, or a negative status: the crypto
// library's status for a key that does not parse or check, for a key that is not RSA
// (MBEDTLS_ERR_PK_TYPE_MISMATCH) or whose modulus is not 128 bytes
// (MBEDTLS_ERR_RSA_KEY_CHECK_FAILED), or for a block the RSA operation refuses; kBase64NoRoom for
// a document longer than kMaxSealBlocks blocks. On failure `sealed` is the empty text.
int sealWithKey(const unsigned char* pem, std::size_t pemSize, const std::string& document,
                char (&sealed)[kSealedTextSize]);

// Seals `document` under the embedded public key, as sealWithKey does.
int pubEncode(const std::string& document, char (&sealed)[kSealedTextSize]);
