// SPDX-License-Identifier: Apache-2.0
#include "request/styled_json.h"

namespace {

// The escape for `c`, or nullptr when it is copied as it stands.
const char* shortEscape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

void appendControlEscape(std::string& out, unsigned char c) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += "\\u00";
  out += kDigits[c >> 4];
  out += kDigits[c & 0x0F];
}

}  // namespace

std::string quoteJsonString(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Compared as unsigned, so bytes 0x80 and above are not negative and are copied rather than
    // taken for control bytes.
    unsigned char c = static_cast<unsigned char>(ch);
    if (const char* escape = shortEscape(c)) {
      out += escape;
    } else if (c < 0x20) {
      appendControlEscape(out, c);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string renderStyledObject(const StringMembers& members) {
  if (members.empty()) {
    return "{}\n";
  }
  std::string out = "{\n";
  // Counts down so that only the last member has no comma: with three members, the first two end
  // in ",\n" and the third in "\n".
  std::size_t remaining = members.size();
  for (const auto& [name, value] : members) {
    out += "   ";
    out += quoteJsonString(name);
    out += " : ";
    out += quoteJsonString(value);
    out += --remaining > 0 ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}
