// SPDX-License-Identifier: Apache-2.0
#include "text/text_escape.h"

#include <cstdio>

#include "text/format_characters.h"

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The well-formed UTF-8 sequences by their lead byte: their length and the range of their second
// byte, which excludes overlong forms, surrogates and code points above U+10FFFF.
struct LeadByte {
  unsigned char first, last;
  std::size_t length;
  unsigned char low, high;
};
constexpr LeadByte kLeadBytes[] = {{0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF},
                                   {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F},
                                   {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
                                   {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F}};

// Characters that change how the text around them is shown, or show as nothing: the bidirectional
// controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), the line and paragraph
// separators, the zero-width characters and word joiners, and the byte order mark; besides them
// every other format character (category Cf).
constexpr unsigned kInvisible[][2] = {{0x061C, 0x061C}, {0x200B, 0x200F}, {0x2028, 0x202E},
                                      {0x2060, 0x2064}, {0x2066, 0x2069}, {0xFEFF, 0xFEFF}};

// The code point of the well-formed sequence of `length` bytes at `c`.
unsigned codePoint(const unsigned char* c, std::size_t length) {
  constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  unsigned point = c[0] & kLeadBits[length];
  for (std::size_t i = 1; i < length; ++i) point = point << 6 | (c[i] & 0x3F);
  return point;
}

bool isInvisible(unsigned point) {
  if (isFormatCharacter(point)) return true;  // the soft hyphen, tag characters, ...
  for (const auto& range : kInvisible) {
    if (point >= range[0] && point <= range[1]) return true;
  }
  return false;
}

// The escape of one byte or code point: `format` takes an int ("\\x%02X", "\\u%04x",
// "\\U%08X").
std::string escaped(const char* format, unsigned value) {
  char text[12];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The escape shared by both forms for quote, backslash and the common controls, or "".
const char* commonEscape(unsigned char byte) {
  switch (byte) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return "";
  }
}

// The JSON form of the well-formed character of `length` bytes at `c`.
std::string jsonCharacter(const unsigned char* c, std::size_t length) {
  if (*commonEscape(c[0]) != '\0') return commonEscape(c[0]);
  if (c[0] == '\b') return "\\b";
  if (c[0] == '\f') return "\\f";
  if (c[0] < 0x20) return escaped("\\u%04x", c[0]);
  return std::string(reinterpret_cast<const char*>(c), length);
}

// The terminal form of the well-formed character of `length` bytes at `c`.
std::string shownCharacter(const unsigned char* c, std::size_t length) {
  if (*commonEscape(c[0]) != '\0') return commonEscape(c[0]);
  if (c[0] < 0x20 || c[0] == 0x7F) return escaped("\\x%02X", c[0]);
  const unsigned point = codePoint(c, length);
  if ((point >= 0x80 && point < 0xA0) || isInvisible(point)) {
    return escaped(point > 0xFFFF ? "\\U%08X" : "\\u%04X", point);
  }
  return std::string(reinterpret_cast<const char*>(c), length);
}

// `text` in double quotes, each well-formed character in the form `character` gives it and each
// other byte as `invalid` (or as \xNN when that is null).
std::string quoted(const std::string& text,
                   std::string (*character)(const unsigned char*, std::size_t),
                   const char* invalid) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    // Printable ASCII but the quote and the backslash stands for itself in every form: a run of
    // it is copied at once.
    std::size_t plain = i;
    while (plain < text.size() && bytes[plain] >= 0x20 && bytes[plain] < 0x7F && bytes[plain] != '"' &&
           bytes[plain] != '\\') {
      ++plain;
    }
    if (plain > i) {
      out.append(text, i, plain - i);
      i = plain;
      continue;
    }
    const std::size_t length = utf8SequenceLength(bytes + i, text.size() - i);
    if (length == 0) {
      out += invalid != nullptr ? invalid : escaped("\\x%02X", bytes[i]);
      ++i;
    } else {
      out += character(bytes + i, length);
      i += length;
    }
  }
  return out + "\"";
}

}  // namespace

std::size_t utf8SequenceLength(const unsigned char* text, std::size_t size) {
  if (size == 0) return 0;
  if (text[0] < 0x80) return 1;
  for (const LeadByte& lead : kLeadBytes) {
    if (text[0] < lead.first || text[0] > lead.last) continue;
    if (size < lead.length || text[1] < lead.low || text[1] > lead.high) return 0;
    for (std::size_t i = 2; i < lead.length; ++i) {
      if (!isContinuation(text[i])) return 0;
    }
    return lead.length;
  }
  return 0;
}

bool isControlCharacter(const unsigned char* c) {
  return c[0] < 0x20 || c[0] == 0x7F || (c[0] == 0xC2 && c[1] < 0xA0);
}

std::string jsonString(const std::string& text) { return quoted(text, jsonCharacter, "\\ufffd"); }

std::string shownString(const std::string& text) { return quoted(text, shownCharacter, nullptr); }

std::string shownName(const std::string& name) {
  const std::string shown = shownString(name);
  const bool plain = shown.size() == name.size() + 2 && name.find(": ") == std::string::npos &&
                     !name.empty() && name.front() != ' ' && name.back() != ' ';
  return plain ? name : shown;
}

std::string hexByte(unsigned char byte) { return escaped("0x%02X", byte); }
