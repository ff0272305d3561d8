// SPDX-License-Identifier: Apache-2.0
#include "text/format_characters.h"

#include "text/text_escape.h"

namespace {

// Every code point of general category Cf, as ranges of consecutive code points. Made once from
// Python 3.11's unicodedata (Unicode 14.0.0) with
//   python3 -c 'import unicodedata as u; r = []
//   for p in range(0x110000):
//       if u.category(chr(p)) != "Cf": continue
//       if r and r[-1][1] == p - 1: r[-1][1] = p
//       else: r.append([p, p])
//   print(", ".join("{0x%04X, 0x%04X}" % tuple(x) for x in r))'
// tests/text/format_characters_test.cpp compares it with python3's unicodedata of that version.
constexpr unsigned kFormatRanges[][2] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}};

unsigned codePointOf(const unsigned char* c, std::size_t length) {
  constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  unsigned point = c[0] & kLeadBits[length];
  for (std::size_t i = 1; i < length; ++i) point = point << 6 | (c[i] & 0x3F);
  return point;
}

}  // namespace

bool isFormatCharacter(unsigned point) {
  for (const auto& range : kFormatRanges) {
    if (point >= range[0] && point <= range[1]) return true;
  }
  return false;
}

std::size_t findHiddenCharacter(const std::string& text, unsigned& point) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0, length; i < text.size(); i += length == 0 ? 1 : length) {
    length = utf8SequenceLength(bytes + i, text.size() - i);
    if (length == 0) continue;
    const unsigned found = codePointOf(bytes + i, length);
    if (isFormatCharacter(found) || found == 0x2028 || found == 0x2029) {
      point = found;
      return i;
    }
  }
  return std::string::npos;
}
