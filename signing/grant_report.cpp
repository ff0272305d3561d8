// SPDX-License-Identifier: Apache-2.0
#include "signing/grant_report.h"

#include <algorithm>

#include "text/text_escape.h"
#include "license/license_body.h"
#include "license/utc_time.h"

namespace {

// Values start at this column: "  serial" is 8 characters and gets 6 spaces of padding, while a
// name that reaches the column still gets one space.
constexpr std::size_t kValueColumn = 14;

std::string line(const std::string& name, const std::string& value) {
  std::string text = "  " + name;
  text.resize(std::max(kValueColumn, text.size() + 1), ' ');
  return text + value + "\n";
}

// The separator goes only between words, and an empty list gives the empty text.
std::string joined(const std::vector<std::string>& words, const std::string& separator) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
  return text;
}

// Each component is written as "name value", followed by the match count, e.g. "a x, b y (1 of 2
// must match)".
std::string boundText(const LicensePayload& payload) {
  std::vector<std::string> parts;
  for (const auto& [name, value] : payload.components) parts.push_back(name + " " + value);
  return joined(parts, ", ") + " (" + std::to_string(payload.match) + " of " +
         std::to_string(payload.components.size()) + " must match)";
}

// Gives quoted UTC text, or the bare literal null when absent; issued and notBefore also pass
// through it, as values that are always present.
std::string jsonTime(const std::optional<std::int64_t>& time) {
  return time ? "\"" + formatUtcTime(*time) + "\"" : "null";
}

}  // namespace

std::string grantTextReport(const std::string& licensePath, const LicensePayload& payload,
                            const std::string& keyId) {
  // With no expiry, the line reads "valid" then "from <time> and never expires".
  const std::string until =
      payload.expires ? "until " + formatUtcTime(*payload.expires) : "and never expires";
  // The trailing "\n" after the key id line is the report's closing empty line.
  return shownName(licensePath) + ": granted\n" + line("serial", payload.serial) +
         line("licensee", shownString(payload.licensee)) +
         line("issued", formatUtcTime(payload.issued)) +
         line("valid", "from " + formatUtcTime(payload.notBefore) + " " + until) +
         line("bound", boundText(payload)) +
         line("features", payload.features.empty() ? "none" : joined(payload.features, ", ")) +
         line("key id", hexOf(keyId)) + "\n";
}

std::string grantJsonReport(const std::string& licensePath, const std::string& requestPath,
                            const LicensePayload& payload, const std::string& keyId) {
  std::vector<std::string> features, components;
  for (const std::string& feature : payload.features) features.push_back(jsonString(feature));
  // Each component becomes a "name":"value" member of the components object, in the container's
  // order.
  for (const auto& [name, value] : payload.components) {
    components.push_back(jsonString(name) + ":" + jsonString(value));
  }
  // The match count is written as a bare number, not as a string.
  return "{\"license\":" + jsonString(licensePath) + ",\"request\":" + jsonString(requestPath) +
         ",\"keyId\":\"" + hexOf(keyId) + "\",\"serial\":\"" + payload.serial +
         "\",\"licensee\":" + jsonString(payload.licensee) +
         ",\"issued\":" + jsonTime(payload.issued) +
         ",\"notBefore\":" + jsonTime(payload.notBefore) +
         ",\"expires\":" + jsonTime(payload.expires) + ",\"features\":[" + joined(features, ",") +
         "],\"bind\":{\"components\":{" + joined(components, ",") +
         "},\"match\":" + std::to_string(payload.match) + "}}\n";
}
