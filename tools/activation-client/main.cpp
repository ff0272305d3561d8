// SPDX-License-Identifier: Apache-2.0
// activation-client activate [--desk URL] [--code CODE] [--license PATH] [--desk-ca FILE]
//                             [--config FILE]
// activation-client renew [--force] [--config FILE] [--desk URL] [--code CODE] [--license PATH]
//                          [--desk-ca FILE]
//
// Makes this machine's request as activation-request does, sends it to the desk's activation API
// over HTTPS, checks the license it answers with on this machine, and installs it. Prints one line
// on standard output when done, or one line on standard error. Exit status: 0 done (or nothing to
// do), 1 the desk refused or its answer is not a license valid here, 2 a usage or configuration
// error, 3 the desk could not be reached (name, connection, proxy, TLS, time), 4 this machine (no
// request could be made, or the license could not be installed).
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "activation/check.h"
#include "license/utc_time.h"
#include "online/addresses.h"
#include "online/client_config.h"
#include "online/desk_api.h"
#include "online/https_post.h"
#include "online/license_install.h"
#include "online/license_state.h"
#include "seal/sealed_request.h"
#include "text/command_line.h"
#include "text/text_escape.h"

namespace {

// Printed on standard output with status 0 for --help, and on standard error after the error's
// line when parsing fails (status 2).
const char kUsage[] =
    "Usage: activation-client activate [--desk URL] [--code CODE] [--license PATH] [--desk-ca FILE]\n"
    "                                  [--config FILE]\n"
    "       activation-client renew [--force] [--config FILE] [--desk URL] [--code CODE]\n"
    "                               [--license PATH] [--desk-ca FILE]\n"
    "  activate       ask the desk for this machine's license and install it\n"
    "  renew          the same once the installed license is two thirds through its life\n"
    "  --desk URL     the desk's https:// address\n"
    "  --code CODE    the entitlement code\n"
    "  --license PATH where the license is installed (/var/lib/activation/license.lic)\n"
    "  --desk-ca FILE trust the CA certificates (or the desk's own certificate) in FILE\n"
    "                 instead of the system's\n"
    "  --config FILE  read these settings from FILE (renew reads /etc/activation-client.conf\n"
    "                 by default); the options given win\n"
    "  --force        renew now, whatever the installed license's age\n"
    "  --help         print this help; --version  print the version and the keys trusted\n";

// Exit statuses.
enum { kDone = 0, kAnswerStatus = 1, kUsageStatus = 2, kNetworkStatus = 3, kLocalStatus = 4 };

enum class Command { kActivate, kRenew };

// What the command line said, before any configuration file is read. Each string in `given` stays
// empty when its option is absent, and setOnce refuses empty values, so orGiven can treat an empty
// string as "not given".
struct Options {
  Command command = Command::kActivate;
  bool force = false;
  std::string config;
  ClientSettings given;
};

// Everything a run needs, checked.
struct Run {
  Command command = Command::kActivate;
  bool force = false;
  ClientSettings settings;
  std::string configPath;  // the file read, or ""
  // Filled in by prepare (desk, path, headers, trust, proxy). Its body is set only in activate,
  // once the sealed request exists.
  HttpsPost post;
};

// kLocal breaks out of the switch, so it and any value not listed end in status 4.
int statusOf(FailureKind kind) {
  switch (kind) {
    case FailureKind::kUsage: return kUsageStatus;
    case FailureKind::kAnswer: return kAnswerStatus;
    case FailureKind::kNetwork: return kNetworkStatus;
    case FailureKind::kLocal: break;
  }
  return kLocalStatus;
}

// Reads getopt's global optarg, so it is only meaningful inside the getopt_long loop. A repeat is
// detected because the first value was non-empty: `--desk a --desk b` fails on the second one.
bool setOnce(std::string& setting, const char* name, std::string& error) {
  if (!setting.empty()) return (error = std::string(name) + " is given more than once"), false;
  if (*optarg == '\0') return (error = std::string(name) + " is empty"), false;
  setting = optarg;
  return true;
}

bool readCommand(int argc, char** argv, Options& options, std::string& error) {
  // GNU getopt_long moves operands after the options, so once parsing ends argv[optind] is the
  // first operand. Exactly one operand is accepted, e.g. `renew --force` passes while `renew now`
  // fails.
  if (optind == argc) return (error = "no command given: activate or renew"), false;
  if (optind + 1 != argc) return (error = "one command only, then options"), false;
  const std::string word = argv[optind];
  if (word == "activate") {
    options.command = Command::kActivate;
  } else if (word == "renew") {
    options.command = Command::kRenew;
  } else {
    return (error = "unknown command " + shownName(word) + ": activate or renew"), false;
  }
  // Can only be checked here, because the command word is known only after every option has been
  // read; `activate --force` is refused with status 2.
  if (options.force && options.command == Command::kActivate) {
    return (error = "--force is for renew; activate always asks the desk"), false;
  }
  return true;
}

// The options of `argv`, GNU style: 1 for --help, 2 for --version, 0 to run; -1 with `error`.
int parseOptions(int argc, char** argv, Options& options, std::string& error) {
  // The values start at 1, so none is 0 (used for flag options) or equal to getopt's ':' and '?'
  // returns, which reach the default case.
  enum { kDesk = 1, kCode, kLicense, kDeskCa, kConfig, kForce, kHelp, kVersion };
  static const option kLongOptions[] = {{"desk", required_argument, nullptr, kDesk},
                                        {"code", required_argument, nullptr, kCode},
                                        {"license", required_argument, nullptr, kLicense},
                                        {"desk-ca", required_argument, nullptr, kDeskCa},
                                        {"config", required_argument, nullptr, kConfig},
                                        {"force", no_argument, nullptr, kForce},
                                        {"help", no_argument, nullptr, kHelp},
                                        {"version", no_argument, nullptr, kVersion},
                                        {nullptr, 0, nullptr, 0}};
  // opterr = 0 silences getopt's own messages. The leading ':' in the option string makes a
  // missing argument return ':' instead of '?'. optionFault writes one message for both.
  opterr = 0;
  bool help = false, version = false, ok = true;
  for (int result; ok && (result = getopt_long(argc, argv, ":", kLongOptions, nullptr)) != -1;) {
    switch (result) {
      case kDesk: ok = setOnce(options.given.desk, "--desk", error); break;
      case kCode: ok = setOnce(options.given.code, "--code", error); break;
      case kLicense: ok = setOnce(options.given.license, "--license", error); break;
      case kDeskCa: ok = setOnce(options.given.deskCa, "--desk-ca", error); break;
      case kConfig: ok = setOnce(options.config, "--config", error); break;
      case kForce: options.force = true; break;
      case kHelp: help = true; break;
      case kVersion: version = true; break;
      default:
        error = optionFault(result, optopt, argv[optind - 1], kLongOptions);
        ok = false;
    }
  }
  // The loop stops at the first bad option, so `--help --bogus` prints help, while `--bogus
  // --help` is an error. Help and version return before readCommand, so they need no command word.
  if (help) return 1;
  if (version) return 2;
  return ok && readCommand(argc, argv, options, error) ? 0 : -1;
}

std::string orGiven(const std::string& given, const std::string& fromFile) {
  return given.empty() ? fromFile : given;
}

// The settings from the configuration file, overridden by the command line's.
bool settle(const Options& options, Run& run, Failure& failure) {
  // The default file is read only for renew. It is also read when stat fails for a reason other
  // than ENOENT (for example, permission denied), so an unreadable default file is reported by
  // readClientConfig instead of being skipped quietly.
  run.configPath = options.config;
  struct stat info;
  if (run.configPath.empty() && options.command == Command::kRenew &&
      (stat(kDefaultConfigPath, &info) == 0 || errno != ENOENT)) {
    run.configPath = kDefaultConfigPath;
  }
  ClientSettings file;
  std::string error;
  // A configuration file that cannot be read or is refused is a usage error (status 2), not a
  // local one.
  if (!run.configPath.empty() && !readClientConfig(run.configPath, geteuid(), file, error)) {
    return fail(failure, FailureKind::kUsage, error);
  }
  run.settings.desk = orGiven(options.given.desk, file.desk);
  run.settings.code = orGiven(options.given.code, file.code);
  // Three levels: the command line, then the file, then kDefaultLicensePath. The desk, code and CA
  // have no built-in default.
  run.settings.license = orGiven(options.given.license, orGiven(file.license, kDefaultLicensePath));
  run.settings.deskCa = orGiven(options.given.deskCa, file.deskCa);
  return true;
}

// The hint depends on whether a file was read. With none, it suggests --config; otherwise it names
// the file to edit.
bool requireSetting(const std::string& value, const char* option, const char* name, const Run& run,
                    Failure& failure) {
  if (!value.empty()) return true;
  return fail(failure, FailureKind::kUsage,
              std::string("no ") + name + " given: give " + option +
                  (run.configPath.empty() ? std::string(" or a configuration file with --config")
                                          : " or set it in " + shownName(run.configPath)));
}

// The proxy to use for `host`, from https_proxy (or HTTPS_PROXY) and no_proxy (or NO_PROXY).
bool proxyFor(const std::string& host, std::optional<ProxyAddress>& proxy, Failure& failure) {
  // An empty https_proxy falls back to HTTPS_PROXY. no_proxy, however, is used whenever it is set
  // at all, even when empty, and NO_PROXY is read only when it is unset.
  const char* setting = std::getenv("https_proxy");
  if (setting == nullptr || *setting == '\0') setting = std::getenv("HTTPS_PROXY");
  const char* noProxy = std::getenv("no_proxy");
  if (noProxy == nullptr) noProxy = std::getenv("NO_PROXY");
  // With no proxy set, or with the host excluded by the no-proxy list, `proxy` is left unset and
  // the desk is reached directly.
  if (setting == nullptr || *setting == '\0' || bypassesProxy(host, noProxy != nullptr ? noProxy : "")) {
    return true;
  }
  ProxyAddress address;
  std::string error;
  // A malformed proxy setting is reported as a usage error (status 2), not a network failure.
  if (!parseProxyUrl(setting, address, error)) {
    return fail(failure, FailureKind::kUsage, "the https_proxy setting is refused: " + error);
  }
  proxy = address;
  return true;
}

// Order matters for which error is reported first: the file, a missing desk, a bad desk URL, a
// missing code, then trust and proxy. No network or machine work happens here.
bool prepare(const Options& options, Run& run, Failure& failure) {
  run.command = options.command;
  run.force = options.force;
  HttpsPost& post = run.post;
  std::string error;
  if (!settle(options, run, failure) ||
      !requireSetting(run.settings.desk, "--desk", "desk address", run, failure)) {
    return false;
  }
  if (!parseDeskUrl(run.settings.desk, post.desk, error)) return fail(failure, FailureKind::kUsage, error);
  if (!requireSetting(run.settings.code, "--code", "entitlement code", run, failure)) return false;
  post.path = activationsPath(post.desk.path);
  post.contentType = "application/json";
  post.userAgent = "activation-client/" ACTIVATION_VERSION;
  // A --desk-ca file (from the command line or the configuration) replaces the default trust;
  // checkTrust then checks it before any connection is made.
  if (!run.settings.deskCa.empty()) post.trust = TlsTrust{run.settings.deskCa, true};
  return checkTrust(post.trust, failure) && proxyFor(post.desk.host, post.proxy, failure);
}

std::string validity(const LicenseFacts& license) {
  return license.hasExpiry ? "valid until " + formatUtcTime(license.expires) : "valid with no end";
}

std::string renewalNote(const LicenseFacts& license) {
  // renewalTime yields nothing for a license without expiry, which is why that case reads "it does
  // not expire".
  const std::optional<std::int64_t> due = renewalTime(license);
  return due ? "due for renewal from " + formatUtcTime(*due) : "it does not expire";
}

// The line for a run that found nothing to renew.
std::string nothingToRenew(const Run& run, const LicenseFacts& installed) {
  return "nothing to renew: the license at " + shownName(run.settings.license) + " is " +
         validity(installed) + " (" + renewalNote(installed) + ")";
}

// The line for a license the desk answered with that is the one installed.
std::string unchanged(const Run& run, const LicenseFacts& license) {
  const std::string where = shownName(run.settings.license);
  if (run.command == Command::kActivate) {
    return "already activated: the license at " + where + " is the desk's for this machine, " +
           validity(license);
  }
  return "still " + validity(license) + ": the desk answered with the license at " + where +
         " again (" + renewalNote(license) + ")";
}

std::string installed(const Run& run, const LicenseFacts& license) {
  return std::string(run.command == Command::kActivate ? "activated" : "renewed") + ": license " +
         license.serial + " installed at " + shownName(run.settings.license) + ", " + validity(license);
}

// Both faults are local (status 4). kSealFailed, and any value the switch does not list, end in
// the last message.
bool makeRequest(std::string& request, Failure& failure) {
  switch (sealMachineRequest(request)) {
    case RequestFault::kNone: return true;
    case RequestFault::kInvalidDevice:
      return fail(failure, FailureKind::kLocal,
                  "this machine has no valid hardware address to make its request with "
                  "(activation-request(1) says which interface counts)");
    case RequestFault::kSealFailed: break;
  }
  return fail(failure, FailureKind::kLocal, "the request could not be sealed under the embedded key");
}

// The license file's bytes, or "" when it cannot be read.
std::string fileText(const std::string& path) {
  // A file that is missing or cannot be opened gives "", which the comparison in activate treats
  // as "not installed yet".
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : "";
}

// Asks the desk, checks its license here now and installs it; `line` says what was done.
bool activate(Run& run, std::int64_t now, std::string& line, Failure& failure) {
  // Whether the path can be installed is checked before the request is sealed and sent. A bad path
  // therefore fails with status 4 without contacting the desk.
  std::string error, request;
  if (!canInstallLicense(run.settings.license, error)) {
    return fail(failure, FailureKind::kLocal, "the license cannot be installed: " + error);
  }
  if (!makeRequest(request, failure)) return false;
  run.post.body = activationBody(run.settings.code, request);
  HttpAnswer answer;
  DeskGrant grant;
  if (!httpsPost(run.post, answer, failure) || !readDeskAnswer(answer, grant, failure)) return false;
  // The desk's license is checked on this machine at the same `now` as the renewal decision.
  // Anything but valid is status 1, and the installed file is not touched.
  const LicenseFacts fresh = factsOfLicenseText(grant.license, now);
  const std::string where = shownName(run.settings.license);
  if (fresh.verdict != ACTIVATION_CHECK_VALID) {
    return fail(failure, FailureKind::kAnswer,
                "the license the desk sent is not valid on this machine: " +
                    verdictWords(fresh.verdict) + "; the license at " + where + " is left as it was");
  }
  // A byte-for-byte match with the installed file writes nothing and reports "already activated"
  // or "still valid" instead.
  if (fileText(run.settings.license) == grant.license) return (line = unchanged(run, fresh)), true;
  if (!installLicense(run.settings.license, grant.license, error)) {
    return fail(failure, FailureKind::kLocal, "the license was not installed: " + error);
  }
  line = installed(run, fresh);
  return true;
}

bool work(Run& run, std::string& line, Failure& failure) {
  // Taken once, so the renewal decision and the license check agree on the same instant.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (run.command == Command::kRenew) {
    // Only renew reads the installed license. When renewalNeeded says no (and --force is absent),
    // the run succeeds without a request to the desk.
    const LicenseFacts current = factsOfLicenseFile(run.settings.license, now);
    if (!renewalNeeded(current, now, run.force)) return (line = nothingToRenew(run, current)), true;
  }
  return activate(run, now, line, failure);
}

