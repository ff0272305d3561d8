// activation-check [--json] [--at TIME] LICENSE
//
// Checks the license file LICENSE on this machine, now or at TIME ("YYYY-MM-DDTHH:MM:SSZ" or
// "YYYY-MM-DD", UTC), and prints the verdict and what the license holds. Exit status 0 when it is
// valid, 1 for any other verdict or when the report cannot be written, 2 for a usage error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "activation/check.h"
#include "checktool/report.h"
#include "license/utc_time.h"
#include "text/text_escape.h"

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
      if (!options.at) {
        error = "--at: not a time YYYY-MM-DDTHH:MM:SSZ or YYYY-MM-DD: " + shownName(argv[i]);
        return false;
      }
    } else if (word.size() > 1 && word[0] == '-') {
      return (error = "unknown option " + shownName(word)), false;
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
  if (argc == 2 && std::string(argv[1]) == "--help") return print(kUsage, 0);
  if (argc == 2 && std::string(argv[1]) == "--version") return print(versionText(), 0);
  Options options;
  std::string error;
  if (!parseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "activation-check: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  static activation_check_result result;
  const std::int64_t now = options.at ? *options.at : static_cast<std::int64_t>(std::time(nullptr));
  const int verdict = activation_check_file(options.license.c_str(), now, &result);
  return print(options.json ? jsonReport(result) : textReport(result),
               verdict == ACTIVATION_CHECK_VALID ? 0 : 1);
}
