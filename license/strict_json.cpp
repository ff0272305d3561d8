// SPDX-License-Identifier: Apache-2.0
#include "license/strict_json.h"

#include <cstdint>
#include <cstring>
#include <set>

namespace {

// Reads one document by recursive descent, moving `at_` forward through the bytes. It holds a
// reference to them, so the string must outlive the Reader, as it does in parseStrictJson. Each
// step returns false at the first failure, and the callers above it stop at once.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}

  bool document(JsonValue& value) {
    skipSpace();
    if (!parseValue(value, 0)) return false;
    skipSpace();
    // Any text after the value other than white space, such as a second value, fails the whole
    // document.
    return at_ == bytes_.size() || fail("text after the value");
  }

  const std::string& problem() const { return problem_; }

 private:
  // Only the first phrase is kept, so the problem reported is the one where reading stopped. It
  // returns false so that a step can write `return fail(...)`.
  bool fail(const char* what) {
    if (problem_.empty()) problem_ = what;
    return false;
  }

  bool atEnd() const { return at_ >= bytes_.size(); }
  // At the end this yields '\0', which no branch accepts, so running out of bytes falls to a
  // failure case rather than reading past the string.
  char peek() const { return atEnd() ? '\0' : bytes_[at_]; }

  // The '\0' test is needed because strchr also finds its set's terminator, which would count a
  // NUL byte as white space.
  void skipSpace() {
    while (!atEnd() && std::strchr(" \t\r\n", bytes_[at_]) != nullptr && bytes_[at_] != '\0') ++at_;
  }

  bool literal(const char* word, JsonValue::Type type, JsonValue& value) {
    const std::size_t size = std::strlen(word);
    // compare is limited to the bytes left, so a cut-off word such as "nul" at the end fails
    // instead of reading beyond the string.
    if (bytes_.compare(at_, size, word) != 0) return fail("a word JSON does not have");
    at_ += size;
    value.type = type;
    return true;
  }

  bool parseValue(JsonValue& value, int depth) {
    // The top value is depth 0 and each array or object adds one. So 33 nested arrays are read,
    // and a 34th inside them fails, which keeps the recursion bounded.
    if (depth > kMaxJsonDepth) return fail("nesting too deep");
    switch (peek()) {
      case '{':
        return parseObject(value, depth);
      case '[':
        return parseArray(value, depth);
      case '"':
        value.type = JsonValue::Type::kString;
        return parseString(value.text);
      case 'n':
        return literal("null", JsonValue::Type::kNull, value);
      case 't':
        return literal("true", JsonValue::Type::kTrue, value);
      case 'f':
        return literal("false", JsonValue::Type::kFalse, value);
      // A '/' can only start a comment, which strict JSON refuses, so it gets its own phrase.
      case '/':
        return fail("a comment");
      default:
        // A leading '+' or '.' falls to the failure below, since JSON writes neither.
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parseNumber(value);
        return fail(atEnd() ? "an unfinished value" : "a value JSON does not have");
    }
  }

  bool parseObject(JsonValue& value, int depth) {
    value.type = JsonValue::Type::kObject;
    ++at_;
    skipSpace();
    if (peek() == '}') {
      ++at_;
      return true;
    }
    // The names seen, so that an object of many members is read in n log n, not n squared.
    std::set<std::string> names;
    for (;;) {
      skipSpace();
      std::string name;
      if (peek() != '"') return fail(peek() == '/' ? "a comment" : "a member without a name");
      if (!parseString(name)) return false;
      // A name written twice fails the whole document, so member() can stop at the first match.
      if (!names.insert(name).second) return fail("a member twice");
      skipSpace();
      if (peek() != ':') return fail("a member without a value");
      ++at_;
      skipSpace();
      // The member is appended before its value is read, so the value is parsed in place in
      // `members`.
      value.members.emplace_back(name, JsonValue());
      if (!parseValue(value.members.back().second, depth + 1)) return false;
      skipSpace();
      if (peek() == '}') {
        ++at_;
        return true;
      }
      // After a comma the loop requires a name, so a trailing comma before '}' fails as "a member
      // without a name".
      if (peek() != ',') return fail("an object not closed");
      ++at_;
    }
  }

  bool parseArray(JsonValue& value, int depth) {
    value.type = JsonValue::Type::kArray;
    ++at_;
    skipSpace();
    if (peek() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      skipSpace();
      value.items.emplace_back();
      if (!parseValue(value.items.back(), depth + 1)) return false;
      skipSpace();
      if (peek() == ']') {
        ++at_;
        return true;
      }
      // After a comma a value must follow; a ']' there fails in parseValue, so [1,] is refused.
      if (peek() != ',') return fail("an array not closed");
      ++at_;
    }
  }

