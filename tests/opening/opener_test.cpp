// SPDX-License-Identifier: Apache-2.0
// Opening sealed texts with the development private key: a table of hostile files, one row per
// fault and its boundaries, and the forms that must be accepted.
#include "opening/opener.h"

#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <functional>
#include <string>

#include "support/keyholder_support.h"
#include "opening/report.h"
#include "seal/base64.h"
#include "support/param_name.h"
#include "support/requests.h"
#include "support/unseal.h"

namespace {

std::string base64(const std::string& bytes) {
  std::string text(base64TextLength(bytes.size()) + 1, '\0');
  const int length = base64_encode(
      text.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), text.size());
  text.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
  return text;
}

// The development key's modulus as 128 big-endian bytes.
std::string developmentModulus() {
  const std::string pem = readPem(DEVELOPMENT_PUBLIC_KEY);
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  mbedtls_mpi n;
  mbedtls_mpi_init(&n);
  unsigned char bytes[kOpenBlockSize] = {};
  const bool ok =
      mbedtls_pk_parse_public_key(&pk, reinterpret_cast<const unsigned char*>(pem.c_str()),
                                  pem.size() + 1) == 0 &&
      mbedtls_rsa_export(mbedtls_pk_rsa(pk), &n, nullptr, nullptr, nullptr, nullptr) == 0 &&
      mbedtls_mpi_write_binary(&n, bytes, sizeof bytes) == 0;
  EXPECT_TRUE(ok);
  mbedtls_mpi_free(&n);
  mbedtls_pk_free(&pk);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::string validDocument() { return requestDocument(sampleDevice()); }

// A request whose sealed text ends in "=" padding: its blocks are not a multiple of three.
std::string paddedSealedText() {
  StringMembers device = sampleDevice();
  std::string text = sealedUnder(requestDocument(device));
  while (text.back() != '=') {
    device["cpuModel"] += std::string(128, 'x');
    text = sealedUnder(requestDocument(device));
  }
  return text;
}

StringMembers deviceWith(const std::string& name, const std::string& value) {
  StringMembers device = sampleDevice();
  device[name] = value;
  return device;
}

// CRLF line breaks every 76 columns, as mail clients wrap.
std::string wrapped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\r\n";
  return out;
}

std::string withoutPadding(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// `depth` arrays, each the only element of the one around it.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A request whose platform value is the JSON text `value` in place of "linux".
std::string withPlatform(const std::string& value) {
  return sealedUnder(replaced(validDocument(), "\"linux\"", value));
}

// A request whose deviceInfo carries `text` in place of the styled device object.
std::string withDeviceText(const std::string& text) {
  return sealedUnder(requestDocument(sampleDevice(), {{"deviceInfo", text}}));
}

// The device object's text with the JSON text `value` in place of hdModel's value.
std::string deviceTextWithDiskModel(const std::string& value) {
  return replaced(renderStyledObject(sampleDevice()), "\"Example Disk 1TB\"", value);
}

// The genuine sealed request with `count` all-zero blocks appended, which anyone can do without
// the key: zero is its own raw RSA image under every key.
std::string withZeroBlocks(std::size_t count) {
  const std::string text = sealedUnder(validDocument());
  std::string bytes(text.size(), '\0');
  std::size_t length = 0;
  EXPECT_EQ(
      mbedtls_base64_decode(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), &length,
                            reinterpret_cast<const unsigned char*>(text.data()), text.size()),
      0);
  bytes.resize(length);
  return base64(bytes + std::string(count * kOpenBlockSize, '\0'));
}

struct Case {
  const char* title;
  std::function<std::string()> sealedText;
  Fault fault;
  std::string mentions;  // a phrase of the sentence
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.title; }

class Hostile : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    std::string error, warning;
    key_ =
        OpeningKey::load(testKeyPath("development_private_key.pem"), std::nullopt, error, warning)
            .release();
    ASSERT_NE(key_, nullptr) << error;
  }
  static void TearDownTestSuite() { delete key_; }
  static OpeningKey* key_;
};
OpeningKey* Hostile::key_ = nullptr;

