// SPDX-License-Identifier: Apache-2.0
// Checking an opened request document: strict JSON of exactly the members the request tool
// writes, all text, with the platform, product and version it writes, disk facts no longer than
// the disk's identity fields and without a zero byte, and fingerprints and hardware addresses as
// the tool makes them.
#pragma once

#include <string>

#include "opening/fault.h"
#include "request/styled_json.h"

// How deeply arrays and objects may nest in a document or its deviceInfo text. A request nests
// one level deep; a text nested deeper is refused before the JSON reader sees it.
constexpr std::size_t kMaxRequestDepth = 16;

// The members of an opened request: `outer` holds the six outer members, `deviceInfo` as the text
// it carries; `device` the eight members of that text.
struct RequestMembers {
  StringMembers outer;
  StringMembers device;
};

// Parses and checks `document`. Returns Fault::kNone, or kBadDocument, kFingerprintMismatch or
// kInvalidAddress with `problem` saying what was found (a phrase without the file's name).
// `members` holds every member when the document parsed (verified, or either of the last two
// faults), and none after kBadDocument.
Fault checkRequestDocument(const std::string& document, RequestMembers& members,
                           std::string& problem);
