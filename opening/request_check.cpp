// SPDX-License-Identifier: Apache-2.0
#include "opening/request_check.h"

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>

#include "identity/identity.h"
#include "text/text_escape.h"
#include "request/md5.h"
#include "request/request_document.h"
#include "sysinfo/sysinfo.h"

namespace {

const char* const kOuterMembers[] = {"assistantVersion",  "deviceFingerPrint", "deviceInfo",
                                     "firstDeviceFinger", "platform",          "sdkType"};
const char* const kDeviceMembers[] = {"cpuCores", "cpuModel",   "diskInfo",   "firstMacAddress",
                                      "hdModel",  "macAddress", "memoryInfo", "osVersion"};

// The scan of a text before the reader sees it: what strict JSON refuses and the reader lets
// through, and nesting deeper than the reader is allowed to go.
class StrictScan {
 public:
  // Returns "" or what was found first: a comment, a byte that JSON never has outside a string
  // (a zero byte, a byte order mark, another control), nesting deeper than kMaxRequestDepth, a raw
  // control character in a string, or a surrogate escape that is not a high one directly followed
  // by a low one.
  std::string problem(const std::string& text) {
    for (i_ = 0; i_ < text.size() && found_.empty(); ++i_) {
      const unsigned char byte = static_cast<unsigned char>(text[i_]);
      if (inString_) {
        inString(text, byte);
      } else {
        outside(byte);
      }
    }
    return found_;
  }

 private:
  void fault(const std::string& what) { found_ = what + " at offset " + std::to_string(i_); }

  void outside(unsigned char byte) {
    if (byte == '/') return fault("a comment");
    if (byte > 0x7E || (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r')) {
      return fault("a byte " + hexByte(byte) + " outside any string");
    }
    if (byte == '"') inString_ = true;
    if (byte == '[' || byte == '{') ++depth_;
    if (byte == ']' || byte == '}') depth_ -= depth_ > 0 ? 1 : 0;
    if (depth_ > kMaxRequestDepth) {
      fault("nesting deeper than " + std::to_string(kMaxRequestDepth) + " arrays and objects");
    }
  }

  void inString(const std::string& text, unsigned char byte) {
    const long unit = byte == '\\' ? escapedUnit(text, i_) : -1;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (highPending_ != low) {
      return fault(low ? "a low surrogate escape without a high one before it"
                       : "a high surrogate escape without a low one after it");
    }
    highPending_ = unit >= 0xD800 && unit <= 0xDBFF;
    if (byte < 0x20) return fault("a raw control character");
    if (byte == '"') inString_ = false;
    if (byte == '\\') i_ += unit >= 0 ? 5 : 1;  // an escaped character cannot end the string
  }

  // The code unit of the \\uXXXX escape at `at`, or -1 when there is none (a malformed escape is
  // the reader's to refuse).
  static long escapedUnit(const std::string& text, std::size_t at) {
    if (text.compare(at, 2, "\\u") != 0 || text.size() < at + 6) return -1;
    const std::string digits = text.substr(at + 2, 4);
    if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return -1;
    return std::strtol(digits.c_str(), nullptr, 16);
  }

  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  bool inString_ = false;
  bool highPending_ = false;
  std::string found_;
};

// Parses `text` as strict JSON (no comments, no duplicate members, nothing after the value, no
// byte outside the value but white space, no unpaired surrogate, at most kMaxRequestDepth deep).
bool parseStrict(const std::string& text, Json::Value& value, std::string& problem) {
  const std::string scanned = StrictScan().problem(text);
  if (!scanned.empty()) {
    problem = "is not strict JSON (" + scanned + ")";
    return false;
  }
  // One reader a thread, made once: making one builds its settings anew each time.
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder.settings_["stackLimit"] = kMaxRequestDepth + 2;  // never reached after the scan
    builder.settings_["skipBom"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  Json::String errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const std::exception& error) {
    errors = error.what();
  }
  if (!parsed) {
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
    for (char& c : errors) c = c == '\n' ? ' ' : c;
    const std::string shown = shownString(errors);  // the reader quotes member names as they are
    problem = "is not strict JSON (" + shown.substr(1, shown.size() - 2) + ")";
  }
  return parsed;
}

// Copies the members of `object` into `members` when they are exactly `names`, all strings.
template <std::size_t N>
bool takeMembers(const Json::Value& object, const char* const (&names)[N], StringMembers& members,
                 std::string& problem) {
  if (!object.isObject()) {
    problem = "is not a JSON object";
    return false;
  }
  for (const char* name : names) {
    if (!object.isMember(name)) {
      problem = std::string("has no member \"") + name + "\"";
      return false;
    }
  }
  for (const std::string& name : object.getMemberNames()) {
    const Json::Value& value = object[name];
    if (std::find_if(std::begin(names), std::end(names),
                     [&](const char* n) { return name == n; }) == std::end(names)) {
      problem = "has an unexpected member " + shownString(name);
      return false;
    }
    if (!value.isString()) {
      problem = "has a member \"" + name + "\" that is not text";
      return false;
    }
    members[name] = value.asString();
  }
  return true;
}

// Parses the outer document and the device information it carries into `members`.
bool parseMembers(const std::string& document, RequestMembers& members, std::string& problem) {
  Json::Value outer, device;
  std::string found;
  if (!parseStrict(document, outer, found) ||
      !takeMembers(outer, kOuterMembers, members.outer, found)) {
    problem = "the request " + found;
    return false;
  }
  if (!parseStrict(members.outer["deviceInfo"], device, found) ||
      !takeMembers(device, kDeviceMembers, members.device, found)) {
    problem = "the request's deviceInfo " + found;
    return false;
  }
  return true;
}

// The values the request tool writes one way only, and the disk facts, which it copies from the
// disk's identity as they stand up to their first zero byte: the serial number's field is 20
// bytes, the model's 40.
bool writtenByTheTool(const RequestMembers& members, std::string& problem) {
  const std::pair<const char*, const char*> fixed[] = {
      {"platform", kRequestPlatform},
      {"sdkType", kRequestSdkType},
      {"assistantVersion", kRequestAssistantVersion}};
  for (const auto& [name, value] : fixed) {
    if (members.outer.at(name) != value) {
      problem = std::string("the request's ") + name + " is " +
                shownString(members.outer.at(name)) + ", not \"" + value +
                "\" as the request tool writes it";
      return false;
    }
  }
  const std::pair<const char*, std::size_t> disk[] = {{"diskInfo", kDiskSerialSize},
                                                      {"hdModel", kDiskModelSize}};
  for (const auto& [name, limit] : disk) {
    const std::string& value = members.device.at(name);
    if (value.find('\0') != std::string::npos) {
      problem = std::string("the request's ") + name +
                " holds a zero byte, which the request tool never copies from the disk";
      return false;
    }
    if (value.size() > limit) {
      problem = std::string("the request's ") + name + " is " + std::to_string(value.size()) +
                " bytes long, more than the " + std::to_string(limit) +
                " the disk's identity holds";
      return false;
    }
  }
  return true;
}

// A hardware address text as the request tool writes an identifier: upper-case hex digits, not
// all zero. The size check also refuses a text that goes on after a zero byte.
bool isHardwareAddress(const std::string& text) {
  return text.size() == kAddressTextSize - 1 &&
         std::none_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'f'; }) &&
         CheckMacAddr(text.c_str());
}

