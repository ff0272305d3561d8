// SPDX-License-Identifier: Apache-2.0
// A C++ program of an SDK's user, built against the installed library: as consumer.c, through
// the C API from C++.
//   consumer_cxx LICENSE SECONDS
#include <activation/check.h>

#include <cstdlib>
#include <iostream>
#include <memory>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto result = std::make_unique<activation_check_result>();
  const int verdict =
      activation_check_file(argv[1], std::strtoll(argv[2], nullptr, 10), result.get());
  std::cout << activation_check_verdict_text(verdict) << '|' << result->licensee << '|'
            << activation_check_grants(result.get(), "pro") << '\n';
  return verdict == ACTIVATION_CHECK_VALID ? 0 : 1;
}
