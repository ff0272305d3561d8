// SPDX-License-Identifier: Apache-2.0
#include "web/visitor_tokens.h"

#include <sodium.h>

#include <stdexcept>

#include "web/sessions.h"

// HMAC-SHA-512-256: a 32-byte key and a 32-byte signature.
static_assert(crypto_auth_KEYBYTES == 32 && crypto_auth_BYTES == 32, "crypto_auth's sizes");

namespace {

constexpr std::size_t kVisitorHex = 64;  // the random value of a visitor's cookie
constexpr std::size_t kMacHex = 64;

std::string hex(const unsigned char* bytes, std::size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    // Each byte becomes two lowercase digits, high nibble first, so 0xAF gives "af" and the text
    // is twice the byte count.
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool lowerHex(const std::string& text, std::size_t size) {
  if (text.size() != size) return false;
  for (char c : text) {
    if (hexDigit(c) < 0) return false;
  }
  return true;
}

// Each field with its length before it: no two lists of fields sign the same bytes.
void put(std::string& message, const std::string& field) {
  // The length prefix keeps field boundaries apart: "form /sign-in" becomes "13:form /sign-in", so
  // ("ab","c") and ("a","bc") sign different bytes.
  message += std::to_string(field.size()) + ":" + field;
}

}  // namespace

VisitorTokens::VisitorTokens() {
  // Without libsodium no visitor could post a form: the desk does not start.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
  // A fresh key per instance, so nothing signed by an earlier instance verifies here.
  crypto_auth_keygen(key_.data());
}

// Wipes the key so it does not linger in freed memory.
VisitorTokens::~VisitorTokens() { sodium_memzero(key_.data(), key_.size()); }

std::array<unsigned char, 32> VisitorTokens::mac(const std::string& kind, const std::string& first,
                                                 const std::string& second) const {
  std::string message;
  put(message, kind);
  put(message, first);
  put(message, second);
  std::array<unsigned char, 32> out{};
  crypto_auth(out.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(), key_.data());
  return out;
}

bool VisitorTokens::verify(const std::string& macHex, const std::string& kind, const std::string& first,
                           const std::string& second) const {
  // Exactly 64 lowercase hex digits are required, which also guarantees the decoding below never
  // sees a hexDigit of -1.
  if (!lowerHex(macHex, kMacHex)) return false;
  unsigned char given[crypto_auth_BYTES];
  for (std::size_t i = 0; i < sizeof given; ++i) {
    given[i] = static_cast<unsigned char>(hexDigit(macHex[2 * i]) * 16 + hexDigit(macHex[2 * i + 1]));
  }
  const std::array<unsigned char, 32> expected = mac(kind, first, second);
  // sodium_memcmp takes the same time wherever the bytes differ, so timing does not reveal how
  // much of a guessed signature matched.
  return sodium_memcmp(given, expected.data(), sizeof given) == 0;
}

std::string VisitorTokens::newVisitor() const {
  const std::string value = randomToken(kVisitorHex / 2);
  // The second field is empty for a cookie; tokens put their expiry there instead.
  const std::array<unsigned char, 32> signature = mac("visitor", value, "");
  return value + "." + hex(signature.data(), signature.size());
}

std::string VisitorTokens::visitor(const std::string& cookie) const {
  const std::string value = cookie.substr(0, kVisitorHex);
  // The size is checked first, so cookie[kVisitorHex] is only read when it is in range; substr
  // above cannot throw because it starts at 0.
  if (cookie.size() != kVisitorHex + 1 + kMacHex || cookie[kVisitorHex] != '.' || !lowerHex(value, kVisitorHex) ||
      !verify(cookie.substr(kVisitorHex + 1), "visitor", value, "")) {
    return "";
  }
  return value;
}

std::string VisitorTokens::issue(const std::string& purpose, const std::string& visitor, std::int64_t now,
                                 std::int64_t lifetime) const {
  const std::string expiry = std::to_string(now + lifetime);
  const std::array<unsigned char, 32> signature = mac(purpose, visitor, expiry);
  return expiry + "." + hex(signature.data(), signature.size());
}

bool VisitorTokens::valid(const std::string& token, const std::string& purpose, const std::string& visitor,
                          std::int64_t now) const {
  const std::size_t dot = token.find('.');
  // At most 12 digits: an expiry that fits in any std::int64_t, written as issue() writes it.
  if (visitor.empty() || dot == std::string::npos || dot == 0 || dot > 12 || token[0] == '0') return false;
  std::int64_t expiry = 0;
  for (std::size_t i = 0; i < dot; ++i) {
    if (token[i] < '0' || token[i] > '9') return false;
    expiry = expiry * 10 + (token[i] - '0');
  }
  // With now 1000 and lifetime 600, issue gives "1600.<mac>", which is valid at 1599 and rejected
  // from 1600 on.
  return verify(token.substr(dot + 1), purpose, visitor, token.substr(0, dot)) && now < expiry;
}
