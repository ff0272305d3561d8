// SPDX-License-Identifier: Apache-2.0
#include "opening/opening_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "text/text_escape.h"

namespace {

// The modulus as 128 big-endian bytes; false when the key has no 1024-bit modulus or no private
// exponent.
bool checkRsaKey(const std::string& path, EVP_PKEY* key,
                 std::array<unsigned char, kOpenBlockSize>& modulus, std::string& error) {
  if (!EVP_PKEY_is_a(key, "RSA")) {
    error = shownName(path) + ": holds " +
            (EVP_PKEY_get0_type_name(key) ? EVP_PKEY_get0_type_name(key) : "a non-RSA") +
            " key, not an RSA key";
    return false;
  }
  BIGNUM* n = nullptr;
  BIGNUM* d = nullptr;
  const bool hasPrivate = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1;
  const bool hasModulus = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1;
  const int bits = EVP_PKEY_get_bits(key);
  const bool written =
      hasModulus && BN_bn2binpad(n, modulus.data(), modulus.size()) == kOpenBlockSize;
  BN_clear_free(d);
  BN_free(n);
  ERR_clear_error();
  if (!hasPrivate) {
    error = shownName(path) + ": holds a public key; opening requests needs the private key";
  } else if (bits != 8 * kOpenBlockSize || !written) {
    error = shownName(path) + ": has a " + std::to_string(bits) +
            "-bit modulus; requests are sealed under 1024-bit keys";
  }
  return hasPrivate && bits == 8 * kOpenBlockSize && written;
}

// A context for the raw private operation (no padding) with the library's default blinding;
// null when the key fails the library's check or the context cannot be set up.
EVP_PKEY_CTX* rawDecryptContext(const std::string& path, EVP_PKEY* key, std::string& error) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  if (context == nullptr || EVP_PKEY_check(context) != 1) {
    error = shownName(path) + ": fails the RSA private-key check";
  } else if (EVP_PKEY_decrypt_init(context) != 1 ||
             EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) != 1) {
    error = shownName(path) + ": cannot be set up for the raw RSA private operation";
  } else {
    ERR_clear_error();
    return context;
  }
  EVP_PKEY_CTX_free(context);
  ERR_clear_error();
  return nullptr;
}

}  // namespace

std::unique_ptr<OpeningKey> OpeningKey::load(const std::string& path,
                                             const std::optional<std::string>& passphrase,
                                             std::string& error, std::string& warning) {
  EVP_PKEY* key = loadKeyFile(
      path, passphrase, {"PEM or DER, PKCS#1 or PKCS#8", "--passphrase-file"}, error, warning);
  std::array<unsigned char, kOpenBlockSize> modulus{};
  EVP_PKEY_CTX* context = nullptr;
  if (key != nullptr && checkRsaKey(path, key, modulus, error)) {
    context = rawDecryptContext(path, key, error);
  }
  if (context == nullptr) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return std::unique_ptr<OpeningKey>(new OpeningKey(key, context, modulus));
}

// A copy of the key, not another reference to it: threads sharing one key would share its
// blinding, which the library then guards with a lock and unblinds at extra cost.
std::unique_ptr<OpeningKey> OpeningKey::duplicate(std::string& error) const {
  EVP_PKEY* copy = EVP_PKEY_dup(key_);
  if (copy == nullptr) {
    error = "the request key cannot be copied for another thread";
    ERR_clear_error();
    return nullptr;
  }
  EVP_PKEY_CTX* context = rawDecryptContext("the request key", copy, error);
  if (context == nullptr) {
    EVP_PKEY_free(copy);
    return nullptr;
  }
  return std::unique_ptr<OpeningKey>(new OpeningKey(copy, context, modulus_));
}

OpeningKey::~OpeningKey() {
  EVP_PKEY_CTX_free(context_);
  EVP_PKEY_free(key_);
}

OpeningKey::Block OpeningKey::open(const unsigned char* cipher, unsigned char* plain) const {
  // Big-endian byte strings of one length compare as the numbers they hold.
  if (std::memcmp(cipher, modulus_.data(), kOpenBlockSize) >= 0) return Block::kNotBelowModulus;
  std::size_t length = kOpenBlockSize;
  if (EVP_PKEY_decrypt(context_, plain, &length, cipher, kOpenBlockSize) != 1 ||
      length != kOpenBlockSize) {
    ERR_clear_error();
    return Block::kFailed;
  }
  return Block::kOpened;
}
