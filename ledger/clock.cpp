// SPDX-License-Identifier: Apache-2.0
#include "ledger/clock.h"

#include <ctime>

#ifdef ACTIVATION_TEST_CLOCK
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The test's time, or -1 when none is set or it is not a whole number.
std::int64_t testTime() {
  const char* set = std::getenv("ACTIVATION_DESK_NOW");
  if (set == nullptr || *set == '\0') return -1;
  std::string text = set;
  if (text[0] == '@') {
    std::ifstream file(text.substr(1));
    if (!(file >> text)) return -1;
  }
  if (text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) return -1;
  return std::strtoll(text.c_str(), nullptr, 10);
}

}  // namespace
#endif

std::int64_t deskClock() {
#ifdef ACTIVATION_TEST_CLOCK
  if (const std::int64_t t = testTime(); t >= 0) return t;
#endif
  return static_cast<std::int64_t>(std::time(nullptr));
}
