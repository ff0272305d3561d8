// SPDX-License-Identifier: Apache-2.0
// Unicode's format characters (general category Cf): characters that are not shown themselves but
// change how the text around them is shown or read, such as the bidirectional controls, the
// zero-width characters, the byte order mark and the tag characters.
#pragma once

#include <cstddef>
#include <string>

// Whether the code point `point` is a format character (category Cf).
bool isFormatCharacter(unsigned point);

// The offset of the first character of the UTF-8 `text` that a name for people must not hold:
// a format character, or the line or paragraph separator (U+2028, U+2029), which break a line
// where no line break is seen. std::string::npos when there is none; `point` receives its code
// point. Bytes that are not well-formed UTF-8 are skipped (the caller refuses them otherwise).
std::size_t findHiddenCharacter(const std::string& text, unsigned& point);
