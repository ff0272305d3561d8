// SPDX-License-Identifier: Apache-2.0
// Issuing an activation license: the payload signed into a body, and the armoured file written
// whole or not at all.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "signing/signing_key.h"
#include "license/license_payload.h"

// The license body of `payload`, signed with `key`: "Ed", the key's id, the signature of the
// message over them and the payload's bytes, then those bytes. "" when signing fails.
std::string signLicense(const SigningKey& key, const LicensePayload& payload);

// A file the command reads (a key, a passphrase file, the request), which the license never
// replaces, known by its device and inode so that any name of it is recognised.
struct InputFile {
  dev_t device;
  ino_t inode;
  std::string role;  // for the refusal: "the signing key (--signing-key)"
};

// How the license file may be written: whether an existing license is replaced, and the files
// that never are.
struct LicenseOutput {
  bool replace = false;
  std::vector<InputFile> inputs;
};

enum class WriteFault {
  kNone,
  kExists,    // a regular file is there and `replace` is off: --force would replace it
  kNotAFile,  // a directory, symbolic link, device, FIFO or socket is there: never replaced
  kInput,     // one of the inputs is there: never replaced
  kFailed,    // the system refused (no folder, no room, no permission, ...)
};

// Writes `text` as the file `path` whole or not at all. The text goes into an unnamed file in
// the folder (O_TMPFILE), which is synced and then linked in under the name; where the
// filesystem has no unnamed files, into a short hidden name of its own, with SIGINT, SIGTERM,
// SIGHUP and SIGQUIT held back until that name is gone, so that no interrupted run leaves one.
// Whatever is at `path` is looked at without following a symbolic link: only a regular file that
// is none of `output.inputs` is replaced, and only when `output.replace`; the replacement is
// atomic, and undone when the file there changed since it was looked at. Returns false with
// `fault` and `error` (a sentence naming the path) when the license is not in place; true when
// it is, with `warning` set when its folder could not be synced afterwards.
bool writeLicenseFile(const std::string& path, const std::string& text, const LicenseOutput& output,
                      WriteFault& fault, std::string& error, std::string& warning);
