// SPDX-License-Identifier: Apache-2.0
// The key holder's RSA private key, loaded once and used for the raw private operation on each
// 128-byte block of a sealed request. The key lives only in this object and is freed with it.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "keyfile/key_file.h"  // readPassphraseFile

constexpr std::size_t kOpenBlockSize = 128;  // a 1024-bit modulus

class OpeningKey {
 public:
  // Loads the key file at `path`: PEM or DER, PKCS#1 or PKCS#8, encrypted ones decrypted with
  // `passphrase`. Accepts only an RSA private key with a 1024-bit modulus that passes the
  // library's key check. On refusal returns null and sets `error` to a sentence naming the file
  // and the fault. `warning` is set (or cleared) for a key file that group or others may read.
  static std::unique_ptr<OpeningKey> load(const std::string& path,
                                          const std::optional<std::string>& passphrase,
                                          std::string& error, std::string& warning);
  ~OpeningKey();
  OpeningKey(const OpeningKey&) = delete;
  // A copy of the key with a context of its own, for another thread: one context must not be
  // used by two threads at once. Null with `error` set when the library fails.
  std::unique_ptr<OpeningKey> duplicate(std::string& error) const;
  OpeningKey& operator=(const OpeningKey&) = delete;

  enum class Block { kOpened, kNotBelowModulus, kFailed };
  // m = c^d mod N for the 128 big-endian bytes at `cipher`, written as 128 big-endian bytes to
  // `plain`; kNotBelowModulus when c is not below N.
  Block open(const unsigned char* cipher, unsigned char* plain) const;

 private:
  OpeningKey(EVP_PKEY* key, EVP_PKEY_CTX* context,
             const std::array<unsigned char, kOpenBlockSize>& modulus)
      : key_(key), context_(context), modulus_(modulus) {}

  EVP_PKEY* key_;
  EVP_PKEY_CTX* context_;  // set up once for raw decryption
  std::array<unsigned char, kOpenBlockSize> modulus_;
};
