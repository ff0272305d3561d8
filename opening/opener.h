// SPDX-License-Identifier: Apache-2.0
// Opening a sealed request: base64-decode, the raw private operation on each 128-byte block, the
// document up to its zero padding, then the document's checks.
#pragma once

#include <string>

#include "opening/fault.h"
#include "opening/opening_key.h"
#include "opening/request_check.h"

constexpr std::size_t kMaxOpenBlocks = 58;  // the most a request file holds: 7424 bytes
// The most text read from a file: far more than the 9900 base64 characters of the largest
// request with the line breaks and spaces mail and editors add. Reading stops there, or as soon
// as the text decodes to more than kMaxOpenBlocks blocks, whatever follows.
constexpr std::size_t kMaxRequestText = 65536;

struct Opening {
  Fault fault = Fault::kNone;
  std::string sentence;    // the fault in one sentence that names the file; "" when verified
  std::string document;    // the opened document's bytes, once the blocks opened to one
  RequestMembers members;  // as far as the document parsed
  bool verified() const { return fault == Fault::kNone; }
};

// How a file is named in sentences: its path, or "standard input" for "-".
std::string displayName(const std::string& path);

// Opens and verifies the sealed text `text` of the file called `name`.
Opening openSealedText(const OpeningKey& key, const std::string& name, const std::string& text);

// Reads the file at `path` ("-" is standard input) in pieces and opens it, in memory bounded by
// the largest request whatever the file's size; reading stops (bad-length) once the text is
// longer than kMaxRequestText bytes or decodes to more than a request's blocks.
Opening openRequestFile(const OpeningKey& key, const std::string& path);
