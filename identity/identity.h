// SPDX-License-Identifier: Apache-2.0
// The machine's identity: the hardware addresses of its network interfaces, as
// `HardwareAddressText` ("00-1A-2B-3C-4D-5E": six upper-case hexadecimal bytes joined by "-").
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr std::size_t kAddressTextSize = 18;  // 17 characters and the terminator
constexpr const char kZeroAddressText[] = "00-00-00-00-00-00";

// Interface names from the text of "/proc/net/dev", in the order listed. Lines without a name
// before a ":" are skipped. Throws std::runtime_error("The file content is too short") when the
// two header lines are missing.
std::vector<std::string> parseNetInterfaces(const std::string& procNetDev);

// The interface list of "/proc/net/dev" below `root`. Throws std::runtime_error carrying the path
// and the system's error text when the file cannot be opened, and as parseNetInterfaces does.
std::vector<std::string> listNetInterfaces(const std::string& root = "/");

// The preferred hardware address: the first physical wired interface, otherwise the best-ranked
// of the others (rank = 1 if wireless + 2 if virtual; ties keep the earlier interface). "lo" and
// interfaces whose address is not 17 characters long are passed over. Returns an error text
// beginning with "X: " when there is no candidate or the interface list cannot be read.
std::string getLinuxMacAddr(const std::string& root = "/");

// Writes the first six bytes of `bytes` as a `HardwareAddressText`.
void formatHardwareAddress(const unsigned char* bytes, char (&text)[kAddressTextSize]);

// The first non-zero hardware address among the interfaces that have an IPv4 address (at most the
// first 32), asked of the kernel through a socket. `mac` must be zero-filled by the caller; it is
// left empty when no query succeeds and holds the all-zero text when every address is zero.
// Always returns 0.
int getLinuxMac(char (&mac)[kAddressTextSize]);

// True when `mac` is six two-digit hexadecimal groups (either case) joined by single "-", and not
// the all-zero address.
bool CheckMacAddr(const char* mac);
