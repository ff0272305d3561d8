// SPDX-License-Identifier: Apache-2.0
#include "tools/activation-check/report.h"

#include <cstdio>
#include <cstring>

#include "license/license_body.h"
#include "license/license_payload.h"
#include "license/utc_time.h"
#include "text/text_escape.h"

namespace {

// An empty serial is read as "the payload was not read". Both reports then leave out every payload
// field, so such a result shows only its verdict lines.
bool payloadRead(const activation_check_result& result) { return result.serial[0] != '\0'; }

// A license without an expiry shows "never" here. jsonReport writes null instead and calls this
// only when has_expiry is set.
std::string expiry(const activation_check_result& result) {
  return result.has_expiry ? formatUtcTime(result.expires) : "never";
}

// Builds the first line of the text report: the verdict's words, plus the numbers behind three of
// the verdicts. The expired and not-yet-valid lines add the time of the check. The other-machine
// line gives counts instead, such as "2 of the bound components match, 3 needed".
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
  // Any other verdict is its words alone; the sentence on the next line of the report says why.
  return verdict;
}

// What the file's text shows of the license in it, taken apart as the check takes it: the id of
// the key it names, or the fault that stopped the check before it could name one; the fault of
// its payload.
struct Parts {
  std::string keyId;    // 16 hexadecimal digits, or "" when none could be read
  std::string problem;  // why no key id could be read, or why the payload is none
};

// Takes the bytes the tool read apart again, in the check's order: unarmour, split the body, then
// parse the payload. A failure in either of the first two steps leaves keyId empty and problem
// holding that step's fault. Once the body splits, the key id is set whatever the payload holds.
// An unread file yields both fields empty, so callers fall back to their general phrases.
Parts partsOf(const CheckedFile& file) {
  Parts parts;
  if (!file.read) return parts;
  std::string bytes;
  LicenseBody body;
  if (!unarmourLicense(file.text, bytes, parts.problem) ||
      !splitLicenseBody(bytes, body, parts.problem)) {
    return parts;
  }
  parts.keyId = hexOf(body.keyId);
  // The parsed payload is thrown away. Only the fault parseLicensePayload leaves in problem is
  // wanted, and problem stays empty when the payload parses.
  LicensePayload payload;
  parseLicensePayload(body.payload, payload, parts.problem);
  return parts;
}

// The keys this build trusts, as its version names them: "key ID" or "keys ID, ID", the
// development key marked.
std::string trustedKeys() {
  // Takes everything after the first " trusts " in the version string. Without that word the
  // sentence says "no key".
  const std::string version = activation_check_version();
  const std::size_t at = version.find(" trusts ");
  return at == std::string::npos ? "no key" : version.substr(at + std::strlen(" trusts "));
}

// `phrase`, the fault a part of the license code found, or `otherwise` when there is none.
std::string fault(const std::string& phrase, const char* otherwise) {
  return phrase.empty() ? otherwise : phrase;
}

// Writes one row per bound component, its name left-justified to 8 columns; unbound components are
// skipped. snprintf into the 64-byte buffer cuts a longer row short instead of writing past it.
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
  // features is one space-separated string. A word ends at each space or at the terminating null,
  // and the loop reaches that null itself so the last word is flushed before the break. Empty
  // words from doubled spaces are dropped, so "a  b" gives "a b".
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
  // Any value other than OTHER or UNKNOWN adds no line at all.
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

// Splits the words as shownFeatures does, but each word becomes a JSON string. out.size() > 1
// tells whether an element already follows the bracket, so commas fall only between elements: "a
// b" gives ["a","b"], and an empty list gives [].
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

// Builds an object keyed by component name, using the same bound-only filter as componentTable and
// the same comma test as jsonFeatures.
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

// Forms the second line of the text report: the file's name as shownName shows it, then why the
// verdict holds, using what partsOf finds in the file's own bytes. A general phrase stands in when
// partsOf names no fault.
std::string verdictSentence(const activation_check_result& result, const CheckedFile& file) {
  const std::string name = shownName(file.path);
  const Parts parts = partsOf(file);
  // ", signed by key ID," between the file's name and what is said of it, once the id is known.
  const std::string signer = parts.keyId.empty() ? "" : ", signed by key " + parts.keyId + ",";
  switch (result.verdict) {
    case ACTIVATION_CHECK_VALID:
      return name + signer + " is valid on this machine " +
             (result.has_expiry ? "until " + formatUtcTime(result.expires) : "and never expires") + ".";
    case ACTIVATION_CHECK_UNREADABLE:
      return name + " cannot be read: " + fault(file.unreadable, "it is no regular file of 1 MiB at most") + ".";
    case ACTIVATION_CHECK_NOT_A_LICENSE:
      return name + " holds no activation license: " + fault(parts.problem, "it is not one armoured block") + ".";
    case ACTIVATION_CHECK_UNKNOWN_KEY:
      // With no key id, the body could not be split and problem says why. With one, the file is
      // well formed but its key is not among those trustedKeys names.
      if (parts.keyId.empty()) {
        return name + " is not signed the way a license is: " + fault(parts.problem, "another algorithm") + ".";
      }
      return name + " is signed by key " + parts.keyId + ", which this build does not trust; it trusts " +
             trustedKeys() + ".";
    case ACTIVATION_CHECK_BAD_SIGNATURE:
      return name + (parts.keyId.empty() ? " names a key" : " names key " + parts.keyId) +
             ", but its signature does not verify: it was changed after it was signed, or signed with "
             "another key.";
    case ACTIVATION_CHECK_BAD_PAYLOAD:
      return name + signer + " holds no license this check can read: " +
             fault(parts.problem, "its payload is not one of the format") + ".";
    case ACTIVATION_CHECK_NOT_YET_VALID:
      return name + signer + " is not valid yet: it is valid from " + formatUtcTime(result.not_before) +
             ", 5 minutes earlier allowing for the clock's drift.";
    case ACTIVATION_CHECK_EXPIRED:
      return name + signer + " has expired: it was valid until " + formatUtcTime(result.expires) + ".";
    case ACTIVATION_CHECK_OTHER_MACHINE:
      return name + signer + " is for another machine: " + std::to_string(result.matched) +
             " of the components it is bound to match here, and " + std::to_string(result.match) +
             " must.";
    case ACTIVATION_CHECK_INTERNAL_ERROR:
      return name + " could not be checked: the cryptographic library could not start, or memory "
                    "ran out.";
    // A verdict with no case of its own falls back to the library's words in parentheses.
    default:
      return name + " could not be checked (" + activation_check_verdict_text(result.verdict) + ").";
  }
}

// The verdict line, the sentence and the namespace line are always written; payload fields only
// when payloadRead. The licensee and features come from the license, so they pass through
// shownString and shownName. The serial is written as it is.
std::string textReport(const activation_check_result& result, const CheckedFile& file) {
  std::string out =
      verdictLine(result) + "\n" + verdictSentence(result, file) + "\n" + namespaceLine(result);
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

// verdict, checkedAt and userNamespace are always present; payload keys are added only when
// payloadRead, with expires null when there is no expiry. Every string goes through jsonString, so
// the object stays valid UTF-8 whatever the license holds.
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
  // The newline ends the output after the single JSON object.
  return out + "}\n";
}
