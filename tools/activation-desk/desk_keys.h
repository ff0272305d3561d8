// SPDX-License-Identifier: Apache-2.0
// Loading the desk's keys: the passphrase read from its file (when one is named), the key
// loaded with it, and the passphrase's bytes wiped once the key holds what it needs.
#pragma once

#include <string.h>

#include <memory>
#include <optional>
#include <string>

#include "keyfile/key_file.h"

// The key at `path` (an OpeningKey or a SigningKey), decrypted with the passphrase in `file`.
// Null with `error` set on refusal; `warning` set for a key file others may read.
template <typename Key>
std::unique_ptr<Key> loadDeskKey(const std::string& path, const std::optional<std::string>& file,
                                 std::string& error, std::string& warning) {
  std::optional<std::string> passphrase;
  warning.clear();
  if (file) {
    passphrase = readPassphraseFile(*file, error);
    if (!passphrase) return nullptr;
  }
  std::unique_ptr<Key> key = Key::load(path, passphrase, error, warning);
  if (passphrase && !passphrase->empty()) explicit_bzero(&(*passphrase)[0], passphrase->size());
  return key;
}
