// SPDX-License-Identifier: Apache-2.0
// bench_sign_rate SIGNING-KEY [SECONDS]
// Signs the message of a typical license again and again with activation-grant's own signing
// code for SECONDS (default 5) on one core, and prints the signatures per second.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "signing/license_issue.h"
#include "signing/signing_key.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_sign_rate SIGNING-KEY [SECONDS]\n");
    return 2;
  }
  std::string error, warning;
  const std::unique_ptr<SigningKey> key = SigningKey::load(argv[1], std::nullopt, error, warning);
  if (!key) {
    std::fprintf(stderr, "bench_sign_rate: %s\n", error.c_str());
    return 2;
  }
  LicensePayload payload;
  payload.serial = "00112233445566778899aabbccddeeff";
  payload.licensee = "Example GmbH";
  payload.issued = payload.notBefore = 1796119200;
  payload.expires = 1830297599;
  payload.features = {"export", "pro"};
  payload.components = {{"device", "3542869c3b6ec293a0013a9484664e4d"}};
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  const auto start = std::chrono::steady_clock::now();
  long count = 0;
  double elapsed = 0;
  do {
    for (int i = 0; i < 100; ++i, ++count) {
      if (signLicense(*key, payload).empty()) return 1;
    }
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < seconds);
  std::printf("%.1f\n", count / elapsed);
  return 0;
}
