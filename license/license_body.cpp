// SPDX-License-Identifier: Apache-2.0
#include "license/license_body.h"

#include <algorithm>
#include <cstdint>

namespace {

// The standard base64 alphabet, indexed by a 6-bit value; alphabetValue() maps each character back
// to its index.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes three bytes at a time as four characters and fills out a short last group with '='. For
// example, "Ed" (0x45 0x64) gives group 0x456400 and count 2, so fields 17, 22 and 16 become "RWQ"
// and the fourth character is '='.
std::string base64(const std::string& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Missing bytes of a short last group shift in as zeros, so the group always holds 24 bits.
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group = group << 8 | (j < count ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      // Two bytes need three characters, so character j is real while j <= count. The shift 18 -
      // 6j takes the j-th 6-bit field from the top.
      text += j <= count ? kAlphabet[group >> (18 - 6 * j) & 0x3F] : '=';
    }
  }
  return text;
}

int alphabetValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Only these four are skipped. Any other white space, such as a form feed, reaches alphabetValue()
// and is refused.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Strict padded base64 of `text`, white space ignored: whole groups of four, "=" only as the
// last one or two characters, and no bits set beyond the last byte.
bool unbase64(const std::string& text, std::string& bytes, std::string& problem) {
  std::string characters;
  for (char c : text) {
    if (!isSpace(c)) characters += c;
  }
  // Empty input is refused, and so is any count that is not a multiple of four.
  if (characters.empty() || characters.size() % 4 != 0) {
    problem = "the armoured text is not whole groups of four base64 characters";
    return false;
  }
  // The trailing run of '=' is the padding. An '=' anywhere else gets -1 from alphabetValue() and
  // is refused. All '=' gives padding equal to the size, which the padding > 2 test refuses.
  const std::size_t last = characters.find_last_not_of('=');
  const std::size_t padding =
      last == std::string::npos ? characters.size() : characters.size() - last - 1;
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const bool isPadding = i >= characters.size() - padding;
    const int value = isPadding ? 0 : alphabetValue(characters[i]);
    if (padding > 2 || value < 0) {
      problem = "the armoured text holds a character that is not base64 where it stands";
      return false;
    }
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    if (i % 4 != 3) continue;
    // Only the last group may be short: one '=' leaves 2 bytes and two leave 1.
    const std::size_t count = i + 1 == characters.size() ? 3 - padding : 3;
    // The bits below the last byte must be zero, so each byte string has one encoding. "RWQ="
    // passes, but "RWR=" leaves 0x40 in the low 8 bits and is refused. When count is 3 the mask is
    // 0, so there is nothing to test.
    if ((bits & ((1u << 8 * (3 - count)) - 1)) != 0) {
      problem = "the armoured text's last group has bits set beyond its last byte";
      return false;
    }
    for (std::size_t j = 0; j < count; ++j) bytes += static_cast<char>(bits >> (16 - 8 * j) & 0xFF);
    bits = 0;
  }
  return true;
}

// The line at `start` (up to LF), without its line end (LF or CRLF).
std::string lineAt(const std::string& text, std::size_t start, std::size_t& next) {
  // The next line starts past the LF, or at the end when there is none, so the caller's loop
  // always advances. A CR is dropped only at the end of a line.
  std::size_t end = text.find('\n', start);
  next = end == std::string::npos ? text.size() : end + 1;
  if (end == std::string::npos) end = text.size();
  if (end > start && text[end - 1] == '\r') --end;
  return text.substr(start, end - start);
}

}  // namespace

std::string licenseMessage(const std::string& algorithm, const std::string& keyId,
                           const std::string& payload) {
  // sizeof counts the terminating zero, so the 18-character tag adds 19 bytes. The message is then
  // 29 bytes plus the payload.
  std::string message(kLicenseDomain, sizeof kLicenseDomain);  // the tag and its zero byte
  return message + algorithm + keyId + payload;
}

std::string joinLicenseBody(const LicenseBody& body) {
  return body.algorithm + body.keyId + body.signature + body.payload;
}

bool splitLicenseBody(const std::string& bytes, LicenseBody& body, std::string& problem) {
  // 74 bytes or fewer would leave an empty payload, so 75 is the shortest accepted body.
  if (bytes.size() <= kLicensePayloadOffset) {
    problem = "the body is " + std::to_string(bytes.size()) + " bytes, shorter than its " +
              std::to_string(kLicensePayloadOffset) +
              " bytes of header and signature and a payload";
    return false;
  }
  // The largest accepted body is 74 + 8192 = 8266 bytes.
  if (bytes.size() > kLicensePayloadOffset + kMaxLicensePayload) {
    problem = "the payload is " + std::to_string(bytes.size() - kLicensePayloadOffset) +
              " bytes, more than " + std::to_string(kMaxLicensePayload);
    return false;
  }
  // The size is already at least 75, so the two bytes exist. They are shown in hex because they
  // may not be printable.
  if (bytes.compare(0, 2, kLicenseAlgorithm) != 0) {
    problem = "the algorithm is not \"Ed\" (bytes 0x" + hexOf(bytes.substr(0, 2)) + ")";
    return false;
  }
  body.algorithm = bytes.substr(0, 2);
  body.keyId = bytes.substr(2, kLicenseKeyIdSize);
  body.signature = bytes.substr(kLicenseHeaderSize, kLicenseSignatureSize);
  body.payload = bytes.substr(kLicensePayloadOffset);
  return true;
}

std::string armourLicense(const std::string& body) {
  const std::string text = base64(body);
  std::string armoured = std::string(kLicenseBeginLine) + "\n";
  // A 75-byte body gives 100 characters, written as lines of 64 and 36.
  for (std::size_t i = 0; i < text.size(); i += 64) armoured += text.substr(i, 64) + "\n";
  return armoured + kLicenseEndLine + "\n";
}

bool unarmourLicense(const std::string& text, std::string& body, std::string& problem) {
  std::size_t blocks = 0;
  bool inside = false, ended = false;
  std::string inner;
  // Every line is scanned, even after END, so a second BEGIN anywhere is counted and refused.
  for (std::size_t start = 0, next = 0; start < text.size(); start = next) {
    const std::string line = lineAt(text, start, next);
    if (line == kLicenseBeginLine) {
      ++blocks;
      // Only the first block collects lines. A second BEGIN, even inside the first block, turns
      // collecting off.
      inside = blocks == 1;
    } else if (inside && line == kLicenseEndLine) {
      inside = false;
      ended = true;
    } else if (inside) {
      inner += line + "\n";
    }
  }
  if (blocks != 1) {
    problem = blocks == 0 ? "there is no \"" + std::string(kLicenseBeginLine) + "\" line"
                          : "there are " + std::to_string(blocks) + " armoured blocks, not one";
    return false;
  }
  if (!ended) {
    problem = "the armoured block has no \"" + std::string(kLicenseEndLine) + "\" line";
    return false;
  }
  // unbase64() appends, so body is cleared first. On failure it may hold the bytes of the groups
  // already decoded.
  body.clear();
  return unbase64(inner, body, problem);
}

std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    // High nibble first, two digits per byte: 0x0A gives "0a".
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}
