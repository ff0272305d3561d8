// SPDX-License-Identifier: Apache-2.0
#include "license/license_payload.h"

#include <set>

#include "license/strict_json.h"
#include "license/utc_time.h"

namespace {

// The exact member set of a payload, in byte order. parseStrictObject() refuses any other name and
// requires each of these, and renderLicensePayload() writes them in this order.
const char* const kMembers[] = {"bind",   "expires",  "features",  "format",
                                "issued", "licensee", "notBefore", "serial"};
const char* const kComponents[] = {"device", "disk", "first"};

// Escapes only '"' and '\\'. Every other byte, control characters included, is copied unchanged.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The length of the well-formed UTF-8 sequence at `text[at]`, or 0.
std::size_t utf8Length(const std::string& text, std::size_t at) {
  // Bytes are read as unsigned so the range tests hold where char is signed.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, 0xF5 and above lie past
  // U+10FFFF, and continuation bytes cannot lead. All of these give length 0.
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
  // A sequence cut off by the end of the string is not well formed.
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = at + 1; i < at + length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  // The second-byte bounds refuse, for example, ED A0 80 (U+D800) and E0 80 80 (an overlong
  // U+0000).
  const unsigned char second = byte(at + 1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
    return 0;  // overlong, a surrogate, or above U+10FFFF
  }
  return length;
}

// Sets the phrase and returns false, so each check can end with return refuse(...).
bool refuse(std::string& problem, const std::string& what) {
  problem = what;
  return false;
}

// A value that is not a string and a string that parseUtcTime() rejects get the same phrase. On
// failure `time` is left untouched.
bool takeTime(const JsonValue& value, const char* name, std::int64_t& time, std::string& problem) {
  const std::optional<std::int64_t> parsed =
      value.type == JsonValue::Type::kString ? parseUtcTime(value.text) : std::nullopt;
  if (!parsed) {
    return refuse(problem, std::string("\"") + name + "\" is not a time YYYY-MM-DDTHH:MM:SSZ");
  }
  time = *parsed;
  return true;
}

bool isString(const JsonValue& value) { return value.type == JsonValue::Type::kString; }

// Each name must compare greater than the one before, which refuses both duplicates and disorder
// in one test: ["b","a"] and ["a","a"] both fail at the second item. An empty array is accepted.
bool takeFeatures(const JsonValue& value, std::vector<std::string>& features,
                  std::string& problem) {
  if (value.type != JsonValue::Type::kArray) return refuse(problem, "\"features\" is not an array");
  for (const JsonValue& feature : value.items) {
    if (!isString(feature) || !isFeatureName(feature.text)) {
      return refuse(problem, "\"features\" holds something other than a feature name");
    }
    if (!features.empty() && feature.text <= features.back()) {
      return refuse(problem, "\"features\" are not distinct and in byte order");
    }
    features.push_back(feature.text);
  }
  return true;
}

bool takeBind(const JsonValue& value, LicensePayload& payload, std::string& problem) {
  const JsonValue* components = value.member("components");
  const JsonValue* match = value.member("match");
  // The size of 2 together with both lookups rules out any extra member.
  if (value.type != JsonValue::Type::kObject || value.members.size() != 2 ||
      components == nullptr || match == nullptr) {
    return refuse(problem, "\"bind\" is not an object of \"components\" and \"match\"");
  }
  if (components->type != JsonValue::Type::kObject || components->members.empty()) {
    return refuse(problem, "\"bind\" has no components");
  }
  // Names outside kComponents are refused, and each value must be 32 lower-case hex digits.
  const std::set<std::string> known(std::begin(kComponents), std::end(kComponents));
  for (const auto& [name, component] : components->members) {
    if (known.count(name) == 0) return refuse(problem, "\"bind\" has an unknown component");
    if (!isString(component) || !isHex32(component.text)) {
      return refuse(problem, "the bound component \"" + name + "\" is not 32 hexadecimal digits");
    }
    payload.components[name] = component.text;
  }
  int count = 0;
  // With "device" and "disk" bound, match may be 1 or 2. It is checked after the components, so a
  // bad component is reported first.
  if (!jsonInt(*match, count) || count < 1 ||
      count > static_cast<int>(components->members.size())) {
    return refuse(problem, "\"match\" is not a number from 1 to the number of components");
  }
  payload.match = count;
  return true;
}

bool parseStrictObject(const std::string& bytes, JsonValue& root, std::string& problem) {
  std::string lax;
  // The phrase from parseStrictJson() is placed after "it has".
  if (!parseStrictJson(bytes, root, lax)) {
    return refuse(problem, "the payload is not strict JSON: it has " + lax);
  }
  if (root.type != JsonValue::Type::kObject)
    return refuse(problem, "the payload is not a JSON object");
  const std::set<std::string> known(std::begin(kMembers), std::end(kMembers));
  // Unknown members are reported before missing ones.
  for (const auto& member : root.members) {
    if (known.count(member.first) == 0) return refuse(problem, "the payload has an unknown member");
  }
  for (const char* name : kMembers) {
    if (root.member(name) == nullptr) {
      return refuse(problem, std::string("the payload has no \"") + name + "\" member");
    }
  }
  return true;
}

}  // namespace

