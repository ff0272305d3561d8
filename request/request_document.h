// SPDX-License-Identifier: Apache-2.0
// The request document: the machine's identities and system facts as styled JSON text.
#pragma once

#include <string>

// What the request tool writes as the document's platform, sdkType and assistantVersion, and
// nothing else: activation-open refuses any other value.
constexpr char kRequestPlatform[] = "linux";
constexpr char kRequestSdkType[] = "Quorvex";
constexpr char kRequestAssistantVersion[] = "1.0";

// The request document. Its inner object (cpuCores, cpuModel, diskInfo, firstMacAddress, hdModel,
// macAddress, memoryInfo, osVersion) is rendered and carried as the string `deviceInfo` of the
// outer object (assistantVersion kRequestAssistantVersion, deviceFingerPrint, deviceInfo,
// firstDeviceFinger, platform, sdkType). System facts are read below `root`; one that cannot be
// read is "".
std::string splitJsonReqData(const std::string& platform, const std::string& sdkType,
                             const std::string& macAddress, const std::string& deviceFingerPrint,
                             const std::string& firstMacAddress,
                             const std::string& firstDeviceFinger, const std::string& root = "/");
