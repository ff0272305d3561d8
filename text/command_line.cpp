// SPDX-License-Identifier: Apache-2.0
#include "text/command_line.h"

#include "text/text_escape.h"

namespace {

// `text` in single quotes when it is plain, as shownString writes it otherwise.
std::string quotedWord(const std::string& text) {
  const std::string shown = shownName(text);
  return shown == text ? "'" + text + "'" : shown;
}

}  // namespace

std::string longOptionName(int value, const option* options) {
  for (const option* o = options; o->name != nullptr; ++o) {
    if (o->val == value) return std::string("--") + o->name;
  }
  return "";
}

std::string optionFault(int result, int optopt, const char* word, const option* options) {
  const std::string given = word != nullptr ? word : "";
  // getopt_long names a long option by its value in optopt only when its argument is at fault;
  // a word that is not a long option there is a short one.
  const std::string name =
      optopt != 0 && given.compare(0, 2, "--") == 0 ? longOptionName(optopt, options) : "";
  if (result == ':') {
    return "option " + quotedWord(name.empty() ? given : name) + " needs an argument";
  }
  if (!name.empty()) return "option '" + name + "' takes no argument";
  if (optopt == 0 && given.compare(0, 2, "--") == 0) {
    // getopt_long refuses a shortened name that more than one long option begins with alike.
    const std::string typed = given.substr(2, given.find('=') - 2);
    std::string candidates;
    for (const option* o = options; o->name != nullptr && !typed.empty(); ++o) {
      if (std::string(o->name).compare(0, typed.size(), typed) == 0) {
        candidates += (candidates.empty() ? "" : ", ") + std::string("--") + o->name;
      }
    }
    if (candidates.find(',') != std::string::npos) {
      return "option " + quotedWord("--" + typed) + " is ambiguous (" + candidates + ")";
    }
  }
  if (optopt != 0)
    return "unknown option " + quotedWord(std::string("-") + static_cast<char>(optopt));
  return "unknown option " + quotedWord(given);
}
