#include "license/license_payload.h"

#include <json/json.h>

#include <cstring>
#include <memory>
#include <set>

#include "license/utc_time.h"

namespace {

const char* const kMembers[] = {"bind",   "expires",  "features",  "format",
                                "issued", "licensee", "notBefore", "serial"};
const char* const kComponents[] = {"device", "disk", "first"};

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
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = at + 1; i < at + length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  const unsigned char second = byte(at + 1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
    return 0;  // overlong, a surrogate, or above U+10FFFF
  }
  return length;
}

bool refuse(std::string& problem, const std::string& what) {
  problem = what;
  return false;
}

bool takeTime(const Json::Value& value, const char* name, std::int64_t& time,
              std::string& problem) {
  const std::optional<std::int64_t> parsed =
      value.isString() ? parseUtcTime(value.asString()) : std::nullopt;
  if (!parsed) {
    return refuse(problem, std::string("\"") + name + "\" is not a time YYYY-MM-DDTHH:MM:SSZ");
  }
  time = *parsed;
  return true;
}

bool isIntegerType(const Json::Value& value) {
  return value.type() == Json::intValue || value.type() == Json::uintValue;
}

bool takeFeatures(const Json::Value& value, std::vector<std::string>& features,
                  std::string& problem) {
  if (!value.isArray()) return refuse(problem, "\"features\" is not an array");
  for (const Json::Value& feature : value) {
    if (!feature.isString() || !isFeatureName(feature.asString())) {
      return refuse(problem, "\"features\" holds something other than a feature name");
    }
    if (!features.empty() && feature.asString() <= features.back()) {
      return refuse(problem, "\"features\" are not distinct and in byte order");
    }
    features.push_back(feature.asString());
  }
  return true;
}

bool takeBind(const Json::Value& value, LicensePayload& payload, std::string& problem) {
  if (!value.isObject() || value.size() != 2 || !value.isMember("components") ||
      !value.isMember("match")) {
    return refuse(problem, "\"bind\" is not an object of \"components\" and \"match\"");
  }
  const Json::Value& components = value["components"];
  if (!components.isObject() || components.empty()) {
    return refuse(problem, "\"bind\" has no components");
  }
  const std::set<std::string> known(std::begin(kComponents), std::end(kComponents));
  for (const std::string& name : components.getMemberNames()) {
    if (known.count(name) == 0) return refuse(problem, "\"bind\" has an unknown component");
    if (!components[name].isString() || !isHex32(components[name].asString())) {
      return refuse(problem, "the bound component \"" + name + "\" is not 32 hexadecimal digits");
    }
    payload.components[name] = components[name].asString();
  }
  const Json::Value& match = value["match"];
  if (!isIntegerType(match) || !match.isInt() || match.asInt() < 1 ||
      match.asInt() > static_cast<int>(components.size())) {
    return refuse(problem, "\"match\" is not a number from 1 to the number of components");
  }
  payload.match = match.asInt();
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNumberByte(char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// True when `text` is a number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(const std::string& text) {
  std::size_t i = 0;
  const auto at = [&](const char* set) {
    return i < text.size() && std::strchr(set, text[i]) != nullptr && text[i] != '\0';
  };
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i > start;
  };
  if (at("-")) ++i;
  if (at("0")) {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (at(".")) {
    ++i;
    if (!digits()) return false;
  }
  if (at("eE")) {
    ++i;
    if (at("+-")) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

// What the JSON parser would take although JSON does not have it: a comment, a control character
// inside a string, or a number such as 01, +1 or 1. ("" when there is none). A number begins
// with a digit, "-", "+" or "." and runs on over the bytes a number may hold.
std::string laxJson(const std::string& bytes) {
  bool inString = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (inString) {
      if (static_cast<unsigned char>(c) < 0x20) return "a control character inside a string";
      if (c == '\\') ++i;
      inString = c != '"';
    } else if (c == '"') {
      inString = true;
    } else if (c == '/') {
      return "a comment";
    } else if (isDigit(c) || c == '-' || c == '+' || c == '.') {
      std::size_t end = i;
      while (end < bytes.size() && isNumberByte(bytes[end])) ++end;
      if (!isJsonNumber(bytes.substr(i, end - i))) {
        return "a number JSON does not write so";
      }
      i = end - 1;
    }
  }
  return "";
}

bool parseStrictObject(const std::string& bytes, Json::Value& root, std::string& problem) {
  const std::string lax = laxJson(bytes);
  if (!lax.empty()) return refuse(problem, "the payload is not strict JSON: it has " + lax);
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);  // duplicates and trailing text refused
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &root, &errors)) {
    return refuse(problem, "the payload is not strict JSON with each member once");
  }
  if (!root.isObject()) return refuse(problem, "the payload is not a JSON object");
  const std::set<std::string> known(std::begin(kMembers), std::end(kMembers));
  for (const std::string& name : root.getMemberNames()) {
    if (known.count(name) == 0) return refuse(problem, "the payload has an unknown member");
  }
  for (const char* name : kMembers) {
    if (!root.isMember(name)) {
      return refuse(problem, std::string("the payload has no \"") + name + "\" member");
    }
  }
  return true;
}

}  // namespace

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
  Json::Value root;
  if (!parseStrictObject(bytes, root, problem)) return false;
  payload = LicensePayload();
  const Json::Value& format = root["format"];
  if (!isIntegerType(format) || !format.isInt() || format.asInt() != kLicenseFormat) {
    return refuse(problem, "\"format\" is not the number 1");
  }
  if (!root["serial"].isString() || !isHex32(root["serial"].asString())) {
    return refuse(problem, "\"serial\" is not 32 hexadecimal digits");
  }
  payload.serial = root["serial"].asString();
  if (!root["licensee"].isString() || !isLicensee(root["licensee"].asString())) {
    return refuse(problem,
                  "\"licensee\" is not 1 to 200 bytes of UTF-8 without control characters");
  }
  payload.licensee = root["licensee"].asString();
  std::int64_t expires = 0;
  if (!takeTime(root["issued"], "issued", payload.issued, problem) ||
      !takeTime(root["notBefore"], "notBefore", payload.notBefore, problem) ||
      (!root["expires"].isNull() && !takeTime(root["expires"], "expires", expires, problem)) ||
      !takeFeatures(root["features"], payload.features, problem) ||
      !takeBind(root["bind"], payload, problem)) {
    return false;
  }
  if (!root["expires"].isNull()) payload.expires = expires;
  return true;
}

bool isLicensee(const std::string& text) {
  if (text.empty() || text.size() > kMaxLicenseeSize) return false;
  for (std::size_t at = 0, length = 0; at < text.size(); at += length) {
    length = utf8Length(text, at);
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    const bool c1 = lead == 0xC2 && length == 2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
    if (length == 0 || lead < 0x20 || lead == 0x7F || c1) return false;
  }
  return true;
}

bool isFeatureName(const std::string& text) {
  if (text.empty() || text.size() > kMaxFeatureSize) return false;
  for (char c : text) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool isHex32(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