std::string versionText() {
  std::string text = std::string("activation-client " ACTIVATION_VERSION "\ncheck ") +
                     activation_check_version() + "\n";
  if (activation_check_trusts_development_key()) {
    text += "warning: this build trusts the development signing key, whose private half is public: "
            "it accepts licenses anybody can sign\n";
  }
  return text;
}

// Prints `text` on standard output and returns `status`, or 4 when it cannot be written.
int print(const std::string& text, int status) {
  // errno is cleared first so that a stale value is not reported. When neither fputs nor fflush
  // set it, EIO is shown instead.
  errno = 0;
  if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return status;
  std::fprintf(stderr, "activation-client: cannot write to standard output: %s\n",
               std::strerror(errno != 0 ? errno : EIO));
  return kLocalStatus;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef ACTIVATION_STATIC_NAME_LOOKUP
  useBuiltInNameLookup();  // when refused, names are looked up as the system says
#endif
  Options options;
  std::string error;
  const int parsed = parseOptions(argc, argv, options, error);
  // Parse errors print the message and the usage text on standard error, then return status 2.
  if (parsed < 0) {
    std::fprintf(stderr, "activation-client: %s\n%s", error.c_str(), kUsage);
    return kUsageStatus;
  }
  if (parsed == 1) return print(kUsage, kDone);
  if (parsed == 2) return print(versionText(), kDone);
  Run run;
  Failure failure;
  std::string line;
  // prepare and work both fill `failure`; its kind becomes the exit status, e.g. kNetwork gives 3.
  if (!prepare(options, run, failure) || !work(run, line, failure)) {
    std::fprintf(stderr, "activation-client: %s\n", failure.text.c_str());
    return statusOf(failure.kind);
  }
  // The result lines are built without a newline; it is added here.
  return print(line + "\n", kDone);
}
