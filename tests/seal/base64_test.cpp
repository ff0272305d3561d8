// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <mbedtls/base64.h>

#include <cstring>
#include <string>
#include <vector>

#include "seal/base64.h"

namespace {

struct Case {
  std::string input;
  std::size_t capacity;  // 0: no limit
  int status;
  std::string text;
};

void PrintTo(const Case& value, std::ostream* os) { *os << testing::PrintToString(value.input) << " into " << value.capacity; }

class Base64 : public testing::TestWithParam<Case> {};

TEST_P(Base64, StatusAndTextForCapacity) {
  const Case& c = GetParam();
  // The buffer is pre-filled with 'x' so that EXPECT_STREQ also proves the encoder wrote a
  // terminator, or cleared the buffer on refusal. When the row's capacity is 0, 64 bytes are still
  // allocated but 0 is passed, and 64 holds every Rfc4648 row: at most 8 characters plus the
  // terminator.
  std::vector<char> out(c.capacity > 0 ? c.capacity : 64, 'x');
  int status = base64_encode(out.data(), reinterpret_cast<const unsigned char*>(c.input.data()),
                             c.input.size(), c.capacity);
  EXPECT_EQ(status, c.status);
  // For refused rows the expected text is "", so the encoder must have written a zero into the
  // first byte.
  EXPECT_STREQ(out.data(), c.text.c_str());
}

// The last row's expected "/+++" exercises the two symbols that are neither letters nor digits.
INSTANTIATE_TEST_SUITE_P(
    Rfc4648, Base64,
    testing::Values(Case{"", 0, 0, ""}, Case{"f", 0, 4, "Zg=="}, Case{"fo", 0, 4, "Zm8="},
                    Case{"foo", 0, 4, "Zm9v"}, Case{"foob", 0, 8, "Zm9vYg=="},
                    Case{"fooba", 0, 8, "Zm9vYmE="}, Case{"foobar", 0, 8, "Zm9vYmFy"},
                    Case{"\xff\xef\xbe", 0, 4, "/+++"}));

// Exact fit (text and terminator), one byte short, and the smallest capacities.
INSTANTIATE_TEST_SUITE_P(
    Capacity, Base64,
    testing::Values(Case{"", 1, 0, ""}, Case{"f", 5, 4, "Zg=="}, Case{"f", 4, -3, ""},
                    Case{"f", 1, -3, ""}, Case{"foo", 5, 4, "Zm9v"}, Case{"foo", 4, -3, ""},
                    Case{"foo", 1, -3, ""}, Case{"foobar", 9, 8, "Zm9vYmFy"},
                    Case{"foobar", 8, -3, ""}, Case{"foob", 9, 8, "Zm9vYg=="},
                    Case{"foob", 8, -3, ""}, Case{"foob", 6, -3, ""}));

// A missing input and a missing output both give kBase64MissingBuffer. With only the input
// missing, the output is still cleared to an empty string.
TEST(Base64, MissingPointers) {
  char out[8];
  std::memset(out, 'x', sizeof out);
  const unsigned char data[] = "abc";
  EXPECT_EQ(base64_encode(out, nullptr, 3, sizeof out), kBase64MissingBuffer);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(base64_encode(nullptr, data, 3, sizeof out), kBase64MissingBuffer);
}

// 30 bytes need 40 characters plus a terminator, far more than 16. The refusal must zero all 16
// bytes, not just the first.
TEST(Base64, FailureClearsEarlierContent) {
  std::vector<char> out(16, 'x');
  const std::string input(30, 'a');
  EXPECT_EQ(base64_encode(out.data(), reinterpret_cast<const unsigned char*>(input.data()),
                          input.size(), out.size()),
            kBase64NoRoom);
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string(16, '\0'));
}

// Worked numbers: 128 bytes are 42 full groups of three plus 2 left over, so 43 × 4 = 172
// characters ending in one '='. 256 bytes are 85 groups plus 1 byte, so 86 × 4 = 344 characters
// ending in "==".
TEST(Base64, BlockSizedInputs) {
  struct Row {
    std::size_t length;
    int characters;
    std::string padding;
  };
  for (const Row& row : {Row{128, 172, "="}, Row{256, 344, "=="}}) {
    std::vector<unsigned char> data(row.length, 0x41);
    std::vector<char> out(1000);
    ASSERT_EQ(base64_encode(out.data(), data.data(), data.size(), out.size()), row.characters);
    std::string text = out.data();
    ASSERT_EQ(text.size(), static_cast<std::size_t>(row.characters));
    // find_last_not_of('=') + 1 starts the substring at the trailing run of '=' characters.
    EXPECT_EQ(text.substr(text.find_last_not_of('=') + 1), row.padding) << row.length;
  }
}

// Every length from 0 to 300 over every byte value agrees with the crypto library's encoder.
TEST(Base64, AgreesWithLibraryEncoder) {
  std::vector<unsigned char> data(300);
  // i * 7 + 3 wraps modulo 256. Because 7 is odd, the first 256 positions hold each byte value
  // exactly once.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  for (std::size_t length = 0; length <= data.size(); ++length) {
    std::vector<char> ours(512);
    std::vector<unsigned char> theirs(512);
    std::size_t theirLength = 0;
    // mbedtls sets theirLength to the characters written, not counting the terminator. 512 bytes
    // exceed the 400 characters that 300 bytes encode to.
    ASSERT_EQ(mbedtls_base64_encode(theirs.data(), theirs.size(), &theirLength, data.data(), length), 0);
    ASSERT_EQ(base64_encode(ours.data(), data.data(), length, ours.size()),
              static_cast<int>(theirLength));
    EXPECT_EQ(std::string(ours.data()),
              std::string(reinterpret_cast<char*>(theirs.data()), theirLength))
        << length << " bytes";
  }
}

}  // namespace
