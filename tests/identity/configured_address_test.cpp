// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "identity/identity.h"

namespace {

TEST(FormatHardwareAddress, UpperCaseHexJoinedByDashes) {
  const unsigned char bytes[] = {0x00, 0x1a, 0x2b, 0xc3, 0xf4, 0xff, 0x99};
  char text[kAddressTextSize];
  std::memset(text, 'x', sizeof text);
  formatHardwareAddress(bytes, text);
  EXPECT_STREQ(text, "00-1A-2B-C3-F4-FF");
}

// The sysfs addresses, in the tool's text form, of the interfaces that have an IPv4 address.
std::set<std::string> configuredAddresses() {
  std::set<std::string> addresses;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    std::ifstream file(std::string("/sys/class/net/") + i->ifa_name + "/address");
    std::string line;
    std::getline(file, line);
    for (char& c : line) c = c == ':' ? '-' : static_cast<char>(std::toupper(c));
    addresses.insert(line);
  }
  freeifaddrs(list);
  return addresses;
}

// On the live machine: the result is the address of an interface with an IPv4 address, a non-zero
// one whenever there is such an address.
TEST(FirstConfiguredAddress, IsTheAddressOfAnIpv4Interface) {
  char mac[kAddressTextSize] = {};
  EXPECT_EQ(getLinuxMac(mac), 0);
  std::set<std::string> configured = configuredAddresses();
  if (configured.empty()) {
    EXPECT_STREQ(mac, "");
    return;
  }
  EXPECT_EQ(configured.count(mac), 1u) << mac;
  configured.erase(kZeroAddressText);
  if (!configured.empty()) {
    EXPECT_STRNE(mac, kZeroAddressText);
  }
}

}  // namespace
