// SPDX-License-Identifier: Apache-2.0
// bench_make_requests FOLDER COUNT: writes COUNT request files of as many distinct machines,
// r00001.dat ..., sealed under the public key built into the request tool, for the ledger's
// benchmark to grant each a seat of its own. Never installed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "request/md5.h"
#include "request/styled_json.h"
#include "seal/seal.h"

namespace {

// `out` starts zeroed, so the returned string ends at the first byte that md5_encrypt leaves as
// zero.
std::string fingerprintOf(const std::string& text) {
  char out[kFingerprintSize] = {};
  md5_encrypt(text.data(), static_cast<std::uint32_t>(text.size()), out);
  return out;
}

// Formats the prefix, then the low three bytes of n as two-digit uppercase hex: n = 300 gives
// "-00-01-2C". Values of n below 2^24 each give a distinct address.
std::string address(const char* prefix, int n) {
  char text[32];
  std::snprintf(text, sizeof text, "%s-%02X-%02X-%02X", prefix, (n >> 16) & 0xff, (n >> 8) & 0xff,
                n & 0xff);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bench_make_requests FOLDER COUNT\n", stderr);
    return 2;
  }
  const int count = std::atoi(argv[2]);
  for (int n = 1; n <= count; ++n) {
    // Only diskInfo and the two MAC addresses depend on n, which is enough to make each request a
    // distinct machine; every other member is the same in all requests.
    const StringMembers device = {{"cpuCores", "cpu cores\t: 2\n"},
                                  {"cpuModel", "model name\t: Bench CPU\n"},
                                  {"diskInfo", "     BENCH-" + std::to_string(n)},
                                  {"firstMacAddress", address("02-BE-CD", n)},
                                  {"hdModel", "Bench Disk"},
                                  {"macAddress", address("02-BE-CC", n)},
                                  {"memoryInfo", "MemTotal:       16318480 kB\n"},
                                  {"osVersion", "Linux version 6.1.0\n"}};
    // The two fingerprints are taken over the MAC address strings, and the device members are
    // nested as one rendered text.
    const StringMembers outer = {{"assistantVersion", "1.0"},
                                 {"deviceFingerPrint", fingerprintOf(device.at("macAddress"))},
                                 {"deviceInfo", renderStyledObject(device)},
                                 {"firstDeviceFinger", fingerprintOf(device.at("firstMacAddress"))},
                                 {"platform", "linux"},
                                 {"sdkType", "Quorvex"}};
    // The static buffer is reused on every pass, and a negative result from pubEncode means the
    // sealing failed.
    static char sealed[kSealedTextSize];
    if (pubEncode(renderStyledObject(outer), sealed) < 0) {
      std::fputs("bench_make_requests: sealing failed\n", stderr);
      return 1;
    }
    char name[64];
    // n = 7 gives "/r00007.dat", the name pattern the other benchmarks read.
    std::snprintf(name, sizeof name, "/r%05d.dat", n);
    const std::string path = std::string(argv[1]) + name;
    // fputs writes the sealed text up to its terminating zero byte.
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr || std::fputs(sealed, file) == EOF || std::fclose(file) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
