// SPDX-License-Identifier: Apache-2.0
// A reader for strict JSON (RFC 8259) as the license payload needs it: one value, nothing but
// white space around it, no comments, no control character unescaped inside a string, numbers only
// as JSON writes them, each member of an object once. It keeps numbers as their text, so that the
// caller decides which it takes. No library beyond the C++ one: the customer's check links it
// statically.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct JsonValue {
  enum class Type { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  std::string text;                                        // a string's UTF-8, a number's literal
  std::vector<JsonValue> items;                            // an array's
  std::vector<std::pair<std::string, JsonValue>> members;  // an object's, in the order written

  // The member `name` of an object, or nullptr.
  const JsonValue* member(const std::string& name) const;
};

// Nesting deeper than this is refused.
constexpr int kMaxJsonDepth = 32;

// Reads `bytes` as one strict JSON value. False with `problem` (a phrase such as "a comment")
// otherwise.
bool parseStrictJson(const std::string& bytes, JsonValue& value, std::string& problem);

// True with `number` when `value` is a number written as an integer (no fraction, no exponent)
// within the range of int.
bool jsonInt(const JsonValue& value, int& number);
