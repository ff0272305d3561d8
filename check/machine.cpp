// SPDX-License-Identifier: Apache-2.0
#include "check/machine.h"

#include <cstdint>
#include <cstring>

#include "identity/identity.h"
#include "request/md5.h"
#include "sysinfo/sysinfo.h"

namespace {

std::string fingerprint(const std::string& text) {
  char out[kFingerprintSize] = {};
  // The result is what md5_encrypt wrote into the zeroed buffer, up to its first NUL.
  md5_encrypt(text.data(), static_cast<std::uint32_t>(text.size()), out);
  return out;
}

std::string deviceComponent() {
  const std::string mac = getLinuxMacAddr();
  // An empty string marks the component as absent, which compareComponents reports as
  // NOT_AVAILABLE.
  return CheckMacAddr(mac.c_str()) ? fingerprint(mac) : "";
}

std::string firstComponent() {
  char firstMac[kAddressTextSize] = {};
  getLinuxMac(firstMac);
  const bool usable = firstMac[0] != '\0' && std::strcmp(firstMac, kZeroAddressText) != 0;
  return usable ? fingerprint(firstMac) : "";
}

std::string diskComponent() {
  std::string serial, model;
  getHardDiskInfo(serial, model);
  // A serial of only spaces and tabs counts as none; any other is hashed with its surrounding
  // blanks kept, so "  AB12 " and "AB12" differ.
  return serial.find_first_not_of(" \t") == std::string::npos ? "" : fingerprint(serial);
}

}  // namespace

MachineComponents thisMachine() {
  MachineComponents machine;
  machine[ACTIVATION_COMPONENT_DEVICE] = deviceComponent();
  machine[ACTIVATION_COMPONENT_DISK] = diskComponent();
  machine[ACTIVATION_COMPONENT_FIRST] = firstComponent();
  return machine;
}
