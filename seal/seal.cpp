// SPDX-License-Identifier: Apache-2.0
#include "seal/seal.h"

#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Parses the PEM key into `pk` and accepts only a valid RSA public key with a 128-byte modulus.
int loadSealingKey(mbedtls_pk_context& pk, const unsigned char* pem, std::size_t pemSize) {
  int status = mbedtls_pk_parse_public_key(&pk, pem, pemSize);
  if (status != 0) {
    return status;
  }
  if (mbedtls_pk_get_type(&pk) != MBEDTLS_PK_RSA) {
    return MBEDTLS_ERR_PK_TYPE_MISMATCH;
  }
  const mbedtls_rsa_context* rsa = mbedtls_pk_rsa(pk);
  status = mbedtls_rsa_check_pubkey(rsa);
  if (status != 0) {
    return status;
  }
  return mbedtls_rsa_get_len(rsa) == kSealBlockSize ? 0 : MBEDTLS_ERR_RSA_KEY_CHECK_FAILED;
}

// Raw RSA over each 128-byte block of `document`, then base64 of the concatenated results.
int sealBlocks(mbedtls_rsa_context& rsa, const std::string& document,
               char (&sealed)[kSealedTextSize]) {
  const std::size_t blocks = (document.size() + kSealBlockSize - 1) / kSealBlockSize;
  if (blocks > kMaxSealBlocks) {
    return kBase64NoRoom;
  }
  std::array<unsigned char, kMaxSealBlocks * kSealBlockSize> cipher{};
  unsigned char plain[kSealBlockSize];
  for (std::size_t offset = 0; offset < document.size(); offset += kSealBlockSize) {
    std::memset(plain, 0, sizeof plain);
    std::memcpy(plain, document.data() + offset,
                std::min(kSealBlockSize, document.size() - offset));
    int status = mbedtls_rsa_public(&rsa, plain, cipher.data() + offset);
    if (status != 0) {
      return status;
    }
  }
  return base64_encode(sealed, cipher.data(), blocks * kSealBlockSize, kSealedTextSize);
}

}  // namespace

int sealWithKey(const unsigned char* pem, std::size_t pemSize, const std::string& document,
                char (&sealed)[kSealedTextSize]) {
  // Zeroed first: every failure below leaves it the empty text (base64_encode zeroes it too).
  std::memset(sealed, 0, kSealedTextSize);
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  int status = loadSealingKey(pk, pem, pemSize);
  if (status == 0) {
    status = sealBlocks(*mbedtls_pk_rsa(pk), document, sealed);
  }
  mbedtls_pk_free(&pk);
  return status;
}

int pubEncode(const std::string& document, char (&sealed)[kSealedTextSize]) {
  return sealWithKey(kEmbeddedPublicKey, kEmbeddedPublicKeySize, document, sealed);
}
