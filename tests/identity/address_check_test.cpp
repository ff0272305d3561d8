// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "identity/identity.h"

namespace {

struct Case {
  const char* text;
  bool valid;
};

void PrintTo(const Case& value, std::ostream* os) { *os << testing::PrintToString(value.text); }

class AddressCheck : public testing::TestWithParam<Case> {};

TEST_P(AddressCheck, AcceptsOnlySixHexPairs) {
  EXPECT_EQ(CheckMacAddr(GetParam().text), GetParam().valid)
      << testing::PrintToString(GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressCheck,
    testing::Values(Case{"00-1A-2B-3C-4D-5E", true}, Case{"00-1a-2b-3c-4d-5e", true},
                    Case{"FF-FF-FF-FF-FF-FF", true}, Case{"00-00-00-00-00-01", true},
                    Case{"00-00-00-00-00-00", false},   // the all-zero "no address" text
                    Case{nullptr, false}, Case{"", false},
                    Case{"X: not found", false},
                    Case{"00:1A:2B:3C:4D:5E", false},   // colons: one 17-character piece
                    Case{"0G-1A-2B-3C-4D-5E", false},   // G is not hexadecimal
                    Case{"001A-2B-3C-4D-5E-", false},   // pieces of 4 and 2
                    Case{"00--1A-2B--3C-4D-", false},   // 17 characters, five pieces
                    Case{"00-1A-2B-3C-4D--5", false},   // a one-character piece
                    Case{"00-1A-2B-3C-4D-5 ", false},   // a space is not hexadecimal
                    Case{"00-1A-2B-3C-4D-5", false},    // 16 characters
                    Case{"00-1A-2B-3C-4D-5E-", false},  // 18 characters
                    Case{"00-1A-2B-3C-4D-5E-6F", false}));

}  // namespace
