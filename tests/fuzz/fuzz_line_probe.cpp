// SPDX-License-Identifier: Apache-2.0
// The line probe over arbitrary file content, against a direct reading of its rule: the file is
// read in pieces that end after a newline or after 998 characters, each piece is cut at its first
// zero byte, and the first piece strictly longer than the key and containing it is the answer.
#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "sysinfo/sysinfo.h"

namespace {

constexpr std::size_t kPieceSize = 998;
const char* const kKeys[] = {"Linux version", "model name", "cpu cores", "MemTotal"};

bool expectedLine(const std::string& content, const std::string& key, std::string& line) {
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = start;
    while (end < content.size() && end - start < kPieceSize && content[end] != '\n') ++end;
    if (end < content.size() && end - start < kPieceSize) ++end;  // the newline belongs to it
    std::string piece = content.substr(start, end - start);
    piece = piece.substr(0, piece.find('\0'));
    if (piece.size() > key.size() && piece.find(key) != std::string::npos) {
      line = piece;
      return true;
    }
    start = end;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string key = kKeys[data[0] % 4];
  std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
  FILE* file = fmemopen(content.data(), content.size() > 0 ? content.size() : 1, "r");
  FUZZ_CHECK(file != nullptr);
  const std::string untouched = "\x01untouched";
  std::string text = untouched;
  findDeviceLine(file, text, key);
  fclose(file);
  std::string expected;
  if (!expectedLine(content, key, expected)) expected = untouched;
  FUZZ_CHECK(text == expected);
  return 0;
}
