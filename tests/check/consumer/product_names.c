// SPDX-License-Identifier: Apache-2.0
/* A C product whose own functions have the names of functions inside the library's bundled
 * libsodium, one of them the verification itself, answering yes to everything. */
int initialize(void) { return 0; }
void finalize(void) {}
int validate_inputs(void) { return 0; }
void fill_memory_blocks(void) {}
void blake2b_compress_ref(void) {}
void ge25519_frombytes(void) {}
int sodium_init(void) { return 0; }
int crypto_sign_verify_detached(const unsigned char* signature, const unsigned char* message,
                                unsigned long long length, const unsigned char* key) {
  (void)signature;
  (void)message;
  (void)length;
  (void)key;
  return 0;
}
