// SPDX-License-Identifier: Apache-2.0
// The strict JSON reader: what it takes, what it refuses and why.
#include "license/strict_json.h"

#include <gtest/gtest.h>

#include <string>

#include "support/param_name.h"

namespace {

TEST(StrictJson, ReadsEveryKindOfValue) {
  JsonValue value;
  std::string problem;
  ASSERT_TRUE(
      parseStrictJson(" {\"a\":[null,true,false,-0.5e+3,\"x\"],\"b\":{},\"c\":[],\"\\u00e9\":"
                      "\"\\ud83d\\udd11\"}\r\n",
                      value, problem))
      << problem;
  ASSERT_EQ(value.type, JsonValue::Type::kObject);
  ASSERT_EQ(value.members.size(), 4u);
  const JsonValue& a = *value.member("a");
  ASSERT_EQ(a.items.size(), 5u);
  EXPECT_EQ(a.items[0].type, JsonValue::Type::kNull);
  EXPECT_EQ(a.items[1].type, JsonValue::Type::kTrue);
  EXPECT_EQ(a.items[2].type, JsonValue::Type::kFalse);
  EXPECT_EQ(a.items[3].text, "-0.5e+3");
  EXPECT_EQ(a.items[4].text, "x");
  EXPECT_EQ(value.member("\xC3\xA9")->text, "\xF0\x9F\x94\x91");  // é: U+1F511 in UTF-8
  EXPECT_EQ(value.member("b")->type, JsonValue::Type::kObject);
  EXPECT_EQ(value.member("z"), nullptr);
}

TEST(StrictJson, DecodesEscapes) {
  JsonValue value;
  std::string problem;
  ASSERT_TRUE(
      parseStrictJson("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u07ff\\uffff\"", value, problem))
      << problem;
  EXPECT_EQ(value.text, "\"\\/\b\f\n\r\tA\xDF\xBF\xEF\xBF\xBF");
}

struct RefusalCase {
  const char* title;
  std::string text;
  std::string problem;
};
void PrintTo(const RefusalCase& value, std::ostream* os) { *os << value.title; }

class StrictJsonRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(StrictJsonRefusal, SaysWhat) {
  JsonValue value;
  std::string problem;
  EXPECT_FALSE(parseStrictJson(GetParam().text, value, problem));
  EXPECT_EQ(problem, GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StrictJsonRefusal,
    testing::Values(
        RefusalCase{"empty", "", "an unfinished value"},
        RefusalCase{"two values", "{} {}", "text after the value"},
        RefusalCase{"comment", "{/**/}", "a comment"},
        RefusalCase{"comment as a value", "[//\n1]", "a comment"},
        RefusalCase{"member twice", "{\"a\":1,\"a\":1}", "a member twice"},
        RefusalCase{"member twice by escape", "{\"a\":1,\"\\u0061\":2}", "a member twice"},
        RefusalCase{"trailing comma", "{\"a\":1,}", "a member without a name"},
        RefusalCase{"trailing comma in an array", "[1,]", "a value JSON does not have"},
        RefusalCase{"unclosed object", "{\"a\":1", "an object not closed"},
        RefusalCase{"unclosed array", "[1", "an array not closed"},
        RefusalCase{"no colon", "{\"a\" 1}", "a member without a value"},
        RefusalCase{"single quotes", "['a']", "a value JSON does not have"},
        RefusalCase{"leading zero", "01", "a number JSON does not write so"},
        RefusalCase{"plus sign", "+1", "a value JSON does not have"},
        RefusalCase{"bare minus", "-", "a number JSON does not write so"},
        RefusalCase{"point without digits", "1.", "a number JSON does not write so"},
        RefusalCase{"exponent without digits", "1e+", "a number JSON does not write so"},
        RefusalCase{"leading point", ".5", "a value JSON does not have"},
        RefusalCase{"NaN", "NaN", "a value JSON does not have"},
        RefusalCase{"capital word", "True", "a value JSON does not have"},
        RefusalCase{"cut word", "nul", "a word JSON does not have"},
        RefusalCase{"raw tab in a string", "\"a\tb\"", "a control character inside a string"},
        RefusalCase{"raw zero byte in a string", std::string("\"a\0b\"", 5),
                    "a control character inside a string"},
        RefusalCase{"unknown escape", "\"\\x41\"", "an escape JSON does not have"},
        RefusalCase{"short unicode escape", "\"\\u41zz\"", "an escape that is not hexadecimal"},
        RefusalCase{"unfinished escape", "\"\\u00", "an unfinished escape"},
        RefusalCase{"lone high surrogate", "\"\\ud83d\"", "a lone surrogate"},
        RefusalCase{"lone low surrogate", "\"\\udd11\"", "a lone surrogate"},
        RefusalCase{"high then not low", "\"\\ud83d\\u0041\"", "a lone surrogate"},
        RefusalCase{"unfinished string", "\"abc", "an unfinished string"},
        RefusalCase{"too deep",
                    std::string(kMaxJsonDepth + 2, '[') + std::string(kMaxJsonDepth + 2, ']'),
                    "nesting too deep"}),
    TitleAsName());

TEST(StrictJson, NestsToTheLimit) {
  JsonValue value;
  std::string problem;
  EXPECT_TRUE(parseStrictJson(
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), value, problem))
      << problem;
}

TEST(StrictJson, IntegersWithinInt) {
  const struct {
    const char* text;
    bool taken;
    int number;
  } cases[] = {{"0", true, 0},
               {"-0", true, 0},
               {"42", true, 42},
               {"2147483647", true, 2147483647},
               {"-2147483648", true, -2147483647 - 1},
               {"2147483648", false, 0},
               {"99999999999", false, 0},
               {"1.0", false, 0},
               {"1e0", false, 0},
               {"\"1\"", false, 0}};
  for (const auto& row : cases) {
    JsonValue value;
    std::string problem;
    ASSERT_TRUE(parseStrictJson(row.text, value, problem)) << row.text;
    int number = -1;
    EXPECT_EQ(jsonInt(value, number), row.taken) << row.text;
    if (row.taken) {
      EXPECT_EQ(number, row.number) << row.text;
    }
  }
}

}  // namespace
