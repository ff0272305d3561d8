// SPDX-License-Identifier: Apache-2.0
#include "opening/report.h"

#include <algorithm>

#include "text/text_escape.h"

namespace {

// The members in the order a person reads them: what the request is, then the machine.
const char* const kOuterOrder[] = {"platform", "sdkType", "assistantVersion", "deviceFingerPrint",
                                   "firstDeviceFinger"};
// Printed after the heading "deviceInfo" and one level deeper; kOuterOrder leaves out deviceInfo
// because its value is shown as these members, not as a string.
const char* const kDeviceOrder[] = {"macAddress", "firstMacAddress", "osVersion", "cpuModel",
                                    "cpuCores",   "memoryInfo",      "diskInfo",  "hdModel"};
// The column at which every value starts, counted from the start of the line.
constexpr std::size_t kValueColumn = 22;

std::string memberLine(const std::string& indent, const std::string& name,
                       const std::string& value) {
  std::string line = indent + name;
  // "  platform" is 10 characters and is padded to 22; a line already 22 or longer still gets one
  // space before its value.
  line.resize(std::max(kValueColumn, line.size() + 1), ' ');
  return line + shownString(value) + "\n";
}

std::string membersText(const RequestMembers& members) {
  std::string text;
  // at() throws on a missing name; the device map is filled only once every listed member of both
  // objects was taken.
  if (members.device.empty()) return text;
  for (const char* name : kOuterOrder) text += memberLine("  ", name, members.outer.at(name));
  text += "  deviceInfo\n";
  for (const char* name : kDeviceOrder) text += memberLine("    ", name, members.device.at(name));
  return text;
}

// The member named `nestedName` gets `nested` written in as raw JSON instead of a quoted string.
std::string jsonObject(const StringMembers& members, const std::string& nestedName,
                       const std::string& nested) {
  std::string text = "{";
  for (const auto& [name, value] : members) {
    if (text.size() > 1) text += ",";
    text += jsonString(name) + ":" + (name == nestedName ? nested : jsonString(value));
  }
  return text + "}";
}

}  // namespace

std::string textReport(const std::string& path, const Opening& opening) {
  // displayName turns "-" into "standard input", where the JSON report keeps the path as given.
  std::string text = shownName(displayName(path)) + ": ";
  text += opening.verified()
              ? "verified\n"
              : std::string(faultCode(opening.fault)) + "\n  " + opening.sentence + "\n";
  return text + membersText(opening.members) + "\n";
}

std::string jsonReport(const std::string& path, const Opening& opening) {
  std::string line = "{\"file\":" + jsonString(path);
  if (opening.verified()) {
    // "" nests nothing here; the device object then replaces the string that deviceInfo was parsed
    // from.
    const std::string device = jsonObject(opening.members.device, "", "");
    line += ",\"ok\":true,\"request\":" + jsonObject(opening.members.outer, "deviceInfo", device);
  } else {
    // The fault code goes in unescaped because every code is plain lower-case letters and hyphens.
    line += ",\"ok\":false,\"fault\":\"" + std::string(faultCode(opening.fault)) +
            "\",\"error\":" + jsonString(opening.sentence);
  }
  return line + "}\n";
}
