// SPDX-License-Identifier: Apache-2.0
#include "support/unseal.h"

#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <cctype>
#include <vector>

#include "seal/seal.h"
#include "support/temp_dir.h"

namespace {

std::vector<unsigned char> decodeBase64(const std::string& text) {
  std::size_t length = 0;
  // With no buffer this call only reports the needed size in `length`; its return value is not
  // checked.
  mbedtls_base64_decode(nullptr, 0, &length,
                        reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::vector<unsigned char> bytes(length);
  int status = mbedtls_base64_decode(bytes.data(), bytes.size(), &length,
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
  EXPECT_EQ(status, 0) << "sealed text is not base64";
  // On a decode error the result is empty, so callers see no blocks.
  bytes.resize(status == 0 ? length : 0);
  return bytes;
}

// m = c^d mod N for every block, with N and d taken from the development private key.
std::string openBlocks(mbedtls_rsa_context& rsa, const std::vector<unsigned char>& cipher) {
  mbedtls_mpi n, d, c, m;
  for (mbedtls_mpi* x : {&n, &d, &c, &m}) mbedtls_mpi_init(x);
  std::string plain;
  // Only N and d are exported; the other parts are not needed for the raw exponentiation.
  bool ok = mbedtls_rsa_export(&rsa, &n, nullptr, nullptr, &d, nullptr) == 0;
  unsigned char block[kSealBlockSize];
  for (std::size_t offset = 0; ok && offset < cipher.size(); offset += kSealBlockSize) {
    // Each block is read big-endian, and write_binary zero-pads on the left, so every block opens
    // to exactly kSealBlockSize bytes with its leading zero bytes kept.
    ok = mbedtls_mpi_read_binary(&c, cipher.data() + offset, kSealBlockSize) == 0 &&
         mbedtls_mpi_exp_mod(&m, &c, &d, &n, nullptr) == 0 &&
         mbedtls_mpi_write_binary(&m, block, sizeof block) == 0;
    // Appended even after a failure; the whole text is dropped at the return when ok is false.
    plain.append(reinterpret_cast<const char*>(block), sizeof block);
  }
  EXPECT_TRUE(ok) << "RSA private operation failed";
  for (mbedtls_mpi* x : {&n, &d, &c, &m}) mbedtls_mpi_free(x);
  return ok ? plain : std::string();
}

}  // namespace

std::string testKeyPath(const std::string& name) { return std::string(TEST_KEYS_DIR) + "/" + name; }

std::string readPem(const std::string& path) {
  std::string text = readFile(path);
  // Trailing white space is removed so that the text compares equal to the embedded key, whose
  // zero terminator is dropped below.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.pop_back();
  }
  return text;
}

bool embeddedKeyIsDevelopmentKey() {
  // The size minus one leaves out the terminating zero byte counted in kEmbeddedPublicKeySize.
  std::string embedded(reinterpret_cast<const char*>(kEmbeddedPublicKey),
                       kEmbeddedPublicKeySize - 1);
  return embedded == readPem(DEVELOPMENT_PUBLIC_KEY);
}

std::string openSealed(const std::string& sealedText) {
  std::vector<unsigned char> cipher = decodeBase64(sealedText);
  // The test goes on after this; the block check is repeated before opening.
  EXPECT_EQ(cipher.size() % kSealBlockSize, 0u) << "sealed text is not whole blocks";
  std::string pem = readPem(testKeyPath("development_private_key.pem"));
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  std::string plain;
  // The length includes the zero terminator, as mbedtls requires for PEM keys.
  int status = mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char*>(pem.c_str()),
                                    pem.size() + 1, nullptr, 0);
  EXPECT_EQ(status, 0) << "cannot parse the development private key";
  if (status == 0 && cipher.size() % kSealBlockSize == 0) {
    // mbedtls_pk_rsa reads the key as RSA, so the development private key must be an RSA key.
    plain = openBlocks(*mbedtls_pk_rsa(pk), cipher);
  }
  mbedtls_pk_free(&pk);
  return plain;
}

std::string paddedToBlocks(const std::string& document) {
  // This rounds up: a 300-byte document at 128 bytes a block takes 3 blocks, so 384 bytes with 84
  // zeros. An empty document stays "".
  std::size_t blocks = (document.size() + kSealBlockSize - 1) / kSealBlockSize;
  std::string padded = document;
  padded.resize(blocks * kSealBlockSize, '\0');
  return padded;
}

namespace {

Json::Value parseJson(const std::string& text) {
  Json::Value value;
  Json::Reader reader;
  // On failure the message shows the parser's errors and the text, and a null value is returned.
  EXPECT_TRUE(reader.parse(text, value)) << reader.getFormattedErrorMessages() << text;
  return value;
}

}  // namespace

OpenedRequest openRequest(const std::string& sealedText) {
  OpenedRequest request;
  const std::string plain = openSealed(sealedText);
  // The document ends at the first zero byte, or takes the whole text if there is none.
  request.document = plain.substr(0, plain.find('\0'));
  // Equality proves that only zeros follow the document, and no more of them than the last block
  // needs.
  EXPECT_EQ(plain, paddedToBlocks(request.document));
  request.outer = parseJson(request.document);
  // deviceInfo holds JSON as a string; a missing member reads as "", which then fails the parse
  // check.
  request.inner = parseJson(request.outer["deviceInfo"].asString());
  return request;
}
