// SPDX-License-Identifier: Apache-2.0
#include <cstdio>
#include <cstring>

#include "sysinfo/sysinfo.h"

namespace {

constexpr int kLineBufferSize = 1000;
constexpr int kLineReadSize = kLineBufferSize - 1;  // at most 998 characters and the terminator

bool lineMatches(const std::string& line, const std::string& key) {
  // The line must be longer than key and contain it anywhere. fgets keeps the newline, so a line
  // of just the key and a newline still matches.
  return line.size() > key.size() && line.find(key) != std::string::npos;
}

}  // namespace

void findDeviceLine(std::FILE* file, std::string& text, const std::string& key) {
  char buffer[kLineBufferSize];
  for (;;) {
    std::memset(buffer, 0, sizeof buffer);
    // Each read takes at most 998 characters, so a longer line arrives in pieces. End of file
    // leaves text unchanged.
    if (std::fgets(buffer, kLineReadSize, file) == nullptr) {
      return;
    }
    std::string line(buffer);
    if (lineMatches(line, key)) {
      text = line;
      return;
    }
  }
}

void getDeviceInfo(const std::string& path, std::string& text, const std::string& key) {
  // The e in the mode opens the file close-on-exec in glibc. If the file cannot be opened, text is
  // left as it was.
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    return;
  }
  findDeviceLine(file, text, key);
  std::fclose(file);
}
