// SPDX-License-Identifier: Apache-2.0
// activation-grant --request-key RSA-KEY [--passphrase-file FILE] --signing-key ED25519-KEY
//   [--signing-passphrase-file FILE] --licensee TEXT --expires TIME|never [--not-before TIME]
//   [--feature NAME]... [--bind device[,first][,disk]] [--match K] [--json] [--force]
//   --output LICENSE REQUEST
//
// Opens and verifies one activation request as activation-open does, and grants it a license
// signed with the key holder's Ed25519 key, written as a new file. Exit status: 0 granted (the
// license is in place, even when its folder could not be synced afterwards, which is warned
// about), 1 refused (a faulty request, a component the request cannot be bound by, an output that
// exists or may not be replaced, an unwritable output, a report that cannot be written), 2 for a
// usage error or a key that cannot be used.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "text/command_line.h"
#include "signing/grant_report.h"
#include "signing/grant_terms.h"
#include "signing/license_issue.h"
#include "keyfile/not_dumpable.h"
#include "opening/opener.h"
#include "signing/signing_key.h"
#include "license/license_body.h"
#include "text/text_escape.h"

namespace {

const char kProgram[] = "activation-grant";

const char kUsage[] =
    "Usage: activation-grant --request-key RSA-KEY [--passphrase-file FILE]\n"
    "         --signing-key ED25519-KEY [--signing-passphrase-file FILE]\n"
    "         --licensee TEXT --expires TIME|never [--not-before TIME] [--feature NAME]...\n"
    "         [--bind device[,first][,disk]] [--match K] [--json] [--force]\n"
    "         --output LICENSE REQUEST\n";

const char kHelp[] =
    "Open and verify an activation request and grant it a signed license.\n"
    "\n"
    "  --request-key RSA-KEY            the RSA private key that opens requests\n"
    "  --passphrase-file FILE           the passphrase of an encrypted request key\n"
    "  --signing-key ED25519-KEY        the Ed25519 private key that signs licenses\n"
    "                                   (PEM or DER, PKCS#8)\n"
    "  --signing-passphrase-file FILE   the passphrase of an encrypted signing key\n"
    "  --licensee TEXT                  to whom the license is granted (1-200 bytes)\n"
    "  --expires TIME|never             YYYY-MM-DD (the end of that day, UTC),\n"
    "                                   YYYY-MM-DDTHH:MM:SSZ, or never\n"
    "  --not-before TIME                YYYY-MM-DD (the start of that day) or a time;\n"
    "                                   the time of issue by default\n"
    "  --feature NAME                   a feature granted (A-Z a-z 0-9 . _ -); repeatable\n"
    "  --bind COMPONENTS                device, first and disk, separated by commas\n"
    "                                   (device by default)\n"
    "  --match K                        how many bound components must match\n"
    "                                   (all by default)\n"
    "  --json                           print what was granted as one JSON object\n"
    "  --force                          replace an existing regular file LICENSE\n"
    "                                   (never a key, passphrase or request file given)\n"
    "  --output LICENSE                 the license file to write\n"
    "  --help                           show this help and exit\n"
    "  --version                        show the version and exit\n"
    "\n"
    "Each option with a value but --feature is given at most once.\n"
    "A REQUEST of - is standard input.\n"
    "Passphrase files: the passphrase is the file's first line.\n"
    "Exit status: 0 granted, 1 refused, 2 for a usage error or a key that cannot be used.\n"
    "See activation-grant(1) and activation-license(5).\n";

struct Options {
  std::string requestKey, signingKey, output, request;
  std::optional<std::string> passphraseFile, signingPassphraseFile;
  GrantTerms terms;
  bool json = false, force = false;
};

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return status;
}

// Prints `text` on standard output (help, the version): 0, or 1 when it cannot be written.
int printed(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
    return fail(1, std::string("standard output: ") + std::strerror(errno));
  }
  return 0;
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n%sTry '%s --help' for more information.\n", kProgram,
               message.c_str(), kUsage, kProgram);
  return 2;
}

enum {
  kRequestKey = 1,
  kPassphrase,
  kSigningKey,
  kSigningPassphrase,
  kLicensee,
  kExpires,
  kNotBefore,
  kFeature,
  kBind,
  kMatch,
  kOutput,
  kJson,
  kForce,
  kHelpOption,
  kVersion
};

