// SPDX-License-Identifier: Apache-2.0
// The encoder against the crypto library's base64 for the same bytes, at every capacity from 0
// (no limit) to two past the exact fit: the same text whenever it fits, "no room" exactly when the
// text and its terminator do not fit, and an empty, fully cleared buffer after a failure.
#include <mbedtls/base64.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "seal/base64.h"

namespace {

// The crypto library's text of `data`; `needed` receives the buffer size it asks for.
std::string referenceText(const std::uint8_t* data, std::size_t size) {
  std::size_t needed = 0;
  mbedtls_base64_encode(nullptr, 0, &needed, data, size);
  std::vector<unsigned char> text(needed + 1);
  std::size_t written = 0;
  FUZZ_CHECK(mbedtls_base64_encode(text.data(), text.size(), &written, data, size) == 0);
  return std::string(text.begin(), text.begin() + written);
}

bool allZero(const std::vector<char>& buffer, std::size_t from) {
  for (std::size_t i = from; i < buffer.size(); ++i) {
    if (buffer[i] != '\0') return false;
  }
  return true;
}

void checkCapacity(const std::uint8_t* data, std::size_t size, const std::string& expected,
                   std::size_t capacity) {
  const std::size_t room = capacity > 0 ? capacity : expected.size() + 1;
  std::vector<char> out(room + 8, '\x5a');  // bytes past the capacity must not be touched
  const int status = base64_encode(out.data(), data, size, capacity);
  const bool fits = capacity == 0 || expected.size() < capacity;
  if (fits) {
    FUZZ_CHECK(status == static_cast<int>(expected.size()));
    FUZZ_CHECK(std::string(out.data(), expected.size()) == expected);
    FUZZ_CHECK(out[expected.size()] == '\0');
  } else {
    FUZZ_CHECK(status == kBase64NoRoom);
    FUZZ_CHECK(out[0] == '\0');
  }
  std::vector<char> tail(out.begin() + room, out.end());
  FUZZ_CHECK(tail == std::vector<char>(8, '\x5a'));
  out.resize(room);
  if (capacity > 0) FUZZ_CHECK(allZero(out, fits ? expected.size() : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string expected = referenceText(data, size);
  FUZZ_CHECK(expected.size() == base64TextLength(size));
  for (std::size_t capacity = 0; capacity <= expected.size() + 2; ++capacity) {
    checkCapacity(data, size, expected, capacity);
  }
  char out[4];
  FUZZ_CHECK(base64_encode(nullptr, data, size, 0) == kBase64MissingBuffer);
  FUZZ_CHECK(base64_encode(out, nullptr, size, sizeof out) == kBase64MissingBuffer);
  FUZZ_CHECK(out[0] == '\0');
  return 0;
}
