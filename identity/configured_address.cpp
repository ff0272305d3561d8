// SPDX-License-Identifier: Apache-2.0
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "identity/identity.h"

namespace {

// Caps how many interface records one SIOCGIFCONF call can fill; interfaces beyond the 32nd are
// never seen.
constexpr int kMaxConfiguredInterfaces = 32;
static_assert(sizeof(struct ifreq) == 40, "interface records are 40 bytes");

}  // namespace

// Each byte becomes two upper-case digits and a separator: byte 0x1A at i = 1 fills text[3..5]
// with "1A-", and the sixth byte ends with the terminator at text[17].
void formatHardwareAddress(const unsigned char* bytes, char (&text)[kAddressTextSize]) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 6; ++i) {
    text[3 * i] = kDigits[bytes[i] >> 4];
    text[3 * i + 1] = kDigits[bytes[i] & 0x0F];
    text[3 * i + 2] = i < 5 ? '-' : '\0';
  }
}

int getLinuxMac(char (&mac)[kAddressTextSize]) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return 0;
  }
  struct ifreq table[kMaxConfiguredInterfaces];
  std::memset(table, 0, sizeof table);
  struct ifconf conf;
  conf.ifc_len = sizeof table;
  conf.ifc_req = table;
  if (ioctl(fd, SIOCGIFCONF, &conf) == 0) {
    // The kernel shrinks ifc_len to the bytes it filled, so dividing by the record size gives how
    // many records hold interfaces.
    int count = conf.ifc_len / static_cast<int>(sizeof(struct ifreq));
    for (int i = 0; i < count; ++i) {
      if (ioctl(fd, SIOCGIFHWADDR, &table[i]) != 0) {
        continue;
      }
      formatHardwareAddress(reinterpret_cast<const unsigned char*>(table[i].ifr_hwaddr.sa_data), mac);
      if (std::strcmp(mac, kZeroAddressText) != 0) {
        break;
      }
    }
  }
  close(fd);
  return 0;
}
