// SPDX-License-Identifier: Apache-2.0
// activation-open --key PRIVATE-KEY [--passphrase-file FILE] [--json | --raw] [--] FILE...
//
// Opens activation request files with the key holder's private key, verifies them and reports
// each one as soon as it is opened. Exit status: 0 when every file verified, 1 when one did not,
// 2 for a usage error or a key that cannot be used.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "text/command_line.h"
#include "keyfile/not_dumpable.h"
#include "opening/opener.h"
#include "opening/report.h"

namespace {

// Prefix of every line this program writes to standard error, so its messages can be told apart
// from other tools' output.
const char kProgram[] = "activation-open";

const char kUsage[] =
    "Usage: activation-open --key PRIVATE-KEY [--passphrase-file FILE] [--json | --raw] [--] "
    "FILE...\n";

const char kHelp[] =
    "Open activation request files with the private key, verify them and report them.\n"
    "A FILE of - is standard input.\n"
    "\n"
    "  --key PRIVATE-KEY        the RSA private key (1024-bit; PEM or DER, PKCS#1 or PKCS#8)\n"
    "  --passphrase-file FILE   the passphrase of an encrypted key: the file's first line\n"
    "  --json                   one JSON line per file\n"
    "  --raw                    write the opened document of exactly one FILE unchanged\n"
    "  --help                   show this help and exit\n"
    "  --version                show the version and exit\n"
    "\n"
    "Exit status: 0 when every file verified, 1 when at least one did not,\n"
    "2 for a usage error or a key that cannot be used.\n"
    "Faults: unreadable, not-base64, bad-length, not-for-this-key, bad-document,\n"
    "fingerprint-mismatch, invalid-address. See activation-open(1).\n";

// kText writes one textReport per file, kJson one jsonReport line per file, and kRaw writes only
// the opened document's bytes of the single file.
enum class View { kText, kJson, kRaw };

struct Options {
  std::string key;
  std::optional<std::string> passphraseFile;
  View view = View::kText;
  std::vector<const char*> files;  // in argv: a long list is not copied
};

// Exit status 2 marks a key that cannot be used, including a passphrase file that cannot be read
// and a failure to keep the key out of core dumps.
int keyError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return 2;
}

// Prints `text` on standard output (help, the version): 0, or 1 when it cannot be written.
int printed(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "%s: standard output: %s\n", kProgram, std::strerror(errno));
    return 1;
  }
  return 0;
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n%sTry '%s --help' for more information.\n", kProgram,
               message.c_str(), kUsage, kProgram);
  return 2;
}

// Parses the command line into `options`. Returns -1 to go on, or the exit status to end with.
int parseOptions(int argc, char** argv, Options& options) {
  // The codes start at 1, so they can never equal ':' or '?', which getopt_long returns for faults
  // and which fall to the default case.
  enum { kKey = 1, kPassphrase, kJson, kRaw, kHelpOption, kVersion };
  static const option kLongOptions[] = {
      {"key", required_argument, nullptr, kKey},
      {"passphrase-file", required_argument, nullptr, kPassphrase},
      {"json", no_argument, nullptr, kJson},
      {"raw", no_argument, nullptr, kRaw},
      {"help", no_argument, nullptr, kHelpOption},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0}};
  bool json = false, raw = false, keyGiven = false;
  // opterr = 0 silences getopt's own messages, and the leading ':' in the option string makes a
  // missing argument return ':' instead of '?', so optionFault can name the two faults
  // differently.
  opterr = 0;
  for (int option; (option = getopt_long(argc, argv, ":", kLongOptions, nullptr)) != -1;) {
    // Only --key and --passphrase-file are refused when repeated; a repeated --json or --raw only
    // sets its flag again.
    if ((option == kKey && keyGiven) || (option == kPassphrase && options.passphraseFile)) {
      return usageError(longOptionName(option, kLongOptions) + " is given more than once");
    }
    switch (option) {
      case kKey:
        options.key = optarg;
        keyGiven = true;
        break;
      case kPassphrase:
        options.passphraseFile = optarg;
        break;
      case kJson:
        json = true;
        break;
      case kRaw:
        raw = true;
        break;
      case kHelpOption:
        // Help and version end the run with printed's status, 0 or 1, which main returns because
        // it is not negative.
        return printed(std::string(kUsage) + kHelp);
      case kVersion:
        return printed(std::string(kProgram) + " " + ACTIVATION_VERSION + "\n");
      default:  // ':' or '?'
        return usageError(optionFault(option, optopt, argv[optind - 1], kLongOptions));
    }
  }
  options.files.assign(argv + optind, argv + argc);
  // The checks run in this order, so "--json --raw" with no key reports the missing key first, and
  // "--raw a b" with a key reports that raw opens exactly one file.
  if (!keyGiven) return usageError("no key given (--key PRIVATE-KEY)");
  if (options.files.empty()) return usageError("no request file given");
  if (json && raw) return usageError("--json and --raw exclude each other");
  if (raw && options.files.size() != 1) return usageError("--raw opens exactly one file");
  options.view = raw ? View::kRaw : json ? View::kJson : View::kText;
  return -1;
}

// Reports one opened file in the chosen view; the raw view's fault goes to standard error.
void report(View view, const std::string& path, const Opening& opening) {
  // In the raw view standard output carries nothing but document bytes, so an unverified file
  // leaves it empty and its fault goes to standard error.
  if (view == View::kRaw) {
    if (opening.verified()) {
      std::fwrite(opening.document.data(), 1, opening.document.size(), stdout);
    } else {
      std::fprintf(stderr, "%s: %s (%s)\n", kProgram, opening.sentence.c_str(),
                   faultCode(opening.fault));
    }
    return;
  }
  const std::string text =
      view == View::kJson ? jsonReport(path, opening) : textReport(path, opening);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushing after every report lets each file's result appear before the next file is opened.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // This runs before any key or passphrase is read, so that material is never in a process that
  // could dump core.
  if (!makeNotDumpable()) {
    return keyError(std::string("cannot keep the key out of core dumps: ") + std::strerror(errno));
  }
  Options options;
  const int status = parseOptions(argc, argv, options);
  // A negative status means parsing succeeded and the run goes on.
  if (status >= 0) return status;

  std::string error, warning;
  std::optional<std::string> passphrase;
  if (options.passphraseFile) {
    passphrase = readPassphraseFile(*options.passphraseFile, error);
    if (!passphrase) return keyError(error);
  }
  const std::unique_ptr<OpeningKey> key = OpeningKey::load(options.key, passphrase, error, warning);
  // The warning is printed before the key is checked, so it shows even when loading then fails.
  if (!warning.empty()) std::fprintf(stderr, "%s: warning: %s\n", kProgram, warning.c_str());
  if (!key) return keyError(error);

  bool allVerified = true;
  // Every file is opened even after one fails; one failure keeps allVerified false for the rest of
  // the run.
  for (const char* path : options.files) {
    const Opening opening = openRequestFile(*key, path);
    allVerified = allVerified && opening.verified();
    report(options.view, path, opening);
  }
  // report does not check its writes, so a write error is caught here; it ends with 1, the same
  // status as a file that did not verify.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::perror("activation-open: standard output");
    return 1;
  }
  return allVerified ? 0 : 1;
}