std::string md5Text(const std::string& text) {
  char fingerprint[kFingerprintSize] = {};
  md5_encrypt(text.data(), static_cast<std::uint32_t>(text.size()), fingerprint);
  return fingerprint;
}

}  // namespace

Fault checkRequestDocument(const std::string& document, RequestMembers& members,
                           std::string& problem) {
  members = RequestMembers{};
  if (!parseMembers(document, members, problem) || !writtenByTheTool(members, problem)) {
    members = RequestMembers{};  // a document that did not parse has no members to show
    return Fault::kBadDocument;
  }
  const std::string& mac = members.device["macAddress"];
  const std::string& firstMac = members.device["firstMacAddress"];
  if (members.outer["deviceFingerPrint"] != md5Text(mac)) {
    problem = "deviceFingerPrint is not the MD5 of macAddress";
    return Fault::kFingerprintMismatch;
  }
  if (members.outer["firstDeviceFinger"] != md5Text(firstMac)) {
    problem = "firstDeviceFinger is not the MD5 of firstMacAddress";
    return Fault::kFingerprintMismatch;
  }
  if (!isHardwareAddress(mac)) {
    problem = "macAddress " + shownString(mac) +
              " is not a hardware address as the request tool writes it";
    return Fault::kInvalidAddress;
  }
  // The request tool writes the all-zero text when every configured interface has the all-zero
  // address, and nothing when none has IPv4.
  if (!firstMac.empty() && firstMac != kZeroAddressText && !isHardwareAddress(firstMac)) {
    problem =
        "firstMacAddress " + shownString(firstMac) + " is neither empty nor a hardware address";
    return Fault::kInvalidAddress;
  }
  return Fault::kNone;
}
