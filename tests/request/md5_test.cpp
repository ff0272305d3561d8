// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>

#include "request/md5.h"

namespace {

// An input and its expected digest as lowercase hex text.
struct Vector {
  std::string input;
  const char* digest;
};

// Only the length is printed, since rows of up to 128 repeated letters would bury the failure
// message.
void PrintTo(const Vector& value, std::ostream* os) { *os << value.input.size() << " bytes"; }

class Md5 : public testing::TestWithParam<Vector> {};

TEST_P(Md5, MatchesKnownDigest) {
  // Filling the buffer with 'x' first means EXPECT_STREQ passes only if md5_encrypt writes every
  // digest character and its own terminating NUL.
  char out[kFingerprintSize];
  std::fill(std::begin(out), std::end(out), 'x');
  md5_encrypt(GetParam().input.data(), static_cast<std::uint32_t>(GetParam().input.size()), out);
  EXPECT_STREQ(out, GetParam().digest) << "input of " << GetParam().input.size() << " bytes";
}

// The three suites share this fixture. The padding rows work from the 64-byte block: 55 bytes + 1
// marker byte + 8 length bytes = 64 fits one block, while 56 + 1 + 8 = 65 spills into a second;
// 63, 64, 65 and 128 land on either side of block edges.
INSTANTIATE_TEST_SUITE_P(
    Rfc1321, Md5,
    testing::Values(
        Vector{"", "d41d8cd98f00b204e9800998ecf8427e"},
        Vector{"a", "0cc175b9c0f1b6a831c399e269772661"},
        Vector{"abc", "900150983cd24fb0d6963f7d28e17f72"},
        Vector{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        Vector{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        Vector{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
               "d174ab98d277d9f5a5611c2c9f419d9f"},
        Vector{"1234567890123456789012345678901234567890123456789012345678901234567890123456"
               "7890",
               "57edf4a22be3c955ac49da2e2107b67a"}));

// Around the padding boundaries: 55 bytes still take the length in the same block, 56 do not.
INSTANTIATE_TEST_SUITE_P(
    PaddingBoundaries, Md5,
    testing::Values(Vector{std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
                    Vector{std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
                    Vector{std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
                    Vector{std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
                    Vector{std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
                    Vector{std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"}));

// Case is part of the input: the two spellings of one address have different fingerprints.
INSTANTIATE_TEST_SUITE_P(
    AddressTexts, Md5,
    testing::Values(Vector{"00-1A-2B-3C-4D-5E", "3542869c3b6ec293a0013a9484664e4d"},
                    Vector{"00-1a-2b-3c-4d-5e", "42c9d4bdffc80b9967d398cd541ab2aa"}));

}  // namespace
