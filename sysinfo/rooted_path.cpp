// SPDX-License-Identifier: Apache-2.0
#include "sysinfo/sysinfo.h"

// Drops every trailing slash of `root` before appending, so "/" and "/proc/version" give
// "/proc/version" rather than "//proc/version".
std::string rootedPath(const std::string& root, const std::string& absolutePath) {
  std::string path = root;
  while (!path.empty() && path.back() == '/') {
    path.pop_back();
  }
  return path + absolutePath;
}
