// SPDX-License-Identifier: Apache-2.0
// The public keys this library trusts, compiled in from ACTIVATION_LICENSE_PUBLIC_KEYS: each
// key's raw 32 bytes and its key id, the first 8 bytes of SHA-256 of those bytes.
#pragma once

#include <cstddef>

struct TrustedKey {
  unsigned char id[8];
  unsigned char key[32];
};

struct TrustStore {
  const TrustedKey* keys;
  std::size_t count;
  bool development;  // one of the keys is the development signing key
};

// The keys compiled in (generated at build time by make_trusted_keys).
TrustStore compiledTrustStore();

// activation_check_version()'s text: the library's version and the key ids it trusts, the
// development key marked.
const char* compiledVersionText();
