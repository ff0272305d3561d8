// SPDX-License-Identifier: Apache-2.0
// The "/proc/net/dev" parser against a direct reading of the format: two header lines, then one
// line per interface whose name is the text before the first ":" without surrounding blanks.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "identity/identity.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The lines as std::getline reads them, the rule the parser keeps without using streams.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The interface name of one line, or false when the line names none.
bool expectedName(const std::string& line, std::string& name) {
  std::size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  std::size_t colon = i;
  while (colon < line.size() && line[colon] != ':') ++colon;
  if (i == line.size() || colon == line.size() || colon == i) return false;
  std::size_t end = colon;
  while (isBlank(line[end - 1])) --end;
  name = line.substr(i, end - i);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = splitLines(text);
  std::vector<std::string> names;
  try {
    names = parseNetInterfaces(text);
  } catch (const std::runtime_error&) {
    FUZZ_CHECK(lines.size() < 2);
    return 0;
  }
  FUZZ_CHECK(lines.size() >= 2);
  std::vector<std::string> expected;
  std::string name;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (expectedName(lines[i], name)) expected.push_back(name);
  }
  FUZZ_CHECK(names == expected);
  for (const std::string& each : names) {
    FUZZ_CHECK(!each.empty() && each.find(':') == std::string::npos);
    FUZZ_CHECK(!isBlank(each.front()) && !isBlank(each.back()));
  }
  return 0;
}
