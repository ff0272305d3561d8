// SPDX-License-Identifier: Apache-2.0
// The activation license's signed body and its armour. Nothing here signs or verifies: the
// issuer and each checker bring their own Ed25519, and this is the layout they share.
//
// The body: bytes 0-1 the algorithm, "Ed"; bytes 2-9 the key id, the first 8 bytes of SHA-256 of
// the signer's 32-byte raw Ed25519 public key; bytes 10-73 the Ed25519 signature; bytes 74 to the
// end the payload, 1 to 8192 bytes. The signature is over licenseMessage(): a domain tag, a zero
// byte, bytes 0-9 of the body and the payload.
#pragma once

#include <cstddef>
#include <string>

constexpr char kLicenseAlgorithm[] = "Ed";
constexpr std::size_t kLicenseKeyIdSize = 8;
constexpr std::size_t kLicenseSignatureSize = 64;
constexpr std::size_t kLicenseHeaderSize = 2 + kLicenseKeyIdSize;                          // 10
constexpr std::size_t kLicensePayloadOffset = kLicenseHeaderSize + kLicenseSignatureSize;  // 74
constexpr std::size_t kMaxLicensePayload = 8192;
constexpr char kLicenseDomain[] = "activation-license";
constexpr char kLicenseBeginLine[] = "-----BEGIN ACTIVATION LICENSE-----";
constexpr char kLicenseEndLine[] = "-----END ACTIVATION LICENSE-----";

// A body taken apart. Each part holds its exact bytes.
struct LicenseBody {
  std::string algorithm;  // 2 bytes
  std::string keyId;      // 8 bytes
  std::string signature;  // 64 bytes
  std::string payload;    // 1 to 8192 bytes
};

// The bytes that are signed: "activation-license", a zero byte, `algorithm` + `keyId` (bytes 0-9
// of the body) and `payload`.
std::string licenseMessage(const std::string& algorithm, const std::string& keyId,
                           const std::string& payload);

// The body's bytes: the parts joined in order.
std::string joinLicenseBody(const LicenseBody& body);

// Takes `bytes` apart. False with `problem` (a phrase) when it is shorter than 75 bytes, longer
// than 8266, or its algorithm is not "Ed".
bool splitLicenseBody(const std::string& bytes, LicenseBody& body, std::string& problem);

// The license file's text: the BEGIN line, the base64 of `body` (RFC 4648, padded) in lines of
// 64 characters, the END line, each line ending in a newline.
std::string armourLicense(const std::string& body);

// The body inside the one armoured block of `text`. Lines may end in CRLF; any text may stand
// before the BEGIN line and after the END line; space, tab, CR and LF inside the base64 are
// ignored, blank lines included. False with `problem` (a phrase) when there is no block, more than
// one, no END line, or the text between is not padded base64 of the standard alphabet.
bool unarmourLicense(const std::string& text, std::string& body, std::string& problem);

// `bytes` as lower-case hexadecimal.
std::string hexOf(const std::string& bytes);
