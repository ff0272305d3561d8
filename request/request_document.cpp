// SPDX-License-Identifier: Apache-2.0
#include "request/request_document.h"

#include "request/styled_json.h"
#include "sysinfo/sysinfo.h"

namespace {

// Every member starts as the empty string, so a probe that writes nothing leaves that fact "" in
// the document.
struct SystemFacts {
  std::string osVersion, cpuModel, cpuCores, memoryInfo, diskSerial, diskModel;
};

// Probed in a fixed order; each line fact opens its file afresh.
SystemFacts probeSystemFacts(const std::string& root) {
  SystemFacts facts;
  // Each /proc path is joined to `root` by rootedPath, and getDeviceInfo is given the prefix of
  // the line it wants; /proc/cpuinfo is named twice, once for the model and once for the core
  // count.
  getDeviceInfo(rootedPath(root, "/proc/version"), facts.osVersion, "Linux version");
  getDeviceInfo(rootedPath(root, "/proc/cpuinfo"), facts.cpuModel, "model name");
  getDeviceInfo(rootedPath(root, "/proc/cpuinfo"), facts.cpuCores, "cpu cores");
  getDeviceInfo(rootedPath(root, "/proc/meminfo"), facts.memoryInfo, "MemTotal");
  // The disk probe takes `root` itself rather than a joined path, and fills both the serial and
  // the model in one call.
  getHardDiskInfo(facts.diskSerial, facts.diskModel, root);
  return facts;
}

}  // namespace

std::string splitJsonReqData(const std::string& platform, const std::string& sdkType,
                             const std::string& macAddress, const std::string& deviceFingerPrint,
                             const std::string& firstMacAddress,
                             const std::string& firstDeviceFinger, const std::string& root) {
  SystemFacts facts = probeSystemFacts(root);
  // A std::map, so the members render sorted by name rather than in the order listed here, from
  // cpuCores to osVersion; the disk serial goes out as diskInfo and the model as hdModel.
  StringMembers deviceInfo = {
      {"osVersion", facts.osVersion},    {"cpuModel", facts.cpuModel},
      {"cpuCores", facts.cpuCores},      {"diskInfo", facts.diskSerial},
      {"hdModel", facts.diskModel},      {"memoryInfo", facts.memoryInfo},
      {"macAddress", macAddress},        {"firstMacAddress", firstMacAddress},
  };
  // deviceInfo holds the rendered inner text as a plain string value, so its quotes and newlines
  // reach the outer document escaped as \" and \n.
  StringMembers request = {
      {"sdkType", sdkType},
      {"deviceFingerPrint", deviceFingerPrint},
      {"platform", platform},
      {"assistantVersion", kRequestAssistantVersion},
      {"firstDeviceFinger", firstDeviceFinger},
      {"deviceInfo", renderStyledObject(deviceInfo)},
  };
  return renderStyledObject(request);
}
