// Issuing an activation license: the payload signed into a body, and the armoured file written
// whole or not at all.
#pragma once

#include <string>

#include "keyholder/signing_key.h"
#include "license/license_payload.h"

// The license body of `payload`, signed with `key`: "Ed", the key's id, the signature of the
// message over them and the payload's bytes, then those bytes. "" when signing fails.
std::string signLicense(const SigningKey& key, const LicensePayload& payload);

// Writes `text` as the new file `path`: into a file created exclusively beside it, synced, then
// renamed into place and the folder synced. An existing `path` is replaced only when `replace`;
// otherwise it is left as it was and `exists` is set. False with `error` (a sentence naming the
// path) on any failure, which leaves no temporary file behind.
bool writeLicenseFile(const std::string& path, const std::string& text, bool replace, bool& exists,
                      std::string& error);
