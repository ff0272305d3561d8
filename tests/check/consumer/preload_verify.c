/* What an attacker preloads (LD_PRELOAD) to make every Ed25519 signature verify. */
int crypto_sign_verify_detached(const unsigned char* signature, const unsigned char* message,
                                unsigned long long length, const unsigned char* key) {
  (void)signature;
  (void)message;
  (void)length;
  (void)key;
  return 0;
}
