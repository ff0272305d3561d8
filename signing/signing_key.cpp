// SPDX-License-Identifier: Apache-2.0
#include "signing/signing_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <vector>

#include "keyfile/key_file.h"
#include "license/license_body.h"
#include "text/text_escape.h"

namespace {

// A raw Ed25519 private seed and a raw public key are each 32 bytes.
constexpr std::size_t kRawKeySize = 32;
constexpr std::size_t kSha256Size = 32;

// True when `key` is an Ed25519 key with its private half; `error` names the fault otherwise.
bool checkEd25519Key(const std::string& path, EVP_PKEY* key, std::string& error) {
  // EVP_PKEY_get0_type_name may return null, so the message falls back to a generic phrase.
  if (!EVP_PKEY_is_a(key, "ED25519")) {
    const char* type = EVP_PKEY_get0_type_name(key);
    error = shownName(path) + ": holds " +
            (type ? std::string(type) + " key" : "a key of another type") +
            ", not an Ed25519 private key";
    return false;
  }
  unsigned char secret[kRawKeySize];
  std::size_t size = sizeof secret;
  // The private half is read only to learn whether it exists and is 32 bytes long. The copy is
  // wiped straight after, and the error a public-only key leaves in OpenSSL's queue is cleared.
  const bool hasPrivate = EVP_PKEY_get_raw_private_key(key, secret, &size) == 1;
  OPENSSL_cleanse(secret, sizeof secret);
  ERR_clear_error();
  if (!hasPrivate || size != kRawKeySize) {
    error =
        shownName(path) + ": holds an Ed25519 public key; signing licenses needs the private key";
    return false;
  }
  return true;
}

// The raw public key and the key id of `key`; false with `error` set when the library fails.
bool publicKeyAndId(const std::string& path, EVP_PKEY* key, std::string& publicKey,
                    std::string& keyId, std::string& error) {
  unsigned char raw[kRawKeySize];
  std::size_t size = sizeof raw;
  unsigned char digest[kSha256Size];
  unsigned int digestSize = 0;
  if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != kRawKeySize ||
      EVP_Digest(raw, size, digest, &digestSize, EVP_sha256(), nullptr) != 1 ||
      digestSize != kSha256Size) {
    ERR_clear_error();
    error = shownName(path) + ": its public key cannot be derived";
    return false;
  }
  publicKey.assign(reinterpret_cast<const char*>(raw), size);
  // The id is the first kLicenseKeyIdSize bytes of the SHA-256 of the raw public key.
  keyId.assign(reinterpret_cast<const char*>(digest), kLicenseKeyIdSize);
  return true;
}

}  // namespace

std::unique_ptr<SigningKey> SigningKey::load(const std::string& path,
                                             const std::optional<std::string>& passphrase,
                                             std::string& error, std::string& warning) {
  EVP_PKEY* key = loadKeyFile(path, passphrase, {"PEM or DER, PKCS#8", "--signing-passphrase-file"},
                              error, warning);
  std::string publicKey, keyId;
  // Each step runs only if the previous one passed. On any failure the key is freed here, which is
  // harmless for null. On success, ownership passes to the SigningKey, whose destructor frees it.
  if (key == nullptr || !checkEd25519Key(path, key, error) ||
      !publicKeyAndId(path, key, publicKey, keyId, error)) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  // new is used rather than make_unique because the constructor is private.
  return std::unique_ptr<SigningKey>(new SigningKey(key, publicKey, keyId));
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

std::string SigningKey::sign(const std::string& message) const {
  std::string signature(kLicenseSignatureSize, '\0');
  std::size_t size = signature.size();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Ed25519 is signed in one EVP_DigestSign call, with no digest named at init. The result must be
  // exactly kLicenseSignatureSize bytes, or "" is returned.
  const bool signed_ =
      context != nullptr &&
      EVP_DigestSignInit_ex(context, nullptr, nullptr, nullptr, nullptr, key_, nullptr) == 1 &&
      EVP_DigestSign(context, reinterpret_cast<unsigned char*>(&signature[0]), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
      size == kLicenseSignatureSize;
  EVP_MD_CTX_free(context);
  ERR_clear_error();
  return signed_ ? signature : "";
}

std::string SigningKey::derivedSecret(const std::string& purpose) const {
  unsigned char seed[kRawKeySize];
  std::size_t size = sizeof seed;
  std::string secret(32, '\0');
  unsigned int length = 0;
  // The NUL bytes end both the fixed text and the purpose, so no two purposes hash the same bytes.
  // The digest covers this label and then the 32-byte seed.
  const std::string label = std::string("activation signing key derived secret") + '\0' + purpose + '\0';
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok = EVP_PKEY_get_raw_private_key(key_, seed, &size) == 1 && size == sizeof seed && context != nullptr &&
                  EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(context, label.data(), label.size()) == 1 &&
                  EVP_DigestUpdate(context, seed, sizeof seed) == 1 &&
                  EVP_DigestFinal_ex(context, reinterpret_cast<unsigned char*>(&secret[0]), &length) == 1 &&
                  length == secret.size();
  // The raw seed is wiped whether or not the derivation succeeded.
  OPENSSL_cleanse(seed, sizeof seed);
  EVP_MD_CTX_free(context);
  ERR_clear_error();
  // On failure the partly written secret is wiped before "" is returned.
  if (!ok) OPENSSL_cleanse(&secret[0], secret.size());
  return ok ? secret : "";
}
