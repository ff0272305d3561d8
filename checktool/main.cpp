// activation-check [--json] [--at TIME] LICENSE
//
// Checks the license file LICENSE on this machine, now or at TIME ("YYYY-MM-DDTHH:MM:SSZ" or
// "YYYY-MM-DD", UTC), and prints the verdict and what the license holds. Exit status 0 when it is
// valid, 1 for any other verdict, 2 for a usage error.
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "activation/check.h"
#include "checktool/report.h"
#include "license/utc_time.h"

namespace {

const char kUsage[] =
    "Usage: activation-check [--json] [--at TIME] LICENSE\n"
    "  --json     print the result as one JSON object\n"
    "  --at TIME  check at TIME (YYYY-MM-DDTHH:MM:SSZ or YYYY-MM-DD, UTC) instead of now\n";

struct Options {
  bool json = false;
  std::optional<std::int64_t> at;
  std::string license;
};

std::optional<std::int64_t> parseTime(const std::string& text) {
  const std::optional<std::int64_t> time = parseUtcTime(text);
  return time ? time : parseUtcDate(text);
}

// The options of `argv`; false with `error` for anything else.
bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
  bool seenLicense = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--json") {
      options.json = true;
    } else if (word == "--at") {
      if (i + 1 == argc) return (error = "--at needs a time"), false;
      options.at = parseTime(argv[++i]);
      if (!options.at)
        return (error = "--at: not a time YYYY-MM-DDTHH:MM:SSZ: " + std::string(argv[i])), false;
    } else if (word.size() > 1 && word[0] == '-') {
      return (error = "unknown option " + word), false;
    } else if (seenLicense) {
      return (error = "one license file only"), false;
    } else {
      options.license = word;
      seenLicense = true;
    }
  }
  if (!seenLicense) error = "no license file given";
  return seenLicense;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::puts("activation-check " ACTIVATION_VERSION);
    return 0;
  }
  Options options;
  std::string error;
  if (!parseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "activation-check: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  static activation_check_result result;
  const std::int64_t now = options.at ? *options.at : static_cast<std::int64_t>(std::time(nullptr));
  const int verdict = activation_check_file(options.license.c_str(), now, &result);
  const std::string report = options.json ? jsonReport(result) : textReport(result);
  std::fputs(report.c_str(), stdout);
  return verdict == ACTIVATION_CHECK_VALID ? 0 : 1;
}
