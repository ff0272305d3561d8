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

// Decodes any key form OpenSSL knows (PEM or DER, PKCS#1 or PKCS#8, encrypted or not), an
// encrypted one with `passphrase`, which is never asked for. Null with `error` set when nothing
// decodes; `forms` names the forms the tool reads, for that sentence ("PEM or DER, PKCS#8").
EVP_PKEY* decodeKey(const std::string& path, const std::vector<unsigned char>& bytes,
                    const std::optional<std::string>& passphrase, const std::string& forms,
                    std::string& error);

// The private key in the file at `path`: read (bounded in size), decoded as decodeKey does, and
// the file's bytes cleansed. `warning` is set (or cleared) as keyFileModeWarning says. Null with
// `error` set when the file cannot be read or nothing decodes.
EVP_PKEY* loadKeyFile(const std::string& path, const std::optional<std::string>& passphrase,
                      const std::string& forms, std::string& error, std::string& warning);

// The passphrase in the file at `path`: its first line, without the newline. On failure returns
// nothing and sets `error` to a sentence naming the file.
std::optional<std::string> readPassphraseFile(const std::string& path, std::string& error);
