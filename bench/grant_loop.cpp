// SPDX-License-Identifier: Apache-2.0
// bench_grant_loop LEDGER CODE REQUEST-KEY SIGNING-KEY FOLDER FIRST COUNT
// What `activation-desk grant` does for each request, in one process and one loop: the keys and
// the ledger opened once, then for each request file FOLDER/rNNNNN.dat from FIRST on: read it,
// open and verify it, and decide, sign and record its grant under entitlement CODE in one
// transaction. The baseline the desk's API is measured against. Prints the grants per second and
// the median and 99th-percentile time of one grant, in milliseconds. Never installed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "signing/license_issue.h"
#include "opening/opener.h"
#include "opening/opening_key.h"
#include "signing/signing_key.h"
#include "ledger/chain.h"
#include "ledger/ledger.h"
#include "license/license_body.h"

namespace {

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fputs("usage: bench_grant_loop LEDGER CODE REQUEST-KEY SIGNING-KEY FOLDER FIRST COUNT\n", stderr);
    return 2;
  }
  const std::string folder = argv[5];
  const int first = std::atoi(argv[6]), count = std::atoi(argv[7]);
  std::string error, warning;
  const auto requestKey = OpeningKey::load(argv[3], std::nullopt, error, warning);
  const auto signingKey = requestKey ? SigningKey::load(argv[4], std::nullopt, error, warning) : nullptr;
  const auto ledger = signingKey ? Ledger::open(argv[1], false, kDefaultBusyMs, error) : nullptr;
  if (!ledger || count < 1) {
    std::fprintf(stderr, "bench_grant_loop: %s\n", count < 1 ? "COUNT must be at least 1" : error.c_str());
    return 1;
  }
  const LicenseSigner sign = [&](const LicensePayload& payload) {
    const std::string body = signLicense(*signingKey, payload);
    return body.empty() ? std::string() : armourLicense(body);
  };
  std::vector<double> times;
  const auto start = std::chrono::steady_clock::now();
  for (int n = first; n < first + count; ++n) {
    const auto begun = std::chrono::steady_clock::now();
    char name[32];
    std::snprintf(name, sizeof name, "/r%05d.dat", n);
    const std::string text = fileText(folder + name);
    const Opening opening = openSealedText(*requestKey, name + 1, text);
    if (!opening.verified()) {
      std::fprintf(stderr, "bench_grant_loop: %s\n", opening.sentence.c_str());
      return 1;
    }
    GrantRequest request;
    request.code = argv[2];
    request.members = opening.members;
    request.requestSha256 = sha256Hex(text);
    request.operatorName = "bench";
    request.now = static_cast<std::int64_t>(std::time(nullptr));
    GrantOutcome outcome;
    if (!ledger->grant(request, sign, outcome, error)) {
      std::fprintf(stderr, "bench_grant_loop: %s\n", error.c_str());
      return 1;
    }
    if (outcome.kind != GrantOutcome::kSeated) {
      std::fprintf(stderr, "bench_grant_loop: %s: not seated: %s\n", name + 1, outcome.refusal.c_str());
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f %.2f %.2f\n", count / seconds, percentile(times, 0.5), percentile(times, 0.99));
  return 0;
}
