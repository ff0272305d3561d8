// SPDX-License-Identifier: Apache-2.0
// Showing text taken from request files, whatever bytes it holds: as JSON strings that are always
// valid UTF-8, and quoted for a terminal with every control character escaped.
#pragma once

#include <cstddef>
#include <string>

// The length of the well-formed UTF-8 sequence at the start of `text` (`size` bytes available),
// or 0 when it does not begin with one (a stray continuation byte, an overlong form, a surrogate,
// a code point above U+10FFFF, a truncated sequence).
std::size_t utf8SequenceLength(const unsigned char* text, std::size_t size);

// Whether the well-formed UTF-8 sequence at `c` is a control character: C0, DEL or C1.
bool isControlCharacter(const unsigned char* c);

// `text` as a JSON string, in double quotes: quote and backslash escaped, \b \f \n \r \t, other
// bytes below 0x20 as \u00xx; well-formed UTF-8 copied; each byte that is not part of
// well-formed UTF-8 written as \ufffd, the replacement character.
std::string jsonString(const std::string& text);

// `text` in double quotes for a terminal: quote and backslash escaped, \n \r \t, other bytes below
// 0x20 and 0x7F as \xNN, the C1 controls U+0080 to U+009F as \u00NN, the characters that reorder
// or hide text (bidirectional controls, line and paragraph separators, zero-width characters, the
// byte order mark and every other format character, category Cf) as \uNNNN (\UNNNNNNNN above
// U+FFFF), each byte that is not part of well-formed UTF-8 as \xNN; other
// well-formed UTF-8 copied.
std::string shownString(const std::string& text);

// A file name for a sentence: as it is when shownString would change nothing in it, it holds
// no ": " (which could pass for the end of a name and a verdict) and it neither is empty nor
// begins or ends with a space (which a sentence would not show), otherwise as shownString
// writes it.
std::string shownName(const std::string& name);

// `byte` as a sentence names it: "0x" and two upper-case hex digits.
std::string hexByte(unsigned char byte);
