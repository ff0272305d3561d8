// SPDX-License-Identifier: Apache-2.0
// Reading the key holder's private key files: the file itself, bounded in size; its passphrase
// file; and decoding any form OpenSSL knows, never prompting for a passphrase.
#pragma once

#include <openssl/types.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

constexpr std::size_t kMaxKeyFileSize = 64 * 1024;  // far above any key file

// The whole file at `path`, at most `limit` bytes; false with the system's reason (or "is larger
// than ...") in `error`. `mode` receives the file's mode.
bool readSmallFile(const std::string& path, std::size_t limit, std::vector<unsigned char>& bytes,
                   mode_t& mode, std::string& error);

// The warning for a private key file that group or others may read (a regular file with mode
// `mode`); "" when none is due.
std::string keyFileModeWarning(const std::string& path, mode_t mode);

// What the sentences about a key file say of the key: the forms the tool reads ("PEM or DER,
// PKCS#8") and the option that gives its passphrase ("--passphrase-file").
struct KeyForms {
  const char* forms;
  const char* passphraseOption;
};

// Decodes any key form OpenSSL knows (PEM or DER, PKCS#1 or PKCS#8, encrypted or not), an
// encrypted one with `passphrase`, which is never asked for. Null with `error` set when nothing
// decodes, naming `forms` or, for an encrypted key without a passphrase, the option to give.
EVP_PKEY* decodeKey(const std::string& path, const std::vector<unsigned char>& bytes,
                    const std::optional<std::string>& passphrase, const KeyForms& forms,
                    std::string& error);

// Whether `key` holds a private half (a public key alone does not).
bool hasPrivateHalf(EVP_PKEY* key);

// The private key in the file at `path`: read (bounded in size), decoded as decodeKey does, and
// the file's bytes cleansed. `warning` is set as keyFileModeWarning says once the file decoded to
// a key with its private half (a public key may be read by anyone), and cleared otherwise. Null
// with `error` set when the file cannot be read or nothing decodes.
EVP_PKEY* loadKeyFile(const std::string& path, const std::optional<std::string>& passphrase,
                      const KeyForms& forms, std::string& error, std::string& warning);

// The passphrase in the file at `path`: its first line, without the newline. On failure returns
// nothing and sets `error` to a sentence naming the file.
std::optional<std::string> readPassphraseFile(const std::string& path, std::string& error);
