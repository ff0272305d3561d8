// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <mbedtls/asn1.h>
#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <string>

#include "request/request_document.h"
#include "seal/seal.h"
#include "support/param_name.h"
#include "support/unseal.h"

namespace {

// Seals under the PEM text `pem`, passed with its terminating zero byte as the parser requires.
int sealUnder(const std::string& pem, const std::string& document, char (&sealed)[kSealedTextSize]) {
  return sealWithKey(reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1, document,
                     sealed);
}

// The key text is read on the first call and kept in a function-local static. It is therefore
// ready even when the parameter tables below call this while they are being built.
const std::string& developmentPublicKey() {
  static const std::string pem = readPem(DEVELOPMENT_PUBLIC_KEY);
  return pem;
}

// The result is a request document in its real shape, built by splitJsonReqData from fixed device
// values. It gives the round-trip and determinism checks something besides filler text.
std::string realDocument() {
  return splitJsonReqData("linux", "Quorvex", "00-1A-2B-3C-4D-5E",
                          "3542869c3b6ec293a0013a9484664e4d", "", "d41d8cd98f00b204e9800998ecf8427e");
}

struct Document {
  std::string text;
};

// Only the size is printed, which keeps test names and failure messages short even for the longest
// document.
void PrintTo(const Document& document, std::ostream* os) { *os << document.text.size() << " bytes"; }

class SealRoundTrip : public testing::TestWithParam<Document> {};

// Each sealed text opens with the private key to the document, zero-filled to whole blocks.
TEST_P(SealRoundTrip, OpensToTheDocument) {
  const std::string& document = GetParam().text;
  static char sealed[kSealedTextSize];
  int status = sealUnder(developmentPublicKey(), document, sealed);
  // Blocks is the ceiling of size over kSealBlockSize. For 129 bytes in 128-byte blocks that is
  // (129 + 127) / 128 = 2 blocks, or 256 sealed bytes, or 344 characters. The empty document gives
  // 0 blocks and status 0.
  std::size_t blocks = (document.size() + kSealBlockSize - 1) / kSealBlockSize;
  ASSERT_EQ(status, static_cast<int>(base64TextLength(blocks * kSealBlockSize)));
  ASSERT_EQ(std::string(sealed).size(), static_cast<std::size_t>(status));
  EXPECT_EQ(openSealed(sealed), paddedToBlocks(document));
}

INSTANTIATE_TEST_SUITE_P(
    Documents, SealRoundTrip,
    testing::Values(Document{""}, Document{"{"}, Document{std::string(127, 'a')},
                    Document{std::string(128, 'a')},  // one block, no terminator
                    Document{std::string(129, 'a')},  // a second block of one byte and zeros
                    Document{std::string(kMaxSealBlocks * kSealBlockSize, '{')},  // longest that fits
                    Document{realDocument()}));

// Worked number: 7424 bytes are 58 blocks of 128, and 7424 sealed bytes encode to 2475 groups of
// four, which is 9900 characters. One byte more is refused; the refusal table's 7425-byte row
// covers that.
TEST(Seal, BlockCountsAndTextLengths) {
  static char sealed[kSealedTextSize];
  EXPECT_EQ(sealUnder(developmentPublicKey(), "", sealed), 0);
  EXPECT_STREQ(sealed, "");
  EXPECT_EQ(sealUnder(developmentPublicKey(), std::string(128, 'a'), sealed), 172);
  EXPECT_EQ(sealUnder(developmentPublicKey(), std::string(129, 'a'), sealed), 344);
  EXPECT_EQ(sealUnder(developmentPublicKey(), std::string(7424, 'a'), sealed), 9900);
}

// Equal output for equal key and document shows that sealing draws on no randomness.
TEST(Seal, IsDeterministic) {
  static char first[kSealedTextSize], second[kSealedTextSize];
  ASSERT_GT(sealUnder(developmentPublicKey(), realDocument(), first), 0);
  ASSERT_GT(sealUnder(developmentPublicKey(), realDocument(), second), 0);
  EXPECT_STREQ(first, second);
}

// Failures leave the sealed text empty, whatever it held before.
struct Refusal {
  const char* title;
  std::string pem;
  std::string document;
  // mbedtls reports a high-level and a low-level failure as the sum of the two codes, which is how
  // the rows below state the expected status.
  int status;
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.title; }

class SealRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(SealRefusal, ReturnsStatusAndEmptyText) {
  static char sealed[kSealedTextSize];
  // The buffer is filled with 'x' so that a sealer which left it untouched fails EXPECT_STREQ;
  // each refusal must clear it.
  std::fill(std::begin(sealed), std::end(sealed), 'x');
  EXPECT_EQ(sealUnder(GetParam().pem, GetParam().document, sealed), GetParam().status)
      << GetParam().title;
  EXPECT_STREQ(sealed, "");
}

// 128 bytes of 0xff read as one number have every bit set, so they are not below a 1024-bit
// modulus. The late-block row shows that a refusal after two good blocks still leaves the text
// empty.
INSTANTIATE_TEST_SUITE_P(
    Table, SealRefusal,
    testing::Values(
        Refusal{"one block over the text capacity", developmentPublicKey(),
                std::string(7425, 'a'), kBase64NoRoom},
        Refusal{"far over the cipher buffer", developmentPublicKey(), std::string(20000, 'a'),
                kBase64NoRoom},
        Refusal{"block not below the modulus", developmentPublicKey(),
                std::string(128, '\xff'), MBEDTLS_ERR_RSA_PUBLIC_FAILED + MBEDTLS_ERR_MPI_BAD_INPUT_DATA},
        Refusal{"a late block not below the modulus", developmentPublicKey(),
                std::string(256, 'a') + std::string(128, '\xff'),
                MBEDTLS_ERR_RSA_PUBLIC_FAILED + MBEDTLS_ERR_MPI_BAD_INPUT_DATA},
        Refusal{"elliptic-curve key", readPem(testKeyPath("ec_public_key.pem")), "{}",
                MBEDTLS_ERR_PK_TYPE_MISMATCH},
        Refusal{"2048-bit RSA key", readPem(testKeyPath("rsa2048_public_key.pem")), "{}",
                MBEDTLS_ERR_RSA_KEY_CHECK_FAILED},
        Refusal{"not a key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----", "{}",
                MBEDTLS_ERR_PK_KEY_INVALID_FORMAT + MBEDTLS_ERR_ASN1_UNEXPECTED_TAG},
        Refusal{"private key", readPem(testKeyPath("development_private_key.pem")), "{}",
                MBEDTLS_ERR_PK_KEY_INVALID_FORMAT + MBEDTLS_ERR_ASN1_UNEXPECTED_TAG}),
    TitleAsName());

// Only the sign of the result is checked, because the parser's exact code for a missing terminator
// is not pinned here.
TEST(Seal, PemLengthMustCountTheTerminator) {
  static char sealed[kSealedTextSize];
  const std::string& pem = developmentPublicKey();
  EXPECT_LT(sealWithKey(reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size(), "{}",
                        sealed),
            0);
}

// pubEncode seals under the key compiled into the build. Its seal can only be opened here when
// that key is the development key, whose private half the tests hold.
TEST(Seal, EmbeddedKeyIsAValidSealingKey) {
  static char sealed[kSealedTextSize];
  int status = pubEncode(realDocument(), sealed);
  ASSERT_GT(status, 0);
  ASSERT_EQ(std::string(sealed).size(), static_cast<std::size_t>(status));
  if (!embeddedKeyIsDevelopmentKey()) {
    GTEST_SKIP() << "built with a key other than the development key: cannot open its seal here";
  }
  EXPECT_EQ(openSealed(sealed), paddedToBlocks(realDocument()));
}

}  // namespace
