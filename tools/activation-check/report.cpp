// SPDX-License-Identifier: Apache-2.0
#include "tools/activation-check/report.h"

#include <cstdio>

#include "license/utc_time.h"
#include "text/text_escape.h"

namespace {

bool payloadRead(const activation_check_result& result) { return result.serial[0] != '\0'; }

std::string expiry(const activation_check_result& result) {
  return result.has_expiry ? formatUtcTime(result.expires) : "never";
}

std::string verdictLine(const activation_check_result& result) {
  const std::string verdict = activation_check_verdict_text(result.verdict);
  const std::string at = " (checked at " + formatUtcTime(result.checked_at) + ")";
  if (result.verdict == ACTIVATION_CHECK_EXPIRED) {
    return verdict + ": expired after " + formatUtcTime(result.expires) + at;
  }
  if (result.verdict == ACTIVATION_CHECK_NOT_YET_VALID) {
    return verdict + ": valid from " + formatUtcTime(result.not_before) + at;
  }
  if (result.verdict == ACTIVATION_CHECK_OTHER_MACHINE) {
    return verdict + ": " + std::to_string(result.matched) + " of the bound components match, " +
           std::to_string(result.match) + " needed";
  }
  return verdict;
}

std::string componentTable(const activation_check_result& result) {
  std::string table;
  for (int i = 0; i < ACTIVATION_COMPONENT_COUNT; ++i) {
    if (result.components[i] == ACTIVATION_COMPONENT_NOT_BOUND) continue;
    char line[64];
    std::snprintf(line, sizeof line, "  %-8s %s\n", activation_check_component_name(i),
                  activation_check_component_state_text(result.components[i]));
    table += line;
  }
  return table;
}

// The features, each as shownName shows it (a feature name of the format is shown as it is).
std::string shownFeatures(const activation_check_result& result) {
  std::string out, name;
  for (const char* at = result.features;; ++at) {
    if (*at == ' ' || *at == '\0') {
      if (!name.empty()) out += (out.empty() ? "" : " ") + shownName(name);
      name.clear();
      if (*at == '\0') break;
    } else {
      name += *at;
    }
  }
  return out;
}

// A line for a check that did not run in the machine's initial user namespace.
std::string namespaceLine(const activation_check_result& result) {
  if (result.user_namespace == ACTIVATION_NAMESPACE_OTHER) {
    return "namespace:  other (checked outside the machine's initial user namespace, where the "
           "machine's addresses can be chosen)\n";
  }
  if (result.user_namespace == ACTIVATION_NAMESPACE_UNKNOWN) {
    return "namespace:  unknown (whether this is the machine's initial user namespace cannot be "
           "told)\n";
  }
  return "";
}

std::string jsonFeatures(const activation_check_result& result) {
  std::string out = "[";
  std::string name;
  for (const char* at = result.features;; ++at) {
    if (*at == ' ' || *at == '\0') {
      if (!name.empty()) out += (out.size() > 1 ? "," : "") + jsonString(name);
      name.clear();
      if (*at == '\0') break;
    } else {
      name += *at;
    }
  }
  return out + "]";
}

std::string jsonComponents(const activation_check_result& result) {
  std::string out = "{";
  for (int i = 0; i < ACTIVATION_COMPONENT_COUNT; ++i) {
    if (result.components[i] == ACTIVATION_COMPONENT_NOT_BOUND) continue;
    out += (out.size() > 1 ? "," : "") + jsonString(activation_check_component_name(i)) + ":" +
           jsonString(activation_check_component_state_text(result.components[i]));
  }
  return out + "}";
}

}  // namespace

std::string textReport(const activation_check_result& result) {
  std::string out = verdictLine(result) + "\n" + namespaceLine(result);
  if (!payloadRead(result)) return out;
  out += "licensee:   " + shownString(result.licensee) + "\n";
  out += "serial:     " + std::string(result.serial) + "\n";
  out += "valid:      " + formatUtcTime(result.not_before) + " to " + expiry(result) + "\n";
  out += "issued:     " + formatUtcTime(result.issued) + "\n";
  out += "features:   " + (result.feature_count ? shownFeatures(result) : "(none)") + "\n";
  out += "components: " + std::to_string(result.matched) + " match, " +
         std::to_string(result.match) + " needed\n";
  return out + componentTable(result);
}

std::string jsonReport(const activation_check_result& result) {
  std::string out = "{\"verdict\":" + jsonString(activation_check_verdict_text(result.verdict)) +
                    ",\"checkedAt\":" + jsonString(formatUtcTime(result.checked_at)) +
                    ",\"userNamespace\":" +
                    jsonString(activation_check_namespace_text(result.user_namespace));
  if (payloadRead(result)) {
    out += ",\"licensee\":" + jsonString(result.licensee) +
           ",\"serial\":" + jsonString(result.serial) +
           ",\"issued\":" + jsonString(formatUtcTime(result.issued)) +
           ",\"notBefore\":" + jsonString(formatUtcTime(result.not_before)) +
           ",\"expires\":" + (result.has_expiry ? jsonString(expiry(result)) : "null") +
           ",\"features\":" + jsonFeatures(result) + ",\"match\":" + std::to_string(result.match) +
           ",\"matched\":" + std::to_string(result.matched) +
           ",\"components\":" + jsonComponents(result);
  }
  return out + "}\n";
}
