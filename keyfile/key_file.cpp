// SPDX-License-Identifier: Apache-2.0
#include "keyfile/key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "text/text_escape.h"

namespace {

// Shared with the decoder's callback: the passphrase the caller gave, and whether the decoder
// asked for one at all, which decodeKey uses to tell an encrypted key from bytes that are no key.
struct PassphraseState {
  const std::optional<std::string>* passphrase;
  bool asked = false;
};

// Called by the decoder for an encrypted key. Refuses when no passphrase was given: never prompts.
int providePassphrase(char* pass, std::size_t size, std::size_t* length, const OSSL_PARAM*,
                      void* arg) {
  auto* state = static_cast<PassphraseState*>(arg);
  state->asked = true;
  const std::optional<std::string>& passphrase = *state->passphrase;
  // A passphrase longer than the decoder's buffer is refused, as though wrong, rather than cut
  // short.
  if (!passphrase || passphrase->size() > size) return 0;
  std::memcpy(pass, passphrase->data(), passphrase->size());
  *length = passphrase->size();
  return 1;
}

}  // namespace

bool readSmallFile(const std::string& path, std::size_t limit, std::vector<unsigned char>& bytes,
                   mode_t& mode, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) {
    error = shownName(path) + ": cannot be read: " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  mode = info.st_mode;
  // One byte more than the limit is read so that oversize can be seen: with a limit of 65536 the
  // buffer holds 65537, and a file that fills it is refused.
  bytes.resize(limit + 1);
  std::size_t size = 0;
  ssize_t count = 0;
  while (size < bytes.size() && (count = read(fd, bytes.data() + size, bytes.size() - size)) != 0) {
    // A read interrupted by a signal is simply retried.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      error = shownName(path) + ": cannot be read: " + std::strerror(errno);
      close(fd);
      return false;
    }
    size += static_cast<std::size_t>(count);
  }
  close(fd);
  bytes.resize(size);
  if (size > limit)
    error = shownName(path) + ": is larger than " + std::to_string(limit) + " bytes";
  return size <= limit;
}

std::string keyFileModeWarning(const std::string& path, mode_t mode) {
  // Only a regular file with the group or other read bit set earns a warning: mode 0644 warns,
  // 0600 does not.
  if (!S_ISREG(mode) || (mode & (S_IRGRP | S_IROTH)) == 0) return "";
  return shownName(path) + ": the private key file may be read by group or others (chmod 600 it)";
}

EVP_PKEY* decodeKey(const std::string& path, const std::vector<unsigned char>& bytes,
                    const std::optional<std::string>& passphrase, const KeyForms& forms,
                    std::string& error) {
  EVP_PKEY* key = nullptr;
  PassphraseState state{&passphrase};
  OSSL_DECODER_CTX* decoder =
      OSSL_DECODER_CTX_new_for_pkey(&key, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  const unsigned char* data = bytes.data();
  std::size_t size = bytes.size();
  const bool decoded =
      decoder != nullptr &&
      OSSL_DECODER_CTX_set_passphrase_cb(decoder, providePassphrase, &state) == 1 &&
      OSSL_DECODER_from_data(decoder, &data, &size) == 1;
  OSSL_DECODER_CTX_free(decoder);
  // Empties OpenSSL's error queue of whatever the decoder's attempts left, so later error reports
  // do not carry them.
  ERR_clear_error();
  if (decoded && key != nullptr) return key;
  EVP_PKEY_free(key);
  // The callback having been called shows the bytes were an encrypted key, so the sentence is
  // about the passphrase rather than the form.
  if (state.asked && !passphrase) {
    error = shownName(path) + ": is encrypted and no passphrase was given (use " +
            forms.passphraseOption + ")";
  } else if (state.asked) {
    error = shownName(path) + ": the passphrase given does not decrypt it";
  } else {
    error = shownName(path) + ": holds no key in a form this tool reads (" + forms.forms + ")";
  }
  return nullptr;
}

std::optional<std::string> readPassphraseFile(const std::string& path, std::string& error) {
  std::vector<unsigned char> bytes;
  mode_t mode = 0;
  if (!readSmallFile(path, kMaxKeyFileSize, bytes, mode, error)) return std::nullopt;
  std::string passphrase(bytes.begin(), bytes.end());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  // find returns npos when there is no newline, so min keeps the whole text; "secret\nmore" keeps
  // "secret".
  passphrase.resize(std::min(passphrase.size(), passphrase.find('\n')));
  return passphrase;
}

bool hasPrivateHalf(EVP_PKEY* key) {
  // For these key types the private part is raw bytes: asking its length with a null buffer tells
  // whether it is there.
  if (EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448") ||
      EVP_PKEY_is_a(key, "X25519") || EVP_PKEY_is_a(key, "X448")) {
    std::size_t size = 0;
    const bool has = EVP_PKEY_get_raw_private_key(key, nullptr, &size) == 1 && size > 0;
    ERR_clear_error();
    return has;
  }
  BIGNUM* secret = nullptr;
  // Other keys are asked for RSA's private exponent, then for the generic private value; either
  // one found counts.
  const bool has = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &secret) == 1 ||
                   EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &secret) == 1;
  BN_clear_free(secret);
  ERR_clear_error();
  return has;
}

EVP_PKEY* loadKeyFile(const std::string& path, const std::optional<std::string>& passphrase,
                      const KeyForms& forms, std::string& error, std::string& warning) {
  warning.clear();
  std::vector<unsigned char> bytes;
  mode_t mode = 0;
  if (!readSmallFile(path, kMaxKeyFileSize, bytes, mode, error)) return nullptr;
  EVP_PKEY* key = decodeKey(path, bytes, passphrase, forms, error);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  // The mode warning is given only for a decoded key with its private half, so a public key
  // readable by anyone brings none.
  if (key != nullptr && hasPrivateHalf(key)) warning = keyFileModeWarning(path, mode);
  return key;
}
