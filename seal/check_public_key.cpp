// SPDX-License-Identifier: Apache-2.0
// Build step: refuses a key file unfit to be compiled into the tool. The tool seals with raw RSA
// under a PEM "PUBLIC KEY" with a 1024-bit modulus and exponent 65537; anything else must stop the
// build, not surface as a sealing failure on a customer's machine.
//
//   check_public_key KEY-FILE
//
// Exit status 0 when the key fits; otherwise 1, with "KEY-FILE: what is wrong" on standard error.
#include <mbedtls/bignum.h>
#include <mbedtls/error.h>
#include <mbedtls/pem.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kModulusBits = 1024;
constexpr int kExponent = 65537;
constexpr long kMaxKeyFileSize = 64 * 1024;

std::string mbedtlsText(int status) {
  char text[200];
  mbedtls_strerror(status, text, sizeof text);
  return text;
}

// The whole file, followed by the zero byte that the PEM parsers count in the length.
bool readKeyFile(const char* path, std::string& text, std::string& problem) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    problem = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  char chunk[4096];
  std::size_t count;
  while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0 && text.size() <= kMaxKeyFileSize) {
    text.append(chunk, count);
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || text.size() > kMaxKeyFileSize) {
    problem = failed ? "cannot be read" : "is far too large to be a public key";
    return false;
  }
  text.push_back('\0');
  return true;
}

bool isPrivateKey(const std::string& text) {
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  const int status = mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char*>(text.data()),
                                          text.size(), nullptr, 0);
  mbedtls_pk_free(&pk);
  return status == 0 || status == MBEDTLS_ERR_PK_PASSWORD_REQUIRED ||
         status == MBEDTLS_ERR_PK_PASSWORD_MISMATCH;
}

bool isPemPublicKey(const std::string& text) {
  mbedtls_pem_context pem;
  mbedtls_pem_init(&pem);
  std::size_t used = 0;
  const int status = mbedtls_pem_read_buffer(
      &pem, "-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----",
      reinterpret_cast<const unsigned char*>(text.data()), nullptr, 0, &used);
  mbedtls_pem_free(&pem);
  return status == 0;
}

// The exponent of `rsa` in decimal, or "" when it is 65537.
std::string unexpectedExponent(const mbedtls_rsa_context* rsa) {
  mbedtls_mpi exponent;
  mbedtls_mpi_init(&exponent);
  std::string text;
  if (mbedtls_rsa_export(rsa, nullptr, nullptr, nullptr, nullptr, &exponent) != 0) {
    text = "that cannot be read";
  } else if (mbedtls_mpi_cmp_int(&exponent, kExponent) != 0) {
    char digits[1100];
    std::size_t length = 0;
    text = mbedtls_mpi_write_string(&exponent, 10, digits, sizeof digits, &length) == 0
               ? digits
               : "too long to print";
  }
  mbedtls_mpi_free(&exponent);
  return text;
}

// What is wrong with the RSA key in `pk`, or "" when it fits.
std::string rsaProblem(mbedtls_pk_context& pk) {
  if (mbedtls_pk_get_type(&pk) != MBEDTLS_PK_RSA) {
    return std::string("holds a key of type ") + mbedtls_pk_get_name(&pk) + ", not RSA";
  }
  const std::size_t bits = mbedtls_pk_get_bitlen(&pk);
  if (bits != kModulusBits) {
    return "has a " + std::to_string(bits) + "-bit modulus; the tool needs 1024 bits";
  }
  const mbedtls_rsa_context* rsa = mbedtls_pk_rsa(pk);
  const std::string exponent = unexpectedExponent(rsa);
  if (!exponent.empty()) {
    return "has the public exponent " + exponent + "; the tool needs 65537";
  }
  const int status = mbedtls_rsa_check_pubkey(rsa);
  return status == 0 ? "" : "is not a valid RSA public key: " + mbedtlsText(status);
}

// What is wrong with the key file's text, or "" when it fits.
std::string keyProblem(const std::string& text) {
  if (isPrivateKey(text)) {
    return "holds a private key; only the public key may be compiled in";
  }
  if (!isPemPublicKey(text)) {
    return "is not a PEM \"PUBLIC KEY\" (-----BEGIN PUBLIC KEY----- ... "
           "-----END PUBLIC KEY-----)";
  }
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  const int status = mbedtls_pk_parse_public_key(
      &pk, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  const std::string problem =
      status != 0 ? "does not parse as a public key: " + mbedtlsText(status) : rsaProblem(pk);
  mbedtls_pk_free(&pk);
  return problem;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: check_public_key KEY-FILE\n");
    return 2;
  }
  std::string text;
  std::string problem;
  if (readKeyFile(argv[1], text, problem)) {
    problem = keyProblem(text);
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], problem.c_str());
    return 1;
  }
  return 0;
}