const option kLongOptions[] = {
    {"request-key", required_argument, nullptr, kRequestKey},
    {"passphrase-file", required_argument, nullptr, kPassphrase},
    {"signing-key", required_argument, nullptr, kSigningKey},
    {"signing-passphrase-file", required_argument, nullptr, kSigningPassphrase},
    {"licensee", required_argument, nullptr, kLicensee},
    {"expires", required_argument, nullptr, kExpires},
    {"not-before", required_argument, nullptr, kNotBefore},
    {"feature", required_argument, nullptr, kFeature},
    {"bind", required_argument, nullptr, kBind},
    {"match", required_argument, nullptr, kMatch},
    {"output", required_argument, nullptr, kOutput},
    {"json", no_argument, nullptr, kJson},
    {"force", no_argument, nullptr, kForce},
    {"help", no_argument, nullptr, kHelpOption},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0}};

// Takes the value of an option that has one into `options`. False with `error` set when the
// value is not what the option takes.
bool takeValue(int option, const std::string& value, Options& options, std::string& error) {
  GrantTerms& terms = options.terms;
  switch (option) {
    case kRequestKey:
      options.requestKey = value;
      return true;
    case kPassphrase:
      options.passphraseFile = value;
      return true;
    case kSigningKey:
      options.signingKey = value;
      return true;
    case kSigningPassphrase:
      options.signingPassphraseFile = value;
      return true;
    case kLicensee:
      terms.licensee = value;
      return true;
    case kFeature:
      terms.features.push_back(value);
      return true;
    case kOutput:
      if (value == "-" || value.empty()) {
        error = value.empty() ? "--output \"\" names no file"
                              : "--output -: a license is written to a file, not to standard output";
        return false;
      }
      options.output = value;
      return true;
    case kExpires:
      return parseExpires(value, terms.expires, error);
    case kBind:
      return parseBind(value, terms.bind, error);
    case kNotBefore: {
      std::int64_t notBefore = 0;
      if (!parseNotBefore(value, notBefore, error)) return false;
      terms.notBefore = notBefore;
      return true;
    }
    default: {
      int match = 0;
      if (!parseMatch(value, match, error)) return false;
      terms.match = match;
      return true;
    }
  }
}

// The options every grant needs, and the one request.
std::string missingOption(const std::set<int>& given, int operands) {
  if (!given.count(kRequestKey)) return "no request key given (--request-key RSA-KEY)";
  if (!given.count(kSigningKey)) return "no signing key given (--signing-key ED25519-KEY)";
  if (!given.count(kLicensee)) return "no licensee given (--licensee TEXT)";
  if (!given.count(kExpires)) return "no expiry given (--expires TIME|never)";
  if (!given.count(kOutput)) return "no license file given (--output LICENSE)";
  if (operands != 1) return operands == 0 ? "no request file given" : "give one request file";
  return "";
}

// Parses the command line into `options`, its terms checked for a license issued at `now`.
// Returns -1 to go on, or the exit status to end with.
int parseOptions(int argc, char** argv, std::int64_t now, Options& options) {
  std::set<int> given;
  opterr = 0;
  for (int option; (option = getopt_long(argc, argv, ":", kLongOptions, nullptr)) != -1;) {
    std::string error;
    switch (option) {
      case kJson:
        options.json = true;
        break;
      case kForce:
        options.force = true;
        break;
      case kHelpOption:
        return printed(std::string(kUsage) + kHelp);
      case kVersion:
        return printed(std::string(kProgram) + " " + ACTIVATION_VERSION + "\n");
      case ':':
      case '?':
        return usageError(optionFault(option, optopt, argv[optind - 1], kLongOptions));
      default:
        if (option != kFeature && !given.insert(option).second) {
          return usageError(longOptionName(option, kLongOptions) + " is given more than once");
        }
        if (!takeValue(option, optarg, options, error)) return usageError(error);
    }
  }
  const std::string missing = missingOption(given, argc - optind);
  if (!missing.empty()) return usageError(missing);
  options.request = argv[optind];
  std::string error;
  if (!checkTerms(options.terms, now, error)) return usageError(error);
  return -1;
}

// The passphrase in `file`, when one is given; false with `error` set when it cannot be read.
bool readPassphrase(const std::optional<std::string>& file, std::optional<std::string>& passphrase,
                    std::string& error) {
  if (file) passphrase = readPassphraseFile(*file, error);
  return !file || passphrase.has_value();
}

template <typename Key>
std::unique_ptr<Key> loadKey(const std::string& path, const std::optional<std::string>& file,
                             std::string& error) {
  std::optional<std::string> passphrase;
  std::string warning;
  if (!readPassphrase(file, passphrase, error)) return nullptr;
  std::unique_ptr<Key> key = Key::load(path, passphrase, error, warning);
  if (!warning.empty()) std::fprintf(stderr, "%s: warning: %s\n", kProgram, warning.c_str());
  return key;
}