// Members are written in kMembers order with no white space. "expires" becomes null when absent,
// and "format" is always kLicenseFormat, whatever the payload holds.
std::string renderLicensePayload(const LicensePayload& payload) {
  std::string components;
  for (const auto& [name, value] : payload.components) {
    components += (components.empty() ? "" : ",") + quoted(name) + ":" + quoted(value);
  }
  std::string features;
  for (const std::string& feature : payload.features) {
    features += (features.empty() ? "" : ",") + quoted(feature);
  }
  return "{\"bind\":{\"components\":{" + components +
         "},\"match\":" + std::to_string(payload.match) +
         "},\"expires\":" + (payload.expires ? quoted(formatUtcTime(*payload.expires)) : "null") +
         ",\"features\":[" + features + "],\"format\":" + std::to_string(kLicenseFormat) +
         ",\"issued\":" + quoted(formatUtcTime(payload.issued)) +
         ",\"licensee\":" + quoted(payload.licensee) +
         ",\"notBefore\":" + quoted(formatUtcTime(payload.notBefore)) +
         ",\"serial\":" + quoted(payload.serial) + "}";
}

bool parseLicensePayload(const std::string& bytes, LicensePayload& payload, std::string& problem) {
  JsonValue root;
  if (!parseStrictObject(bytes, root, problem)) return false;
  // The payload is reset so no earlier values remain. On a later failure it may be partly filled.
  payload = LicensePayload();
  // Dereferences without a test, which relies on parseStrictObject() having found every member of
  // kMembers.
  const auto at = [&](const char* name) -> const JsonValue& { return *root.member(name); };
  int format = 0;
  if (!jsonInt(at("format"), format) || format != kLicenseFormat) {
    return refuse(problem, "\"format\" is not the number 1");
  }
  if (!isString(at("serial")) || !isHex32(at("serial").text)) {
    return refuse(problem, "\"serial\" is not 32 hexadecimal digits");
  }
  payload.serial = at("serial").text;
  if (!isString(at("licensee")) || !isLicensee(at("licensee").text)) {
    return refuse(problem,
                  "\"licensee\" is not 1 to 200 bytes of UTF-8 without control characters");
  }
  payload.licensee = at("licensee").text;
  // A null "expires" means no expiry. Any other value must be a time.
  const bool expires = at("expires").type != JsonValue::Type::kNull;
  std::int64_t expiry = 0;
  // The || chain stops at the first failure, so this order decides which phrase is reported.
  if (!takeTime(at("issued"), "issued", payload.issued, problem) ||
      !takeTime(at("notBefore"), "notBefore", payload.notBefore, problem) ||
      (expires && !takeTime(at("expires"), "expires", expiry, problem)) ||
      !takeFeatures(at("features"), payload.features, problem) ||
      !takeBind(at("bind"), payload, problem)) {
    return false;
  }
  // "expires" may equal "notBefore". "issued" is compared with neither.
  if (expires && expiry < payload.notBefore) {
    return refuse(problem, "\"expires\" is before \"notBefore\"");
  }
  // Set only after the order check, so a refused expiry never reaches the payload.
  if (expires) payload.expires = expiry;
  return true;
}

bool isLicensee(const std::string& text) {
  // The limit counts bytes, not characters.
  if (text.empty() || text.size() > kMaxLicenseeSize) return false;
  for (std::size_t at = 0, length = 0; at < text.size(); at += length) {
    length = utf8Length(text, at);
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    // C2 80 to C2 9F encode U+0080 to U+009F, the C1 controls, which are refused alongside bytes
    // below 0x20 and DEL. The length test guards the read of text[at + 1].
    const bool c1 = lead == 0xC2 && length == 2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
    // A length of 0 returns here before the loop could stall on a zero step.
    if (length == 0 || lead < 0x20 || lead == 0x7F || c1) return false;
  }
  return true;
}

bool isFeatureName(const std::string& text) {
  // Only ASCII letters, digits, '.', '_' and '-' are allowed, up to kMaxFeatureSize bytes.
  if (text.empty() || text.size() > kMaxFeatureSize) return false;
  for (char c : text) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool isHex32(const std::string& text) {
  // Only lower-case digits are accepted, so a value such as "ABCD…" is refused and each value has
  // one spelling.
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
