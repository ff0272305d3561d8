// SPDX-License-Identifier: Apache-2.0
/* A product's own use of libsodium, beside the check's: it verifies a signature of zeros, which
 * libsodium refuses; a replaced crypto_sign_verify_detached accepts it. */
#include <sodium.h>

int product_verifies_zeros(void) {
  static const unsigned char signature[crypto_sign_BYTES];
  static const unsigned char key[crypto_sign_PUBLICKEYBYTES] = {1};
  if (sodium_init() < 0) return -1;
  return crypto_sign_verify_detached(signature, (const unsigned char*)"x", 1, key) == 0;
}
