// SPDX-License-Identifier: Apache-2.0
// The key holder's Ed25519 signing key, which signs activation licenses. The key lives only in
// this object and is freed with it; it is never written anywhere.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>

class SigningKey {
 public:
  // Loads the key file at `path`: PEM or DER PKCS#8, an encrypted one decrypted with `passphrase`
  // (never asked for). Accepts only an Ed25519 private key. On refusal returns null and sets
  // `error` to a sentence naming the file and the fault. `warning` is set (or cleared) for a key
  // file that group or others may read.
  static std::unique_ptr<SigningKey> load(const std::string& path,
                                          const std::optional<std::string>& passphrase,
                                          std::string& error, std::string& warning);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The 32-byte raw public key, and its id: the first 8 bytes of its SHA-256.
  const std::string& publicKey() const { return publicKey_; }
  const std::string& keyId() const { return keyId_; }

  // The 64-byte pure Ed25519 signature (RFC 8032) of `message`; "" when the library fails.
  std::string sign(const std::string& message) const;

  // A 32-byte secret for `purpose`, derived from the private key (the SHA-256 of a label, the
  // purpose and the key), for a use that signs nothing; "" when the library fails.
  std::string derivedSecret(const std::string& purpose) const;

 private:
  SigningKey(EVP_PKEY* key, std::string publicKey, std::string keyId)
      : key_(key), publicKey_(std::move(publicKey)), keyId_(std::move(keyId)) {}

  EVP_PKEY* key_;
  std::string publicKey_;
  std::string keyId_;
};
