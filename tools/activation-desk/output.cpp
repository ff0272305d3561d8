// SPDX-License-Identifier: Apache-2.0
// What activation-desk writes: its sentences on standard error, its results on standard output.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/activation-desk/commands.h"
#include "text/text_escape.h"

namespace deskcli {
namespace {

// `message` with each character a terminal would act on (but its own line breaks and tabs)
// written as shownString writes it: sentences of the shared option checks quote what was typed
// as it is.
std::string terminalSafe(const std::string& message) {
  std::string out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  for (std::size_t i = 0; i < message.size();) {
    const std::size_t length = std::max<std::size_t>(1, utf8SequenceLength(bytes + i, message.size() - i));
    const std::string c = message.substr(i, length);
    const std::string shown = shownString(c);
    out += c == "\n" || c == "\t" || c == "\"" || c == "\\" || shown == "\"" + c + "\""
               ? c
               : shown.substr(1, shown.size() - 2);
    i += length;
  }
  return out;
}

}  // namespace

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, terminalSafe(message).c_str());
  return status;
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram,
               terminalSafe(message).c_str(), kProgram);
  return 2;
}

bool print(const std::string& text) {
  return std::fputs(text.c_str(), stdout) != EOF && std::fflush(stdout) == 0;
}

int printed(const std::string& text) {
  if (print(text)) return 0;
  std::perror("activation-desk: standard output");
  return 1;
}

int printedList(const std::string& lines, bool json, const std::string& none) {
  if (lines.empty() && !json) {
    fail(0, none);
    return 0;
  }
  return printed(lines);
}

std::string fetchCommand(const Options& options, const std::string& serial) {
  std::string command = kProgram;
  if (options.given[kLedgerOption]) {
    // Quoted for the shell unless every character is one it takes as it is.
    const std::string& ledger = options.ledger;
    const bool plain = ledger.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                "0123456789_./:@%+=,-") == std::string::npos;
    std::string quoted = "'";
    for (char c : ledger) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " --ledger " + (plain ? ledger : quoted + "'");
  }
  return command + " license " + serial + " --output LICENSE";
}

std::string num(std::int64_t value) { return std::to_string(value); }

std::string line(const std::string& name, const std::string& value) {
  std::string padded = "  " + name;
  padded.resize(std::max<std::size_t>(14, padded.size() + 1), ' ');  // a long name still apart from its value
  return padded + value + "\n";
}

bool readInput(const std::string& path, std::string& text, std::string& error, std::size_t limit) {
  std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  const std::string shown = path == "-" ? "standard input" : shownName(path);
  if (file == nullptr) {
    error = shown + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  char buffer[65536];
  bool tooLarge = false;
  for (std::size_t got; !tooLarge && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    text.append(buffer, got);
    tooLarge = text.size() > limit;
  }
  const bool failed = std::ferror(file) != 0;
  if (file != stdin) std::fclose(file);
  if (failed) error = shown + ": cannot be read";
  if (tooLarge) error = shown + ": more than " + num(static_cast<std::int64_t>(limit)) + " bytes";
  return !failed && !tooLarge;
}

}  // namespace deskcli