  // True when at least one digit was read; it moves past all the digits in a row.
  bool digits() {
    const std::size_t start = at_;
    while (peek() >= '0' && peek() <= '9') ++at_;
    return at_ > start;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool parseNumber(JsonValue& value) {
    const std::size_t start = at_;
    if (peek() == '-') ++at_;
    if (peek() == '0') {
      ++at_;
      // A leading zero must stand alone: 0, -0 and 0.5 are read, while 01 and -012 fail.
      if (peek() >= '0' && peek() <= '9') return fail("a number JSON does not write so");
    } else if (!digits()) {
      return fail("a number JSON does not write so");
    }
    if (peek() == '.') {
      ++at_;
      if (!digits()) return fail("a number JSON does not write so");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digits()) return fail("a number JSON does not write so");
    }
    value.type = JsonValue::Type::kNumber;
    // The literal is kept whole, so -1.5e3 stays that text for jsonInt or another caller to
    // interpret.
    value.text = bytes_.substr(start, at_ - start);
    return true;
  }

  bool hex4(unsigned& code) {
    if (at_ + 4 > bytes_.size()) return fail("an unfinished escape");
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = bytes_[at_++];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return fail("an escape that is not hexadecimal");
      code = code * 16 + static_cast<unsigned>(digit);
    }
    return true;
  }

  // unicodeEscape yields at most 0x10FFFF, so four bytes are the most needed; 0xE9 becomes C3 A9.
  static void appendUtf8(unsigned code, std::string& out) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // The code point of a \u escape (the "\u" read), a surrogate pair joined.
  bool unicodeEscape(std::string& out) {
    unsigned code = 0;
    if (!hex4(code)) return false;
    // A low surrogate can only follow a high one, so one appearing first is refused.
    if (code >= 0xDC00 && code <= 0xDFFF) return fail("a lone surrogate");
    if (code >= 0xD800 && code <= 0xDBFF) {
      unsigned low = 0;
      if (bytes_.compare(at_, 2, "\\u") != 0) return fail("a lone surrogate");
      at_ += 2;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("a lone surrogate");
      // The two halves carry 10 bits each: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(code, out);
    return true;
  }

  bool escape(std::string& out) {
    if (atEnd()) return fail("an unfinished string");
    const char c = bytes_[at_++];
    // The two strings run in parallel: a character's index in `from` picks the byte at the same
    // index in `to`.
    const char* const from = "\"\\/bfnrt";
    const char* const to = "\"\\/\b\f\n\r\t";
    // Without the '\0' guard, strchr would find the terminator and map a NUL after the backslash
    // to `to`'s terminator.
    const char* found = c != '\0' ? std::strchr(from, c) : nullptr;
    if (found != nullptr) {
      out += to[found - from];
      return true;
    }
    return c == 'u' ? unicodeEscape(out) : fail("an escape JSON does not have");
  }

  bool parseString(std::string& out) {
    ++at_;  // the opening quote
    out.clear();
    for (;;) {
      if (atEnd()) return fail("an unfinished string");
      const char c = bytes_[at_++];
      if (c == '"') return true;
      // Only bytes below 0x20 are refused here; every other byte except the quote and the
      // backslash is copied as it stands.
      if (static_cast<unsigned char>(c) < 0x20) return fail("a control character inside a string");
      if (c != '\\') {
        out += c;
      } else if (!escape(out)) {
        return false;
      }
    }
  }

  const std::string& bytes_;
  std::size_t at_ = 0;
  std::string problem_;
};

}  // namespace

// A linear scan that returns the first match; parsing refuses duplicate names, so there is only
// ever one.
const JsonValue* JsonValue::member(const std::string& name) const {
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

bool parseStrictJson(const std::string& bytes, JsonValue& value, std::string& problem) {
  // Cleared first so nothing from an earlier use remains; on failure, `value` keeps whatever was
  // read before the failure.
  value = JsonValue();
  Reader reader(bytes);
  if (reader.document(value)) return true;
  problem = reader.problem();
  return false;
}

// The text must be at most 11 characters, such as -2147483648, so the magnitude fits in int64
// before the range check. Once '.', 'e' and 'E' are excluded, a parsed number's text holds only
// digits after an optional '-'.
bool jsonInt(const JsonValue& value, int& number) {
  if (value.type != JsonValue::Type::kNumber || value.text.empty() ||
      value.text.find_first_of(".eE") != std::string::npos || value.text.size() > 11) {
    return false;
  }
  const bool negative = value.text[0] == '-';
  std::int64_t magnitude = 0;
  for (std::size_t i = negative ? 1 : 0; i < value.text.size(); ++i) {
    magnitude = magnitude * 10 + (value.text[i] - '0');
  }
  const std::int64_t signedValue = negative ? -magnitude : magnitude;
  // 2147483648 has only 10 digits and passes the length test, but it is refused here.
  if (signedValue < INT32_MIN || signedValue > INT32_MAX) return false;
  number = static_cast<int>(signedValue);
  return true;
}
