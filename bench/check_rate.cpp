// SPDX-License-Identifier: Apache-2.0
// bench_check_rate WHAT SECONDS [LICENSE]
// Runs one part of the activation check again and again for SECONDS on one core and prints the
// calls per second. WHAT is "check" (the library's whole check of the license file LICENSE, read
// into memory once), "identity" (computing this machine's components alone) or "verify" (one
// libsodium Ed25519 verification of a license's message, as the check makes it).
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "activation/check.h"
#include "check/machine.h"

namespace {

double rate(double seconds, const std::function<bool()>& call) {
  const auto start = std::chrono::steady_clock::now();
  long count = 0;
  double elapsed = 0;
  do {
    for (int i = 0; i < 20; ++i, ++count) {
      if (!call()) return -1;
    }
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < seconds);
  return count / elapsed;
}

std::string fileText(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 2 ? argv[1] : "";
  if (sodium_init() < 0 || (what == "check" && argc < 4)) return 2;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  double result = -1;
  if (what == "check") {
    const std::string text = fileText(argv[3]);
    const std::int64_t now = std::time(nullptr);
    static activation_check_result checked;
    result = rate(seconds, [&] {
      return activation_check_text(text.data(), text.size(), now, &checked) !=
             ACTIVATION_CHECK_INTERNAL_ERROR;
    });
  } else if (what == "identity") {
    result = rate(seconds, [] { return !thisMachine()[ACTIVATION_COMPONENT_DEVICE].empty(); });
  } else if (what == "verify") {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES], secretKey[crypto_sign_SECRETKEYBYTES];
    unsigned char signature[crypto_sign_BYTES];
    const std::string message(400, 'm');  // a typical license's signed bytes
    const auto bytes = reinterpret_cast<const unsigned char*>(message.data());
    if (crypto_sign_keypair(publicKey, secretKey) != 0 ||
        crypto_sign_detached(signature, nullptr, bytes, message.size(), secretKey) != 0) {
      return 1;
    }
    result = rate(seconds, [&] {
      return crypto_sign_verify_detached(signature, bytes, message.size(), publicKey) == 0;
    });
  } else {
    std::fprintf(stderr, "usage: bench_check_rate check|identity|verify SECONDS [LICENSE]\n");
    return 2;
  }
  if (result < 0) return 1;
  std::printf("%.1f\n", result);
  return 0;
}