TEST_P(Hostile, FirstFaultIsNamedWithTheFile) {
  const Case& c = GetParam();
  const std::string text = c.sealedText();
  const Opening opening = openSealedText(*key_, "machine-7.dat", text);
  EXPECT_STREQ(faultCode(opening.fault), faultCode(c.fault)) << opening.sentence;
  // Every outcome can be reported in both views.
  EXPECT_NE(textReport("machine-7.dat", opening), "");
  EXPECT_NE(jsonReport("machine-7.dat", opening), "");
  if (c.fault == Fault::kNone) {
    EXPECT_EQ(opening.sentence, "");
    EXPECT_EQ(opening.members.device.size(), 8u);
    EXPECT_EQ(opening.members.outer.size(), 6u);
    return;
  }
  EXPECT_EQ(opening.sentence.rfind("machine-7.dat: ", 0), 0u) << opening.sentence;
  EXPECT_NE(opening.sentence.find(c.mentions), std::string::npos) << opening.sentence;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Hostile,
    testing::Values(
        Case{"a request", [] { return sealedUnder(validDocument()); }, Fault::kNone, ""},
        Case{"wrapped at 76 columns with CRLF",
             [] { return wrapped(sealedUnder(validDocument())); }, Fault::kNone, ""},
        Case{"without its final padding", [] { return withoutPadding(paddedSealedText()); },
             Fault::kNone, ""},
        Case{"a document filling its last block, no zero byte after it",
             [] {
               std::string document = validDocument();
               document = document.substr(0, document.size() - 2) +
                          std::string(128 - document.size() % 128, ' ') + "}\n";
               EXPECT_EQ(document.size() % 128, 0u);
               return sealedUnder(document);
             },
             Fault::kNone, ""},
        Case{"no configured address",
             [] { return sealedUnder(requestDocument(deviceWith("firstMacAddress", ""))); },
             Fault::kNone, ""},
        Case{"an all-zero configured address",
             [] {
               return sealedUnder(
                   requestDocument(deviceWith("firstMacAddress", "00-00-00-00-00-00")));
             },
             Fault::kNone, ""},
        Case{"a surrogate pair escape",
             [] { return withDeviceText(deviceTextWithDiskModel("\"\\ud83d\\uDE00\"")); },
             Fault::kNone, ""},
        Case{"disk facts as long as the disk's identity fields",
             [] {
               StringMembers device = deviceWith("diskInfo", std::string(20, 'S'));
               device["hdModel"] = std::string(40, 'M');
               return sealedUnder(requestDocument(device));
             },
             Fault::kNone, ""},
        Case{"bidirectional and invisible characters in values",
             [] {
               return sealedUnder(requestDocument(deviceWith(
                   "hdModel", "\xE2\x80\xAE\xE2\x81\xA6\xE2\x80\x8F\xE2\x80\xA8\xEF\xBB\xBF")));
             },
             Fault::kNone, ""},
        Case{"values that are not UTF-8",
             [] { return sealedUnder(requestDocument(deviceWith("hdModel", "caf\xE9\xFF"))); },
             Fault::kNone, ""},

        Case{"a byte outside the alphabet",
             [] { return sealedUnder(validDocument()).insert(10, "!"); }, Fault::kNotBase64,
             "byte 0x21 at offset 10"},
        Case{"data after the padding", [] { return paddedSealedText() + "QUJD"; },
             Fault::kNotBase64, "follows the final padding"},

        Case{"an empty file", [] { return std::string(); }, Fault::kBadLength, "no bytes"},
        Case{"an empty document", [] { return sealedUnder(""); }, Fault::kBadLength, "no bytes"},
        Case{"one byte", [] { return base64("x"); }, Fault::kBadLength,
             "decodes to 1 byte, not a whole number"},
        Case{"127 bytes", [] { return base64(std::string(127, 'x')); }, Fault::kBadLength,
             "127 bytes"},
        Case{"129 bytes", [] { return base64(std::string(129, 'x')); }, Fault::kBadLength,
             "129 bytes"},
        Case{"59 blocks", [] { return base64(std::string(59 * 128, 'x')); }, Fault::kBadLength,
             "decodes to more than the 58 blocks (7424 bytes)"},

        Case{"a block equal to the modulus", [] { return base64(developmentModulus()); },
             Fault::kNotForThisKey, "block 1 is not below the key's modulus"},
        Case{"a later block above the modulus",
             [] { return base64(std::string(128, 'x') + std::string(128, '\xFF')); },
             Fault::kNotForThisKey, "block 2 is not below"},
        Case{"sealed under another 1024-bit key",
             [] { return sealedUnder(validDocument(), keyholderKey("other_public_key.pem")); },
             Fault::kNotForThisKey, "another key"},
        Case{"a block of zero bytes", [] { return sealedUnder(std::string(1, '\0')); },
             Fault::kNotForThisKey, "not \"{\""},
        Case{"bytes that are not text after the padding",
             [] { return sealedUnder(validDocument() + std::string(3, '\0') + "\x01\xFF"); },
             Fault::kNotForThisKey, "non-zero byte at offset"},
        Case{"one all-zero block appended", [] { return withZeroBlocks(1); }, Fault::kBadLength,
             "seals no block of padding alone"},
        Case{"two all-zero blocks appended", [] { return withZeroBlocks(2); }, Fault::kBadLength,
             "decodes to 8 blocks, but its 664-byte document fills 6"},

        Case{"text after the padding",
             [] { return sealedUnder(validDocument() + std::string(3, '\0') + "x"); },
             Fault::kBadDocument, "non-zero byte at offset"},
        Case{"a document that begins with a space",
             [] { return sealedUnder(" " + validDocument()); }, Fault::kBadDocument,
             "the first is 0x20"},
        Case{"a document that begins with a line break",
             [] { return sealedUnder("\n" + validDocument()); }, Fault::kBadDocument,
             "the first is 0x0A"},
        Case{"1000 nested arrays as a value", [] { return withPlatform(nested(1000)); },
             Fault::kBadDocument, "is not strict JSON (nesting deeper than 16 arrays and objects"},
        Case{"1000 nested arrays inside deviceInfo",
             [] { return withDeviceText(deviceTextWithDiskModel(nested(1000))); },
             Fault::kBadDocument, "deviceInfo is not strict JSON (nesting deeper than 16"},
        Case{"nesting one level past the limit", [] { return withPlatform(nested(16)); },
             Fault::kBadDocument, "nesting deeper than 16"},
        Case{"nesting at the limit", [] { return withPlatform(nested(15)); }, Fault::kBadDocument,
             "\"platform\" that is not text"},
        Case{"deviceInfo going on after a zero byte",
             [] {
               return withDeviceText(
                   renderStyledObject(sampleDevice()) + std::string(1, '\0') +
                   renderStyledObject(deviceWith("macAddress", "02-FC-00-00-00-01")));
             },
             Fault::kBadDocument, "deviceInfo is not strict JSON (a byte 0x00 outside any string"},
        Case{"deviceInfo beginning with a byte order mark",
             [] { return withDeviceText("\xEF\xBB\xBF" + renderStyledObject(sampleDevice())); },
             Fault::kBadDocument, "a byte 0xEF outside any string at offset 0"},
        Case{"a high surrogate escape before a letter",
             [] { return withPlatform("\"\\ud800\\u0041\""); }, Fault::kBadDocument,
             "a high surrogate escape without a low one"},
        Case{"two high surrogate escapes", [] { return withPlatform("\"\\ud800\\ud800\""); },
             Fault::kBadDocument, "a high surrogate escape without a low one"},
        Case{"a lone high surrogate escape", [] { return withPlatform("\"\\uD800\""); },
             Fault::kBadDocument, "a high surrogate escape without a low one"},
        Case{"a lone low surrogate escape", [] { return withPlatform("\"x\\udc00\""); },
             Fault::kBadDocument, "a low surrogate escape without a high one"},
        Case{"surrogate escapes in the wrong order",
             [] { return withPlatform("\"\\ude00\\ud83d\""); }, Fault::kBadDocument,
             "a low surrogate escape without a high one"},
        Case{"a surrogate pair inside deviceInfo, unpaired",
             [] { return withDeviceText(deviceTextWithDiskModel("\"\\ud83d!\"")); },
             Fault::kBadDocument, "deviceInfo is not strict JSON (a high surrogate"},

        Case{"not JSON", [] { return sealedUnder("{ this is not JSON }"); }, Fault::kBadDocument,
             "not strict JSON"},
        Case{"a duplicate member",
             [] {
               return sealedUnder(
                   replaced(validDocument(), "\"platform\" : \"linux\"",
                            "\"platform\" : \"linux\",\n   \"platform\" : \"linux\""));
             },
             Fault::kBadDocument, "not strict JSON"},
        Case{"a duplicate member whose name moves the cursor",
             [] {
               return sealedUnder("{\"\\u001b[2K\\rok\" : \"x\", \"\\u001b[2K\\rok\" : \"x\"}");
             },
             Fault::kBadDocument, "Duplicate key: '\\x1B[2K\\rok')"},
        Case{"an extra member",
             [] {
               return sealedUnder(requestDocument(sampleDevice(), {{"extra", "x"}}));
             },
             Fault::kBadDocument, "unexpected member \"extra\""},
        Case{"a missing member",
             [] {
               return sealedUnder(replaced(validDocument(), "   \"platform\" : \"linux\",\n", ""));
             },
             Fault::kBadDocument, "no member \"platform\""},
        Case{"a number value",
             [] { return sealedUnder(replaced(validDocument(), "\"1.0\"", "1.0")); },
             Fault::kBadDocument, "\"assistantVersion\" that is not text"},
        Case{"trailing text", [] { return sealedUnder(validDocument() + "{}"); },
             Fault::kBadDocument, "not strict JSON"},
        Case{"a comment",
             [] { return sealedUnder(replaced(validDocument(), "{\n", "{ // note\n")); },
             Fault::kBadDocument, "a comment at offset 2"},
        Case{"a raw control character in a value",
             [] { return sealedUnder(replaced(validDocument(), "\"linux\"", "\"li\x01nux\"")); },
             Fault::kBadDocument, "raw control character"},
        Case{"an empty object", [] { return sealedUnder("{}"); }, Fault::kBadDocument, "no member"},
        Case{"deviceInfo not JSON",
             [] {
               return sealedUnder(requestDocument(sampleDevice(), {{"deviceInfo", "n/a"}}));
             },
             Fault::kBadDocument, "deviceInfo is not strict JSON"},
        Case{"deviceInfo with an extra member among the others",
             [] {
               StringMembers device = sampleDevice();
               device["diskSize"] = "1TB";  // sorts between diskInfo and firstMacAddress
               return sealedUnder(requestDocument(device));
             },
             Fault::kBadDocument, "deviceInfo has an unexpected member \"diskSize\""},
        Case{"another platform",
             [] {
               return sealedUnder(requestDocument(sampleDevice(), {{"platform", "Linux"}}));
             },
             Fault::kBadDocument,
             "the request's platform is \"Linux\", not \"linux\" as the request tool writes it"},
        Case{"another product",
             [] {
               return sealedUnder(requestDocument(sampleDevice(), {{"sdkType", "Other"}}));
             },
             Fault::kBadDocument, "sdkType is \"Other\", not \"Quorvex\""},
        Case{"another version",
             [] {
               return sealedUnder(requestDocument(sampleDevice(), {{"assistantVersion", "1.0 "}}));
             },
             Fault::kBadDocument, "assistantVersion is \"1.0 \", not \"1.0\""},
        Case{"a disk serial number holding a zero byte",
             [] {
               return sealedUnder(requestDocument(deviceWith("diskInfo", std::string("WD\0x", 4))));
             },
             Fault::kBadDocument, "diskInfo holds a zero byte"},
        Case{"a disk serial number longer than its field",
             [] {
               return sealedUnder(requestDocument(deviceWith("diskInfo", std::string(21, 'S'))));
             },
             Fault::kBadDocument, "diskInfo is 21 bytes long, more than the 20"},
        Case{"a disk model holding a zero byte",
             [] {
               return sealedUnder(requestDocument(deviceWith("hdModel", std::string("\0", 1))));
             },
             Fault::kBadDocument, "hdModel holds a zero byte"},
        Case{"a disk model longer than its field",
             [] {
               return sealedUnder(requestDocument(deviceWith("hdModel", std::string(41, 'M'))));
             },
             Fault::kBadDocument, "hdModel is 41 bytes long, more than the 40"},
        Case{"deviceInfo without a member",
             [] {
               StringMembers device = sampleDevice();
               device.erase("hdModel");
               return sealedUnder(requestDocument(device));
             },
             Fault::kBadDocument, "deviceInfo has no member \"hdModel\""},

        Case{"a fingerprint one digit off",
             [] {
               std::string finger = fingerprintOf("00-1A-2B-3C-4D-5E");
               finger[31] = finger[31] == '0' ? '1' : '0';
               return sealedUnder(requestDocument(sampleDevice(), {{"deviceFingerPrint", finger}}));
             },
             Fault::kFingerprintMismatch, "deviceFingerPrint"},
        Case{"an upper-case fingerprint",
             [] {
               std::string finger = fingerprintOf("00-1A-2B-3C-4D-5F");
               for (char& c : finger)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
               return sealedUnder(requestDocument(sampleDevice(), {{"firstDeviceFinger", finger}}));
             },
             Fault::kFingerprintMismatch, "firstDeviceFinger"},

        Case{"the all-zero address",
             [] {
               return sealedUnder(requestDocument(deviceWith("macAddress", "00-00-00-00-00-00")));
             },
             Fault::kInvalidAddress, "macAddress \"00-00-00-00-00-00\""},
        Case{"an address with colons",
             [] {
               return sealedUnder(requestDocument(deviceWith("macAddress", "00:1A:2B:3C:4D:5E")));
             },
             Fault::kInvalidAddress, "macAddress"},
        Case{"an address that goes on after a zero byte",
             [] {
               return sealedUnder(requestDocument(
                   deviceWith("macAddress", std::string("00-1A-2B-3C-4D-5E\0x", 19))));
             },
             Fault::kInvalidAddress, "macAddress"},
        Case{"a lower-case address",
             [] {
               return sealedUnder(requestDocument(deviceWith("macAddress", "02-fc-00-00-00-01")));
             },
             Fault::kInvalidAddress, "macAddress \"02-fc-00-00-00-01\" is not a hardware address"},
        Case{"a mixed-case address",
             [] {
               return sealedUnder(requestDocument(deviceWith("macAddress", "02-Fc-00-00-00-01")));
             },
             Fault::kInvalidAddress, "macAddress \"02-Fc-00-00-00-01\""},
        Case{"a mixed-case address, the other way",
             [] {
               return sealedUnder(requestDocument(deviceWith("macAddress", "02-fC-00-00-00-01")));
             },
             Fault::kInvalidAddress, "macAddress \"02-fC-00-00-00-01\""},
        Case{"a lower-case configured address",
             [] {
               return sealedUnder(
                   requestDocument(deviceWith("firstMacAddress", "00-1a-2b-3c-4d-5f")));
             },
             Fault::kInvalidAddress, "firstMacAddress \"00-1a-2b-3c-4d-5f\""},
        Case{"a configured address that is an error text",
             [] {
               return sealedUnder(requestDocument(deviceWith("firstMacAddress", "X: not found")));
             },
             Fault::kInvalidAddress, "firstMacAddress \"X: not found\" is neither empty"}),
    TitleAsName());

}  // namespace
