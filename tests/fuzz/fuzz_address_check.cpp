// SPDX-License-Identifier: Apache-2.0
// Address validation against a regular expression of the valid form: six two-digit hexadecimal
// groups (either case) joined by single "-", the all-zero address excluded.
#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "identity/identity.h"

namespace {

bool matchesPattern(const std::string& text) {
  static regex_t pattern;
  static const bool compiled =
      regcomp(&pattern, "^[0-9A-Fa-f]{2}(-[0-9A-Fa-f]{2}){5}$", REG_EXTENDED | REG_NOSUB) == 0;
  FUZZ_CHECK(compiled);
  return regexec(&pattern, text.c_str(), 0, nullptr, 0) == 0 && text != "00-00-00-00-00-00";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The text as a C string sees it: up to the first zero byte.
  const std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  const std::string copy = text;
  FUZZ_CHECK(CheckMacAddr(text.c_str()) == matchesPattern(text));
  FUZZ_CHECK(text == copy);
  return 0;
}
