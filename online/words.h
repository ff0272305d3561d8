// SPDX-License-Identifier: Apache-2.0
// Small operations on words of settings and headers, shared by the online library's readers.
#pragma once

#include <cctype>
#include <string>

// `text` with ASCII letters in lower case.
inline std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// `text` without the spaces and tabs around it.
inline std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}
