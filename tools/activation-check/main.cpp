// SPDX-License-Identifier: Apache-2.0
// activation-check [--json] [--at TIME] LICENSE
//
// Checks the license file LICENSE on this machine, now or at TIME ("YYYY-MM-DDTHH:MM:SSZ" or
// "YYYY-MM-DD", UTC), and prints the verdict and what the license holds. Exit status 0 when it is
// valid, 1 for any other verdict or when the report cannot be written, 2 for a usage error.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "activation/check.h"
#include "check/license_check.h"
#include "tools/activation-check/report.h"
#include "license/utc_time.h"
#include "text/command_line.h"
#include "text/text_escape.h"

namespace {

const char kUsage[] =
    "Usage: activation-check [--json] [--at TIME] LICENSE\n"
    "  --json     print the result as one JSON object\n"
    "  --at TIME  check at TIME (YYYY-MM-DDTHH:MM:SSZ or YYYY-MM-DD, UTC) instead of now\n"
    "  --help     print this help; --version  print the version and the keys trusted\n";

struct Options {
  bool json = false;
  std::optional<std::int64_t> at;
  std::string license;
};

std::optional<std::int64_t> parseTime(const std::string& text) {
  const std::optional<std::int64_t> time = parseUtcTime(text);
  return time ? time : parseUtcDate(text);
}

// The options of `argv`, GNU style (options anywhere, "--" ends them, unambiguous abbreviations):
// 1 for --help, 2 for --version, 0 to check; -1 with `error` for anything else.
int parseOptions(int argc, char** argv, Options& options, std::string& error) {
  enum { kJson = 1, kAt, kHelp, kVersion };
  static const option kLongOptions[] = {{"json", no_argument, nullptr, kJson},
                                        {"at", required_argument, nullptr, kAt},
                                        {"help", no_argument, nullptr, kHelp},
                                        {"version", no_argument, nullptr, kVersion},
                                        {nullptr, 0, nullptr, 0}};
  opterr = 0;
  bool help = false, version = false;
  for (int result; (result = getopt_long(argc, argv, ":", kLongOptions, nullptr)) != -1;) {
    switch (result) {
      case kJson:
        options.json = true;
        break;
      case kAt:
        if (options.at) return (error = "--at is given more than once"), -1;
        options.at = parseTime(optarg);
        if (!options.at) {
          error = "--at: not a time YYYY-MM-DDTHH:MM:SSZ or YYYY-MM-DD: " + shownName(optarg);
          return -1;
        }
        break;
      case kHelp:
        help = true;
        break;
      case kVersion:
        version = true;
        break;
      case ':':
        if (optopt == kAt) return (error = "--at needs a time"), -1;
        [[fallthrough]];
      default:
        error = optionFault(result, optopt, argv[optind - 1], kLongOptions);
        return -1;
    }
  }
  if (help) return 1;
  if (version) return 2;
  if (optind == argc) return (error = "no license file given"), -1;
  if (optind + 1 != argc) return (error = "one license file only"), -1;
  options.license = argv[optind];
  return 0;
}

// The version, the keys trusted, and a warning when one is the development key.
std::string versionText() {
  std::string text = std::string("activation-check ") + activation_check_version() + "\n";
  if (activation_check_trusts_development_key()) {
    text +=
        "warning: this build trusts the development signing key, whose private half is public: "
        "it accepts licenses anybody can sign\n";
  }
  return text;
}

// Writes `text` to standard output; false with `error` when it could not all be written.
bool written(const std::string& text, std::string& error) {
  errno = 0;
  if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return true;
  error = std::strerror(errno != 0 ? errno : EIO);
  return false;
}

// Prints `text` and chooses the exit status: `status`, or 1 when standard output fails.
int print(const std::string& text, int status) {
  std::string error;
  if (written(text, error)) return status;
  std::fprintf(stderr, "activation-check: cannot write to standard output: %s\n", error.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  const int parsed = parseOptions(argc, argv, options, error);
  if (parsed < 0) {
    std::fprintf(stderr, "activation-check: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (parsed == 1) return print(kUsage, 0);
  if (parsed == 2) return print(versionText(), 0);
  static activation_check_result result;
  const std::int64_t now = options.at ? *options.at : static_cast<std::int64_t>(std::time(nullptr));
  // The file is read as activation_check_file reads it, once: the words of the verdict take the
  // license apart again, from the same bytes. A file that cannot be read is left to the library
  // to judge, which reads it again.
  CheckedFile file;
  file.path = options.license;
  LicenseFileFault fault;
  file.read = readLicenseFile(options.license.c_str(), file.text, fault);
  if (!file.read) file.unreadable = fault.error != 0 ? std::strerror(fault.error) : fault.what;
  const int verdict = file.read ? activation_check_text(file.text.data(), file.text.size(), now, &result)
                                : activation_check_file(options.license.c_str(), now, &result);
  return print(options.json ? jsonReport(result) : textReport(result, file),
               verdict == ACTIVATION_CHECK_VALID ? 0 : 1);
}