// The payload granted for the verified request `opening` at `now`; false with `refusal` set
// when the request cannot be bound as asked or no serial can be drawn.
bool grantPayload(const Options& options, const Opening& opening, std::int64_t now,
                  LicensePayload& payload, std::string& refusal) {
  const GrantTerms& terms = options.terms;
  if (!boundComponents(opening.members, terms.bind, payload.components, refusal)) {
    refusal = shownName(displayName(options.request)) + ": " + refusal;
    return false;
  }
  payload.serial = randomSerial(refusal);
  payload.licensee = terms.licensee;
  payload.issued = now;
  payload.notBefore = terms.notBefore.value_or(now);
  payload.expires = terms.expires;
  payload.features = terms.features;
  payload.match = terms.match.value_or(static_cast<int>(payload.components.size()));
  return !payload.serial.empty();
}

// The files the command reads, which the license never replaces: each one that exists now (one
// that does not is refused when it is read).
std::vector<InputFile> inputFiles(const Options& options) {
  std::vector<InputFile> inputs;
  const std::pair<std::optional<std::string>, const char*> files[] = {
      {options.signingKey, "the signing key (--signing-key)"},
      {options.signingPassphraseFile,
       "the signing key's passphrase file (--signing-passphrase-file)"},
      {options.requestKey, "the request key (--request-key)"},
      {options.passphraseFile, "the request key's passphrase file (--passphrase-file)"},
      {options.request, "the request"}};
  for (const auto& [path, role] : files) {
    struct stat info {};
    if (!path) continue;
    const int found = *path == "-" ? fstat(STDIN_FILENO, &info) : stat(path->c_str(), &info);
    if (found == 0) inputs.push_back({info.st_dev, info.st_ino, role});
  }
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  if (!makeNotDumpable()) {
    return fail(2, std::string("cannot keep the keys out of core dumps: ") + std::strerror(errno));
  }
  // A closed pipe or a file size limit is an error to report, not a death: the license may be in
  // place by then, and its serial must still be said.
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR || std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
    return fail(2, std::string("cannot ignore SIGPIPE and SIGXFSZ: ") + std::strerror(errno));
  }
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  Options options;
  const int status = parseOptions(argc, argv, now, options);
  if (status >= 0) return status;

  const std::vector<InputFile> inputs = inputFiles(options);
  std::string error;
  const auto requestKey = loadKey<OpeningKey>(options.requestKey, options.passphraseFile, error);
  if (!requestKey) return fail(2, error);
  const auto signingKey =
      loadKey<SigningKey>(options.signingKey, options.signingPassphraseFile, error);
  if (!signingKey) return fail(2, error);

  const Opening opening = openRequestFile(*requestKey, options.request);
  if (!opening.verified()) {
    return fail(1, opening.sentence + " (" + faultCode(opening.fault) + "); nothing is granted");
  }
  LicensePayload payload;
  if (!grantPayload(options, opening, now, payload, error)) return fail(1, error);
  if (const std::size_t size = renderLicensePayload(payload).size(); size > kMaxLicensePayload) {
    return fail(2, "the license's payload would be " + std::to_string(size) +
                       " bytes, more than the " + std::to_string(kMaxLicensePayload) +
                       " a license may carry; nothing is signed");
  }
  const std::string body = signLicense(*signingKey, payload);
  if (body.empty()) return fail(1, "the license cannot be signed");
  WriteFault fault = WriteFault::kNone;
  std::string warning;
  if (!writeLicenseFile(options.output, armourLicense(body), {options.force, inputs}, fault, error,
                        warning)) {
    return fail(1, error);
  }
  const std::string report =
      options.json ? grantJsonReport(options.output, options.request, payload, signingKey->keyId())
                   : grantTextReport(options.output, payload, signingKey->keyId());
  const bool reported = std::fputs(report.c_str(), stdout) != EOF && std::fflush(stdout) == 0;
  const int reportError = errno;
  if (!warning.empty()) std::fprintf(stderr, "%s: warning: %s\n", kProgram, warning.c_str());
  if (!reported) {
    return fail(1, std::string("standard output: ") + std::strerror(reportError) +
                       ": the report is lost, but the license " + shownName(options.output) +
                       " was written (serial " + payload.serial + ")");
  }
  return 0;
}
