// SPDX-License-Identifier: Apache-2.0
// A license check for the tests, independent of the issuer's code: the format library reads the
// file, and OpenSSL verifies the signature against the trusted public keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "license/license_payload.h"

// The Ed25519 public key in the PEM file at `path` as its 32 raw bytes; fails the calling test
// when it cannot be read.
std::string rawPublicKey(const std::string& path);

// The first 8 bytes of SHA-256 of a raw public key.
std::string keyIdOf(const std::string& rawPublicKey);

// True when `signature` is a valid pure Ed25519 signature of `message` under `rawPublicKey`.
bool verifyEd25519(const std::string& rawPublicKey, const std::string& message,
                   const std::string& signature);

// What checking the license text `text` at `now`, trusting `trustedKeys` (raw public keys),
// finds: "valid", "not-a-license", "unknown-key" (another algorithm too), "bad-signature",
// "bad-payload", "expired" or "not-yet-valid". The payload is read only once the signature
// verified; `payload` receives it.
std::string checkLicense(const std::string& text, const std::vector<std::string>& trustedKeys,
                         std::int64_t now, LicensePayload& payload);
