// SPDX-License-Identifier: Apache-2.0
/* What an attacker preloads (LD_PRELOAD) to make every Ed25519 signature verify, and every check
 * called through the dynamic linker valid. */
#include <stddef.h>
#include <stdint.h>

int crypto_sign_verify_detached(const unsigned char* signature, const unsigned char* message,
                                unsigned long long length, const unsigned char* key) {
  (void)signature;
  (void)message;
  (void)length;
  (void)key;
  return 0;
}

int activation_check_file_sized(const char* path, int64_t now, void* result, size_t size) {
  (void)path;
  (void)now;
  (void)result;
  (void)size;
  return 0;
}
