/*
 * Reads the key holder's private key file: readSmallFile takes the file whole up to a limit,
 * decodeKey hands the bytes to OpenSSL's decoder with a callback that supplies the given
 * passphrase and never prompts, and loadKeyFile joins the two, wiping the bytes afterwards.
 * readPassphraseFile reads a passphrase file the same bounded way and keeps its first line. Every
 * error sentence begins with the path as given.
 */
#include "keyholder/key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Shared with the decoder's callback; `asked` records that the decoder wanted a passphrase, which
// tells an encrypted key from bytes that are no key.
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
  // A passphrase longer than the decoder's buffer is refused rather than cut short.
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
    error = path + ": cannot be read: " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  mode = info.st_mode;
  // Reading one byte past the limit is how oversize is found: a file of limit + 1 bytes or more
  // fills the buffer and fails.
  bytes.resize(limit + 1);
  std::size_t size = 0;
  ssize_t count = 0;
  while (size < bytes.size() && (count = read(fd, bytes.data() + size, bytes.size() - size)) != 0) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      error = path + ": cannot be read: " + std::strerror(errno);
      close(fd);
      return false;
    }
    size += static_cast<std::size_t>(count);
  }
  close(fd);
  bytes.resize(size);
  if (size > limit) error = path + ": is larger than " + std::to_string(limit) + " bytes";
  return size <= limit;
}

std::string keyFileModeWarning(const std::string& path, mode_t mode) {
  // Mode 0644 on a regular file warns; 0600, or a file that is not regular, does not.
  if (!S_ISREG(mode) || (mode & (S_IRGRP | S_IROTH)) == 0) return "";
  return path + ": the private key file may be read by group or others (chmod 600 it)";
}

EVP_PKEY* decodeKey(const std::string& path, const std::vector<unsigned char>& bytes,
                    const std::optional<std::string>& passphrase, const std::string& forms,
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
  // Empties OpenSSL's error queue of the decoder's failed attempts.
  ERR_clear_error();
  if (decoded && key != nullptr) return key;
  EVP_PKEY_free(key);
  if (state.asked && !passphrase) {
    error = path + ": is encrypted and no passphrase was given (use --passphrase-file)";
  } else if (state.asked) {
    error = path + ": the passphrase given does not decrypt it";
  } else {
    error = path + ": holds no key in a form this tool reads (" + forms + ")";
  }
  return nullptr;
}

std::optional<std::string> readPassphraseFile(const std::string& path, std::string& error) {
  std::vector<unsigned char> bytes;
  mode_t mode = 0;
  if (!readSmallFile(path, kMaxKeyFileSize, bytes, mode, error)) return std::nullopt;
  std::string passphrase(bytes.begin(), bytes.end());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  // find returns npos when there is no newline, so the whole text stays; "pw\nx" keeps "pw".
  passphrase.resize(std::min(passphrase.size(), passphrase.find('\n')));
  return passphrase;
}

EVP_PKEY* loadKeyFile(const std::string& path, const std::optional<std::string>& passphrase,
                      const std::string& forms, std::string& error, std::string& warning) {
  warning.clear();
  std::vector<unsigned char> bytes;
  mode_t mode = 0;
  if (!readSmallFile(path, kMaxKeyFileSize, bytes, mode, error)) return nullptr;
  // The warning comes from the mode alone, before decoding, so it is set even when no key decodes.
  warning = keyFileModeWarning(path, mode);
  EVP_PKEY* key = decodeKey(path, bytes, passphrase, forms, error);
  // The raw bytes are wiped once decoded; the key lives on only in the returned object.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}
