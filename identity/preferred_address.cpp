// SPDX-License-Identifier: Apache-2.0
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "identity/identity.h"
#include "sysinfo/sysinfo.h"

namespace {

// Any real rank is 0 to 3, so the first candidate always beats this.
constexpr int kNoRankYet = 0x10000000;  // worse than any rank an interface can have
constexpr std::size_t kReservedInterfaces = 16;

// The name before the first ":" of a "/proc/net/dev" line, without surrounding blanks.
bool interfaceName(const std::string& line, std::string& name) {
  std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return false;
  }
  std::size_t colon = line.find(':', first);
  // A line with no colon, or whose first non-blank is the colon, names no interface; "  eth0: 1 2"
  // gives first 2, colon 6, last 5 and the name "eth0".
  if (colon == std::string::npos || colon == first) {
    return false;
  }
  std::size_t last = line.find_last_not_of(" \t", colon - 1);
  name = line.substr(first, last - first + 1);
  return true;
}

std::string readWholeFile(const std::string& path) {
  // The "e" mode asks glibc to open the file close-on-exec.
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    throw std::runtime_error(path + ": " + std::strerror(errno));
  }
  std::string content;
  char chunk[4096];
  std::size_t count;
  // Reads 4096-byte chunks until fread returns 0, which it does at end of file and on a read error
  // alike.
  while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    content.append(chunk, count);
  }
  std::fclose(file);
  return content;
}

bool pathExists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

// The first line of the file at `path` without its newline; empty when it cannot be opened.
std::string firstLine(const std::string& path) {
  std::string line;
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    return line;
  }
  for (int c = std::getc(file); c != EOF && c != '\n'; c = std::getc(file)) {
    line += static_cast<char>(c);
  }
  std::fclose(file);
  return line;
}

// The lines of `text` as std::getline reads them: split at each newline, the text after the last
// one forming a line only when it is not empty.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\n\nb\n" yields "a", "" and "b": the empty middle line stays, but nothing follows the last
  // newline, since start then equals the size.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The address file's first line in `HardwareAddressText` form: ":" becomes "-", letters upper case.
std::string candidateAddress(const std::string& root, const std::string& name) {
  std::string line = firstLine(rootedPath(root, "/sys/class/net/" + name + "/address"));
  // "00:1a:2b:3c:4d:5e" becomes "00-1A-2B-3C-4D-5E".
  for (char& c : line) {
    if (c == ':') {
      c = '-';
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return line;
}

bool isWireless(const std::string& root, const std::string& name) {
  const std::string base = rootedPath(root, "/sys/class/net/" + name);
  return name[0] == 'w' || pathExists(base + "/wireless") || pathExists(base + "/phy80211");
}

int interfaceRank(const std::string& root, const std::string& name) {
  bool isVirtual = pathExists(rootedPath(root, "/sys/devices/virtual/net/" + name));
  // A physical wired interface ranks 0, wireless 1, virtual 2, virtual and wireless 3; lower is
  // preferred.
  return (isWireless(root, name) ? 1 : 0) + (isVirtual ? 2 : 0);
}

}  // namespace

std::vector<std::string> parseNetInterfaces(const std::string& procNetDev) {
  const std::vector<std::string> lines = splitLines(procNetDev);
  // The first two lines are the table's headers, so fewer than two means no table, and names are
  // taken from the third line on.
  if (lines.size() < 2) {
    throw std::runtime_error("The file content is too short");
  }
  std::vector<std::string> names;
  names.reserve(kReservedInterfaces);
  std::string name;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (interfaceName(lines[i], name)) {
      names.push_back(name);
    }
  }
  return names;
}

std::vector<std::string> listNetInterfaces(const std::string& root) {
  return parseNetInterfaces(readWholeFile(rootedPath(root, "/proc/net/dev")));
}

std::string getLinuxMacAddr(const std::string& root) {
  std::vector<std::string> names;
  try {
    names = listNetInterfaces(root);
  } catch (const std::runtime_error& error) {
    return std::string("X: ") + error.what();
  }
  std::string result = "X: not found";
  int bestRank = kNoRankYet;
  for (const std::string& name : names) {
    std::string address = candidateAddress(root, name);
    // Only 17-character addresses count; an address file that cannot be read gives "" and the
    // interface is passed over.
    if (address.size() != kAddressTextSize - 1 || name.empty() || name == "lo") {
      continue;
    }
    int rank = interfaceRank(root, name);
    // Nothing can beat a physical wired interface, so its address is returned without looking
    // further.
    if (rank == 0) {
      return address;
    }
    // Strict less-than keeps the earlier interface on a tie; wlan0 (rank 1) followed by a virtual
    // br0 (rank 2) leaves wlan0's address.
    if (rank < bestRank) {
      bestRank = rank;
      result = address;
    }
  }
  return result;
}
