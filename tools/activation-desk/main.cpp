// SPDX-License-Identifier: Apache-2.0
// activation-desk [--ledger ADDRESS] [--operator NAME] [--wait SECONDS] [--json] COMMAND ...
//
// The vendor's desk: keeps the ledger of what was sold (entitlements), which machines hold its
// seats, every license granted and every change as an event in a hash chain, and grants licenses
// through it. It opens requests and signs licenses with the key holder's library, as
// activation-grant does. Exit status: 0 done, 1 refused or a fault, 2 for a usage error.
#include <fcntl.h>
#include <getopt.h>
#include <openssl/crypto.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "signing/grant_report.h"
#include "signing/grant_terms.h"
#include "signing/license_issue.h"
#include "keyfile/not_dumpable.h"
#include "opening/opener.h"
#include "signing/signing_key.h"
#include "ledger/code.h"
#include "desk/desk.h"
#include "tools/activation-desk/desk_keys.h"
#include "tools/activation-desk/serve.h"
#include "ledger/ledger.h"
#include "license/license_body.h"
#include "license/utc_time.h"
#include "text/command_line.h"
#include "text/text_escape.h"

namespace {

const char kProgram[] = "activation-desk";

const char kUsage[] =
    "Usage: activation-desk [--ledger ADDRESS] [--operator NAME] [--wait SECONDS] [--json]\n"
    "         COMMAND [ARGUMENTS]\n"
    "  init\n"
    "  entitlement add --licensee TEXT --seats N [--feature NAME]... [--bind COMPONENTS]\n"
    "                  [--match K] [--ends TIME|never] [--lease DAYSd|none]\n"
    "  entitlement list\n"
    "  entitlement show CODE\n"
    "  entitlement change CODE [--licensee TEXT] [--seats N] [--feature NAME]... [--no-features]\n"
    "                  [--bind COMPONENTS] [--match K] [--ends TIME|never] [--lease DAYSd|none]\n"
    "  entitlement suspend|resume CODE\n"
    "  grant --entitlement CODE --request-key RSA-KEY [--passphrase-file FILE]\n"
    "        --signing-key ED25519-KEY [--signing-passphrase-file FILE] [--replace SEAT]\n"
    "        [--output LICENSE [--force]] REQUEST\n"
    "  seats CODE [--all]\n"
    "  release SEAT\n"
    "  license SERIAL [--output LICENSE [--force]]\n"
    "  log [--verify]\n"
    "  export\n"
    "  backup FILE\n"
    "  serve --request-key RSA-KEY [--passphrase-file FILE] --signing-key ED25519-KEY\n"
    "        [--signing-passphrase-file FILE] [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]\n"
    "        [--insecure-http] [--threads N] [--timeout SECONDS] [--sign-in-limit N]\n"
    "        [--activation-limit N]\n"
    "  user add NAME --role admin|staff|viewer [--password-file FILE]\n"
    "  user passwd NAME [--password-file FILE]\n"
    "  user disable NAME\n"
    "  user list\n"
    "  token add NAME --role staff|viewer\n"
    "  token list\n"
    "  token revoke ID\n";

const char kHelp[] =
    "\n"
    "Keep the vendor's ledger of entitlements, seats, licenses and events, and grant licenses\n"
    "through it.\n"
    "\n"
    "  --ledger ADDRESS   sqlite:PATH, a path, or postgresql://...; ACTIVATION_DESK_LEDGER by\n"
    "                     default, else sqlite:$XDG_DATA_HOME/activation-desk/ledger.sqlite\n"
    "                     (~/.local/share/activation-desk/ledger.sqlite)\n"
    "  --operator NAME    who acts, as events record it; ACTIVATION_DESK_OPERATOR by default,\n"
    "                     else the login name\n"
    "  --wait SECONDS     how long to wait for another desk's lock (10 by default)\n"
    "  --json             one JSON object for a result, JSON Lines for lists\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 done, 1 refused or a fault, 2 for a usage error.\n"
    "See activation-desk(1).\n";

enum {
  kLedgerOption = 1,
  kOperator,
  kWait,
  kJson,
  kHelpOption,
  kVersion,
  kLicensee,
  kSeats,
  kFeature,
  kNoFeatures,
  kBind,
  kMatch,
  kEnds,
  kLease,
  kEntitlement,
  kRequestKey,
  kPassphrase,
  kSigningKey,
  kSigningPassphrase,
  kReplace,
  kOutput,
  kForce,
  kAll,
  kVerify,
  kListen,
  kTlsCert,
  kTlsKey,
  kInsecureHttp,
  kThreads,
  kTimeout,
  kSignInLimit,
  kActivationLimit,
  kRole,
  kPasswordFile,
  kOptionCount,
  kPasswordGiven = kOptionCount  // refused, never recorded
};

const char* const kOptionNames[kOptionCount] = {
    "",           "ledger",     "operator", "wait",     "json",        "help",
    "version",    "licensee",   "seats",    "feature",  "no-features", "bind",
    "match",      "ends",       "lease",    "entitlement", "request-key", "passphrase-file",
    "signing-key", "signing-passphrase-file", "replace", "output", "force", "all", "verify",
    "listen",     "tls-cert",   "tls-key",  "insecure-http", "threads", "timeout", "sign-in-limit",
    "activation-limit", "role", "password-file"};

struct Options {
  std::string ledger, operatorName;
  int waitMs = kDefaultBusyMs;
  bool json = false;
  std::vector<bool> given = std::vector<bool>(kOptionCount, false);
  std::string licensee, seats, bind, match, ends, lease, entitlement, requestKey, signingKey,
      replace, output, listen, tlsCert, tlsKey, threads, timeout, signInLimit, activationLimit, role;
  std::optional<std::string> passphraseFile, signingPassphraseFile, passwordFile;
  std::vector<std::string> features;
  std::vector<std::string> operands;
};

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

std::string num(std::int64_t value) { return std::to_string(value); }

// Parses the whole command line: options anywhere, operands in order.
int parseOptions(int argc, char** argv, Options& options) {
  static const option kLongOptions[] = {
      {"ledger", required_argument, nullptr, kLedgerOption},
      {"operator", required_argument, nullptr, kOperator},
      {"wait", required_argument, nullptr, kWait},
      {"json", no_argument, nullptr, kJson},
      {"help", no_argument, nullptr, kHelpOption},
      {"version", no_argument, nullptr, kVersion},
      {"licensee", required_argument, nullptr, kLicensee},
      {"seats", required_argument, nullptr, kSeats},
      {"feature", required_argument, nullptr, kFeature},
      {"no-features", no_argument, nullptr, kNoFeatures},
      {"bind", required_argument, nullptr, kBind},
      {"match", required_argument, nullptr, kMatch},
      {"ends", required_argument, nullptr, kEnds},
      {"lease", required_argument, nullptr, kLease},
      {"entitlement", required_argument, nullptr, kEntitlement},
      {"request-key", required_argument, nullptr, kRequestKey},
      {"passphrase-file", required_argument, nullptr, kPassphrase},
      {"signing-key", required_argument, nullptr, kSigningKey},
      {"signing-passphrase-file", required_argument, nullptr, kSigningPassphrase},
      {"replace", required_argument, nullptr, kReplace},
      {"output", required_argument, nullptr, kOutput},
      {"force", no_argument, nullptr, kForce},
      {"all", no_argument, nullptr, kAll},
      {"verify", no_argument, nullptr, kVerify},
      {"listen", required_argument, nullptr, kListen},
      {"tls-cert", required_argument, nullptr, kTlsCert},
      {"tls-key", required_argument, nullptr, kTlsKey},
      {"insecure-http", no_argument, nullptr, kInsecureHttp},
      {"threads", required_argument, nullptr, kThreads},
      {"timeout", required_argument, nullptr, kTimeout},
      {"sign-in-limit", required_argument, nullptr, kSignInLimit},
      {"activation-limit", required_argument, nullptr, kActivationLimit},
      {"role", required_argument, nullptr, kRole},
      {"password-file", required_argument, nullptr, kPasswordFile},
      {"password", optional_argument, nullptr, kPasswordGiven},
      {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (int option; (option = getopt_long(argc, argv, ":", kLongOptions, nullptr)) != -1;) {
    switch (option) {
      case ':':
      case '?':
        return usageError(optionFault(option, optopt, argv[optind - 1], kLongOptions));
      case kHelpOption:
        return printed(std::string(kUsage) + kHelp);
      case kVersion:
        return printed(std::string(kProgram) + " " + ACTIVATION_VERSION + "\n");
      case kPasswordGiven:
        // Not a shortened --password-file: a password typed as an argument is in the shell's
        // history and every process listing. It is not echoed either.
        return usageError("a password is never an argument: --password-file FILE (\"-\" for"
                          " standard input), or typed on the terminal");
      default:
        break;
    }
    if (options.given[option] && option != kFeature) {
      return usageError(std::string("option '--") + kOptionNames[option] + "' is given twice");
    }
    options.given[option] = true;
    const std::string value = optarg ? optarg : "";
    switch (option) {
      case kLedgerOption:
        // An empty --ledger (a script's unset variable) must not fall back to the default ledger.
        if (value.empty()) return usageError("--ledger is empty: it names no ledger");
        options.ledger = value;
        break;
      case kOperator:
        if (value.empty()) return usageError("--operator is empty: it names no one");
        options.operatorName = value;
        break;
      case kWait: {
        char* end = nullptr;
        errno = 0;
        const long seconds = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0 || seconds < 0 || seconds > 3600) {
          return usageError("--wait " + shownString(value) + " is not 0 to 3600 seconds");
        }
        options.waitMs = static_cast<int>(seconds * 1000);
        break;
      }
      case kJson: options.json = true; break;
      case kLicensee: options.licensee = value; break;
      case kSeats: options.seats = value; break;
      case kFeature: options.features.push_back(value); break;
      case kBind: options.bind = value; break;
      case kMatch: options.match = value; break;
      case kEnds: options.ends = value; break;
      case kLease: options.lease = value; break;
      case kEntitlement: options.entitlement = value; break;
      case kRequestKey: options.requestKey = value; break;
      case kPassphrase: options.passphraseFile = value; break;
      case kSigningKey: options.signingKey = value; break;
      case kSigningPassphrase: options.signingPassphraseFile = value; break;
      case kReplace: options.replace = value; break;
      case kOutput: options.output = value; break;
      case kListen: options.listen = value; break;
      case kTlsCert: options.tlsCert = value; break;
      case kTlsKey: options.tlsKey = value; break;
      case kThreads: options.threads = value; break;
      case kTimeout: options.timeout = value; break;
      case kSignInLimit: options.signInLimit = value; break;
      case kActivationLimit: options.activationLimit = value; break;
      case kRole: options.role = value; break;
      case kPasswordFile: options.passwordFile = value; break;
      default: break;  // flags: --no-features, --force, --all, --verify
    }
  }
  for (int i = optind; i < argc; ++i) options.operands.push_back(argv[i]);
  return -1;
}

// Refuses any option the command does not take (the global ones are taken by all).
int onlyOptions(const Options& options, const std::string& command,
                std::initializer_list<int> allowed) {
  for (int option = kLicensee; option < kOptionCount; ++option) {
    if (!options.given[option]) continue;
    bool ok = false;
    for (int a : allowed) ok = ok || a == option;
    if (!ok) {
      return usageError(command + " takes no option '--" + kOptionNames[option] + "'");
    }
  }
  return -1;
}

int operandCount(const Options& options, std::size_t first, std::size_t count,
                 const std::string& command, const std::string& what) {
  const std::size_t have = options.operands.size() - first;
  if (have < count) return usageError(command + ": no " + what + " given");
  if (have > count) {
    return usageError(command + ": unexpected operand " + shownString(options.operands[first + count]));
  }
  return -1;
}

std::string defaultLedger() {
  if (const char* env = std::getenv("ACTIVATION_DESK_LEDGER"); env && *env) return env;
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string folder;
  if (data && *data == '/') {
    folder = std::string(data) + "/activation-desk";
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      const passwd* user = getpwuid(geteuid());
      home = user ? user->pw_dir : "/";
    }
    folder = std::string(home) + "/.local/share/activation-desk";
  }
  return "sqlite:" + folder + "/ledger.sqlite";
}

std::string defaultOperator() {
  if (const char* env = std::getenv("ACTIVATION_DESK_OPERATOR"); env && *env) return env;
  const passwd* user = getpwuid(geteuid());
  return user ? user->pw_name : "uid " + num(geteuid());
}

// Makes the folders above a new SQLite ledger (only the owner may enter the last one).
bool makeFolders(const std::string& address, std::string& error) {
  if (address.rfind("postgres", 0) == 0) return true;
  std::string path = address.rfind("sqlite:", 0) == 0 ? address.substr(7) : address;
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      error = shownName(folder) + ": cannot be made: " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

bool readCode(const std::string& text, std::string& code, std::string& error) {
  std::string problem;
  if (parseEntitlementCode(text, code, problem)) return true;
  error = shownString(text) + ": " + problem;
  return false;
}

bool parseCount(const std::string& text, const char* option, std::int64_t low, std::int64_t high,
                std::int64_t& value, std::string& error) {
  char* end = nullptr;
  errno = 0;
  const long long number = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 ||
      number < low || number > high) {
    error = std::string(option) + " " + shownString(text) + " is not a whole number from " +
            num(low) + " to " + num(high);
    return false;
  }
  value = number;
  return true;
}

// The terms of `base` with the options given applied, checked.
// The terms as the options change them; the desk's rules check the result.
bool termsFromOptions(const Options& options, EntitlementTerms& terms, std::string& error) {
  std::int64_t value = 0;
  if (options.given[kLicensee]) terms.licensee = options.licensee;
  if (options.given[kSeats]) {
    if (!parseCount(options.seats, "--seats", 1, 1000000, value, error)) return false;
    terms.seats = static_cast<int>(value);
  }
  if (options.given[kNoFeatures]) terms.features.clear();
  if (options.given[kFeature]) terms.features = options.features;
  if (options.given[kBind]) {
    if (!parseBind(options.bind, terms.bind, error)) return false;
    if (!options.given[kMatch]) terms.match = 0;
  }
  if (options.given[kMatch]) {
    int match = 0;
    if (!parseMatch(options.match, match, error)) return false;
    terms.match = match;
  }
  if (options.given[kEnds]) {
    std::optional<std::int64_t> ends;
    if (!parseExpires(options.ends, ends, error)) {
      if (error.rfind("--expires", 0) == 0) error.replace(0, 9, "--ends");
      return false;
    }
    terms.ends = ends;
  }
  return !options.given[kLease] || parseLease(options.lease, terms.lease, error);
}

std::string line(const std::string& name, const std::string& value) {
  std::string padded = "  " + name;
  padded.resize(14, ' ');
  return padded + value + "\n";
}

std::string joined(const std::vector<std::string>& words, const char* separator) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : separator) + word;
  return out;
}

// Words read back from the ledger, which anyone who can write its file may have changed: each as
// shownName writes it, so that no byte of them reaches the terminal unescaped.
std::vector<std::string> shownNames(const std::vector<std::string>& words) {
  std::vector<std::string> shown;
  for (const std::string& word : words) shown.push_back(shownName(word));
  return shown;
}

std::string entitlementText(const Entitlement& e) {
  const int match = e.terms.match > 0 ? e.terms.match : static_cast<int>(e.terms.bind.size());
  return shownName(e.code) + (e.suspended ? " (suspended)" : "") + "\n" +
         line("licensee", shownString(e.terms.licensee)) +
         line("seats", num(e.held) + " of " + num(e.terms.seats) + " held") +
         line("features", e.terms.features.empty() ? "none" : joined(shownNames(e.terms.features), ", ")) +
         line("bound", joined(shownNames(e.terms.bind), ", ") + " (" + num(match) + " of " +
                           num(static_cast<std::int64_t>(e.terms.bind.size())) + " must match)") +
         line("ends", e.terms.ends ? formatUtcTime(*e.terms.ends) : "never") +
         line("lease", e.terms.lease ? leaseText(e.terms.lease) + " from each grant" : "none") +
         line("terms", "version " + num(e.termsVersion)) +
         line("created", formatUtcTime(e.created)) + "\n";
}

std::string seatText(const Seat& seat) {
  std::string components;
  for (const auto& [name, value] : seat.components) {
    components += (components.empty() ? "" : ", ") + name + " " + shownName(value);
  }
  return "seat " + num(seat.id) + (seat.released ? " (released " + formatUtcTime(*seat.released) + ")" : "") +
         "\n" + line("machine", components) + line("taken", formatUtcTime(seat.taken)) +
         line("licenses", num(seat.licenses)) + "\n";
}

// `text` as it is when only its quotes and backslashes would be escaped for the terminal (JSON
// details), otherwise as shownString writes it.
std::string shownDetails(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  const std::string shown = shownString(text);
  return shown == quoted + "\"" ? text : shown;
}

std::string eventText(const LedgerEvent& e) {
  std::string text = num(e.seq) + "  " + formatUtcTime(e.at) + "  " + shownName(e.kind) + "  by " +
                     shownName(e.operatorName);
  if (e.entitlement) text += "  entitlement " + shownName(*e.entitlement);
  if (e.seat) text += "  seat " + num(*e.seat);
  if (e.serial) text += "  serial " + shownName(*e.serial);
  return text + "\n    " + shownDetails(e.details) + "\n";
}

template <typename Key>
std::unique_ptr<Key> loadKey(const std::string& path, const std::optional<std::string>& file,
                             std::string& error) {
  std::string warning;
  std::unique_ptr<Key> key = loadDeskKey<Key>(path, file, error, warning);
  if (!warning.empty()) std::fprintf(stderr, "%s: warning: %s\n", kProgram, warning.c_str());
  return key;
}

// The request file's bytes when it is small enough to be a request; none otherwise (the opener
// then reads it itself and names its fault).
std::optional<std::string> smallFile(const std::string& path) {
  if (path == "-") {
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
      text.append(buffer, got);
      if (text.size() > 65536) return std::nullopt;
    }
    if (std::ferror(stdin)) return std::nullopt;
    return text;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > 65536) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

// The files a command reads, which a license it writes never replaces: the keys, their
// passphrase files, the request and a SQLite ledger.
std::vector<InputFile> inputFiles(const Options& o) {
  std::vector<std::pair<std::string, const char*>> files = {
      {o.signingKey, "the signing key (--signing-key)"},
      {o.requestKey, "the request key (--request-key)"}};
  if (o.signingPassphraseFile) {
    files.emplace_back(*o.signingPassphraseFile,
                       "the signing key's passphrase file (--signing-passphrase-file)");
  }
  if (o.passphraseFile) {
    files.emplace_back(*o.passphraseFile, "the request key's passphrase file (--passphrase-file)");
  }
  if (o.operands.size() > 1 && o.operands[0] == "grant") files.emplace_back(o.operands[1], "the request");
  if (o.ledger.rfind("postgres", 0) != 0) {
    files.emplace_back(o.ledger.rfind("sqlite:", 0) == 0 ? o.ledger.substr(7) : o.ledger,
                       "the ledger (--ledger)");
  }
  std::vector<InputFile> inputs;
  for (const auto& [path, role] : files) {
    struct stat info {};
    if (path.empty() || path == "-") continue;
    if (stat(path.c_str(), &info) == 0) inputs.push_back({info.st_dev, info.st_ino, role});
  }
  return inputs;
}

// Writes the license text to `path`; an existing file with the very same bytes is no fault.
// A folder that could not be synced afterwards is warned of on standard error.
bool writeLicense(const std::string& path, const std::string& text, const LicenseOutput& output,
                  std::string& error) {
  WriteFault fault = WriteFault::kNone;
  std::string warning;
  if (writeLicenseFile(path, text, output, fault, error, warning)) {
    if (!warning.empty()) std::fprintf(stderr, "%s: warning: %s\n", kProgram, warning.c_str());
    return true;
  }
  if (fault == WriteFault::kExists) {
    // Only a regular file is compared, and no further than the license is long: a device or a
    // FIFO at `path` would never end or never answer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    struct stat info {};
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::size_t>(info.st_size) == text.size()) {
      std::string have(text.size(), '\0');
      std::size_t got = 0;
      while (got < have.size()) {
        const ssize_t n = read(fd, &have[got], have.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == have.size() && have == text) {
        close(fd);
        return true;
      }
    }
    if (fd >= 0) close(fd);
  }
  return false;
}

// A password read from a file or the terminal, wiped when it goes.
class Password {
 public:
  Password() = default;
  explicit Password(std::string text) : text_(std::move(text)) {}
  Password(Password&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  Password& operator=(Password&& other) noexcept {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
    return *this;
  }
  ~Password() { wipe(); }
  const std::string& text() const { return text_; }
  std::string& text() { return text_; }

 private:
  // Every byte the string holds, its spare capacity too: what a move left behind in it.
  void wipe() {
    text_.resize(text_.capacity());
    OPENSSL_cleanse(&text_[0], text_.size());
    text_.clear();
  }
  std::string text_;
};

// The terminal's settings while a password is typed without echo, put back by a signal that
// ends the program meanwhile.
int gTerminal = -1;
termios gTerminalSettings;

void restoreTerminalAndDie(int signal) {
  tcsetattr(gTerminal, TCSAFLUSH, &gTerminalSettings);
  ::signal(signal, SIG_DFL);
  raise(signal);
}

// One line typed on the terminal `fd` after `prompt`, not echoed.
// Echo is off before the prompt shows, so that nothing typed after it is echoed or thrown away.
bool askPassword(int fd, const std::string& prompt, Password& password, std::string& error) {
  if (tcgetattr(fd, &gTerminalSettings) != 0) {
    error = std::string("/dev/tty: cannot ask for the password: ") + std::strerror(errno);
    return false;
  }
  gTerminal = fd;
  termios quiet = gTerminalSettings;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
  struct sigaction restore {}, saved[5];
  restore.sa_handler = restoreTerminalAndDie;
  sigemptyset(&restore.sa_mask);
  for (int i = 0; i < 5; ++i) sigaction(signals[i], &restore, &saved[i]);
  bool ok = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  if (!ok) error = std::string("/dev/tty: cannot turn echo off: ") + std::strerror(errno);
  if (ok && write(fd, prompt.data(), prompt.size()) != static_cast<ssize_t>(prompt.size())) {
    error = std::string("/dev/tty: cannot ask for the password: ") + std::strerror(errno);
    ok = false;
  }
  std::string& text = password.text();
  text.clear();
  for (char c; ok;) {
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::string("/dev/tty: cannot be read: ") + std::strerror(errno);
      ok = false;
    }
    if (got <= 0 || c == '\n') break;
    // One byte past the longest password is enough to refuse it as too long.
    if (text.size() <= 1024) text += c;
  }
  tcsetattr(fd, TCSANOW, &gTerminalSettings);
  for (int i = 0; i < 5; ++i) sigaction(signals[i], &saved[i], nullptr);
  gTerminal = -1;
  if (write(fd, "\n", 1) != 1) {
    // The line break after the unechoed password is for looks only.
  }
  return ok;
}

// The new password of `user`: the first line of `file` ("-": standard input), or, when
// standard input is a terminal, typed twice on it. Usage error (status 2) when there is neither.
int readNewPassword(const std::optional<std::string>& file, const std::string& user,
                    Password& password) {
  std::string error;
  if (file && *file != "-") {
    std::optional<std::string> text = readPassphraseFile(*file, error);
    if (!text) return fail(1, error);
    password = Password(std::move(*text));
    return -1;
  }
  if (file) {
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
      if (text.size() <= 65536) text.append(buffer, got);
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    password = Password(std::move(text));
    if (std::ferror(stdin)) return fail(1, "standard input: cannot be read");
    std::string& line = password.text();
    line.resize(std::min(line.size(), line.find('\n')));
    return -1;
  }
  if (!isatty(STDIN_FILENO)) {
    return usageError("no password given: --password-file FILE (\"-\" for standard input), or"
                      " a terminal to type it on");
  }
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(1, std::string("/dev/tty: cannot be opened: ") + std::strerror(errno));
  Password again;
  const bool ok = askPassword(fd, "New password for " + user + ": ", password, error) &&
                  askPassword(fd, "The same again: ", again, error);
  close(fd);
  if (!ok) return fail(1, error);
  if (password.text() != again.text()) return fail(1, "the two passwords differ; nothing is changed");
  return -1;
}

std::string userText(const DeskUser& user) {
  return shownName(user.name) + "  " + shownName(user.role) + "  created " +
         formatUtcTime(user.created) + (user.disabled ? "  disabled" : "") + "\n";
}

std::string tokenText(const ApiToken& token) {
  return num(token.id) + "  " + shownName(token.name) + "  " + shownName(token.role) +
         "  created " + formatUtcTime(token.created) +
         (token.revoked ? "  revoked " + formatUtcTime(*token.revoked) : "") + "\n";
}

class Commands {
 public:
  Commands(Options options, std::int64_t now) : o_(std::move(options)), now_(now) {}

  int run() {
    if (o_.operands.empty()) return usageError("no command given");
    const std::string& command = o_.operands[0];
    if (o_.ledger.empty()) o_.ledger = defaultLedger();
    if (o_.operatorName.empty()) o_.operatorName = defaultOperator();
    if (!isLicensee(o_.operatorName)) {
      return usageError("the operator name must be 1 to 200 bytes of UTF-8 without control characters");
    }
    if (command == "init") return init();
    if (command == "entitlement") return entitlement();
    if (command == "grant") return grant();
    if (command == "seats") return seats();
    if (command == "release") return release();
    if (command == "license") return license();
    if (command == "log") return log();
    if (command == "export") return exportAll();
    if (command == "backup") return backup();
    if (command == "serve") return serve();
    if (command == "user") return user();
    if (command == "token") return token();
    return usageError("unknown command " + shownString(command));
  }

 private:
  bool open(bool creating = false) {
    std::string error;
    ledger_ = Ledger::open(o_.ledger, creating, o_.waitMs, error);
    if (!ledger_) error_ = error;
    return ledger_ != nullptr;
  }
  int ledgerFault() { return fail(1, error_); }

  int init() {
    if (int s = onlyOptions(o_, "init", {}); s >= 0) return s;
    if (int s = operandCount(o_, 1, 0, "init", ""); s >= 0) return s;
    std::string error;
    if (!makeFolders(o_.ledger, error)) return fail(1, error);
    if (!open(true)) return ledgerFault();
    int from = 0;
    if (!ledger_->init(o_.operatorName, now_, from, error)) return fail(1, error);
    if (o_.json) {
      return printed("{\"ledger\":" + jsonString(ledger_->name()) + ",\"from\":" + num(from) +
                     ",\"schemaVersion\":" + num(kLedgerSchemaVersion) + "}\n");
    }
    const std::string what =
        from == 0 ? "created, schema version " + num(kLedgerSchemaVersion)
        : from == kLedgerSchemaVersion ? "a ledger already, schema version " + num(from)
                                       : "migrated from schema version " + num(from) + " to " +
                                             num(kLedgerSchemaVersion);
    return printed(ledger_->name() + ": " + what + "\n");
  }

  int entitlement() {
    if (o_.operands.size() < 2) return usageError("entitlement: add, list, show, change, suspend or resume?");
    const std::string& action = o_.operands[1];
    const std::string command = "entitlement " + action;
    const std::initializer_list<int> terms = {kLicensee, kSeats, kFeature, kNoFeatures,
                                              kBind,     kMatch, kEnds,    kLease};
    std::string error, code;
    if (action == "add") {
      if (int s = onlyOptions(o_, command, terms); s >= 0) return s;
      if (int s = operandCount(o_, 2, 0, command, ""); s >= 0) return s;
      if (!o_.given[kLicensee]) return usageError("no licensee given (--licensee TEXT)");
      if (!o_.given[kSeats]) return usageError("no number of seats given (--seats N)");
      EntitlementTerms t;
      if (!termsFromOptions(o_, t, error)) return usageError(error);
      if (!open()) return ledgerFault();
      Entitlement added;
      switch (rules_.addEntitlement(*ledger_, t, o_.operatorName, now_, added, error)) {
        case DeskResult::kDone: break;
        case DeskResult::kBadTerms: return usageError(error);
        case DeskResult::kRefused:
        case DeskResult::kLedgerFault: return fail(1, error);
      }
      return printed(o_.json ? entitlementJson(added) + "\n" : entitlementText(added));
    }
    if (action == "list") {
      if (int s = onlyOptions(o_, command, {}); s >= 0) return s;
      if (int s = operandCount(o_, 2, 0, command, ""); s >= 0) return s;
      if (!open()) return ledgerFault();
      std::vector<Entitlement> all;
      if (!ledger_->entitlements(all, error)) return fail(1, error);
      std::string out;
      for (const Entitlement& e : all) {
        out += o_.json ? entitlementJson(e) + "\n"
                       : shownName(e.code) + "  " + num(e.held) + "/" + num(e.terms.seats) + " seats  " +
                             (e.suspended ? "suspended  " : "") + shownString(e.terms.licensee) + "\n";
      }
      return printed(out);
    }
    if (action != "show" && action != "change" && action != "suspend" && action != "resume") {
      return usageError("unknown entitlement command " + shownString(action));
    }
    if (int s = onlyOptions(o_, command, action == "change" ? terms : std::initializer_list<int>{});
        s >= 0) {
      return s;
    }
    if (int s = operandCount(o_, 2, 1, command, "entitlement code"); s >= 0) return s;
    if (!readCode(o_.operands[2], code, error)) return fail(1, error);
    if (!open()) return ledgerFault();
    Entitlement e;
    if (action == "show") {
      if (!ledger_->entitlement(code, e, error)) return fail(1, error);
    } else if (action == "change") {
      // The options apply to the terms as read under the writer lock: a change another desk
      // makes meanwhile is kept, not overwritten with what this desk read before.
      const Ledger::TermsEdit edit = [&](EntitlementTerms& t, std::string& why) {
        return termsFromOptions(o_, t, why);
      };
      const DeskResult r = rules_.changeEntitlement(*ledger_, code, edit, o_.operatorName, now_, e, error);
      if (r == DeskResult::kBadTerms) return usageError(error);
      if (r != DeskResult::kDone) return fail(1, error);
    } else if (rules_.setSuspended(*ledger_, code, action == "suspend", o_.operatorName, now_, e, error) !=
               DeskResult::kDone) {
      return fail(1, error);
    }
    return printed(o_.json ? entitlementJson(e) + "\n" : entitlementText(e));
  }

  int grant() {
    if (int s = onlyOptions(o_, "grant", {kEntitlement, kRequestKey, kPassphrase, kSigningKey,
                                          kSigningPassphrase, kReplace, kOutput, kForce});
        s >= 0) {
      return s;
    }
    if (!o_.given[kEntitlement]) return usageError("no entitlement given (--entitlement CODE)");
    if (!o_.given[kRequestKey]) return usageError("no request key given (--request-key RSA-KEY)");
    if (!o_.given[kSigningKey]) return usageError("no signing key given (--signing-key ED25519-KEY)");
    if (o_.given[kForce] && !o_.given[kOutput]) return usageError("--force needs --output LICENSE");
    if (int s = operandCount(o_, 1, 1, "grant", "request file"); s >= 0) return s;
    GrantAsk ask;
    std::string error;
    if (!readCode(o_.entitlement, ask.code, error)) return fail(1, error);
    if (o_.given[kReplace]) {
      std::int64_t seat = 0;
      if (!parseCount(o_.replace, "--replace", 1, INT64_MAX, seat, error)) return usageError(error);
      ask.replaceSeat = seat;
    }
    const auto requestKey = loadKey<OpeningKey>(o_.requestKey, o_.passphraseFile, error);
    if (!requestKey) return fail(2, error);
    const auto signingKey = loadKey<SigningKey>(o_.signingKey, o_.signingPassphraseFile, error);
    if (!signingKey) return fail(2, error);

    const std::string& path = o_.operands[1];
    const std::optional<std::string> bytes = smallFile(path);
    // Standard input read past a request's size cannot be read again from its start: what is left
    // of it is no request to judge.
    if (!bytes && path == "-" && !std::ferror(stdin)) {
      return fail(1, "standard input: larger than a request file; nothing is granted");
    }
    Opening opening = bytes ? openSealedText(*requestKey, displayName(path), *bytes)
                            : openRequestFile(*requestKey, path);
    if (!opening.verified()) {
      return fail(1, opening.sentence + " (" + faultCode(opening.fault) + "); nothing is granted");
    }
    if (!bytes) return fail(1, shownName(path) + ": larger than a request file; nothing is granted");
    ask.requestText = *bytes;
    ask.operatorName = o_.operatorName;
    if (!open()) return ledgerFault();
    Desk granting(signingKey.get());
    const GrantResult result = granting.grant(*ledger_, std::move(opening), ask, now_);
    if (result.ledgerFault) return fail(1, result.error);
    const GrantOutcome& outcome = result.outcome;
    if (outcome.kind == GrantOutcome::kRefused) return refused(outcome);

    // The grant is committed: only now is the file written.
    const LicenseRecord& license = outcome.license;
    if (o_.given[kOutput] && !writeLicense(o_.output, license.text, {o_.given[kForce], inputFiles(o_)}, error)) {
      return fail(1, error + "; the grant is recorded: activation-desk license " + license.serial +
                         " --output LICENSE writes it");
    }
    static const char* const kWhat[] = {"refused", "the same license again", "renewed",
                                        "a new seat", "replaced"};
    const std::string what =
        kWhat[outcome.kind] +
        (outcome.replacedSeat ? std::string(" seat ") + num(*outcome.replacedSeat) : std::string());
    if (o_.json) {
      static const char* const kOutcome[] = {"refused", "same", "renewed", "seated", "replaced"};
      std::string json = grantJsonReport(o_.given[kOutput] ? o_.output : "", path, outcome.payload,
                                         signingKey->keyId());
      json.pop_back();  // the newline
      json.pop_back();  // the closing brace
      json += ",\"outcome\":\"" + std::string(kOutcome[outcome.kind]) + "\",\"entitlement\":" +
              jsonString(ask.code) + ",\"seat\":" + num(license.seat) + ",\"replaced\":" +
              (outcome.replacedSeat ? num(*outcome.replacedSeat) : "null") + "}\n";
      return printed(json);
    }
    std::string report = grantTextReport(o_.given[kOutput] ? o_.output : "license " + license.serial,
                                         outcome.payload, signingKey->keyId());
    report.pop_back();  // the empty line
    report += line("seat", num(license.seat) + " of entitlement " + ask.code + ": " + what) + "\n";
    return printed(report);
  }

  int refused(const GrantOutcome& outcome) {
    std::string seated;
    for (const SeatMatch& m : outcome.seated) {
      seated += "  seat " + num(m.seat.id) + ": " + num(m.matching) + " of " + num(m.bound) +
                " match: " + m.likely + " (device " + shownName(m.seat.components.at("device")) +
                ", taken " + formatUtcTime(m.seat.taken) + ")\n";
    }
    if (!seated.empty()) seated += "  --replace SEAT moves a seat to this machine\n";
    std::fprintf(stderr, "%s: %s; nothing is granted\n%s", kProgram, outcome.refusal.c_str(),
                 seated.c_str());
    if (o_.json) {
      std::string list;
      for (const SeatMatch& m : outcome.seated) {
        list += std::string(list.empty() ? "" : ",") + "{\"seat\":" + num(m.seat.id) +
                ",\"matching\":" + num(m.matching) + ",\"bound\":" + num(m.bound) +
                ",\"likely\":" + jsonString(m.likely) + ",\"device\":" +
                jsonString(m.seat.components.at("device")) + "}";
      }
      print("{\"outcome\":\"refused\",\"refusal\":" + jsonString(outcome.refusal) +
            ",\"seated\":[" + list + "]}\n");
    }
    return 1;
  }

  int seats() {
    if (int s = onlyOptions(o_, "seats", {kAll}); s >= 0) return s;
    if (int s = operandCount(o_, 1, 1, "seats", "entitlement code"); s >= 0) return s;
    std::string code, error;
    if (!readCode(o_.operands[1], code, error)) return fail(1, error);
    if (!open()) return ledgerFault();
    std::vector<Seat> all;
    if (!ledger_->seats(code, o_.given[kAll], all, error)) return fail(1, error);
    std::string out;
    for (const Seat& seat : all) out += o_.json ? seatJson(seat) + "\n" : seatText(seat);
    return printed(out);
  }

  int release() {
    if (int s = onlyOptions(o_, "release", {}); s >= 0) return s;
    if (int s = operandCount(o_, 1, 1, "release", "seat"); s >= 0) return s;
    std::int64_t id = 0;
    std::string error;
    if (!parseCount(o_.operands[1], "seat", 1, INT64_MAX, id, error)) return usageError(error);
    if (!open()) return ledgerFault();
    Seat seat;
    if (rules_.releaseSeat(*ledger_, std::nullopt, id, o_.operatorName, now_, seat, error) != DeskResult::kDone) {
      return fail(1, error);
    }
    return printed(o_.json ? seatJson(seat) + "\n" : seatText(seat));
  }

  int license() {
    if (int s = onlyOptions(o_, "license", {kOutput, kForce}); s >= 0) return s;
    if (o_.given[kForce] && !o_.given[kOutput]) return usageError("--force needs --output LICENSE");
    if (int s = operandCount(o_, 1, 1, "license", "serial"); s >= 0) return s;
    const std::string& serial = o_.operands[1];
    if (!isHex32(serial)) {
      return fail(1, shownString(serial) + ": not a serial (32 lower-case hexadecimal digits)");
    }
    if (!open()) return ledgerFault();
    LicenseRecord record;
    std::string error;
    if (!ledger_->license(serial, record, error)) return fail(1, error);
    if (o_.given[kOutput]) {
      if (!writeLicense(o_.output, record.text, {o_.given[kForce], inputFiles(o_)}, error)) return fail(1, error);
      return printed(o_.json ? licenseJson(record, false) + "\n"
                             : shownName(o_.output) + ": license " + serial + " written\n");
    }
    return printed(o_.json ? licenseJson(record, true) + "\n" : record.text);
  }

  int log() {
    if (int s = onlyOptions(o_, "log", {kVerify}); s >= 0) return s;
    if (int s = operandCount(o_, 1, 0, "log", ""); s >= 0) return s;
    if (!open()) return ledgerFault();
    std::string error;
    if (o_.given[kVerify]) {
      ChainCheck check;
      if (!ledger_->verify(check, error)) return fail(1, error);
      if (o_.json) {
        printed("{\"intact\":" + std::string(check.intact ? "true" : "false") + ",\"events\":" +
                num(check.events) + ",\"firstBad\":" +
                (check.firstBad ? num(*check.firstBad) : "null") + ",\"problem\":" +
                (check.intact ? "null" : jsonString(check.problem)) + "}\n");
      } else if (check.intact) {
        printed(ledger_->name() + ": the chain of " + num(check.events) + " events verifies\n");
      }
      if (!check.intact) {
        return fail(1, ledger_->name() + ": the chain does not verify: " + check.problem);
      }
      return 0;
    }
    std::vector<LedgerEvent> all;
    if (!ledger_->events(all, error)) return fail(1, error);
    std::string out;
    for (const LedgerEvent& e : all) out += o_.json ? eventJson(e) + "\n" : eventText(e);
    return printed(out);
  }

  int exportAll() {
    if (int s = onlyOptions(o_, "export", {}); s >= 0) return s;
    if (int s = operandCount(o_, 1, 0, "export", ""); s >= 0) return s;
    if (!open()) return ledgerFault();
    std::string error;
    std::vector<Entitlement> entitlements;
    std::vector<LicenseRecord> licenses;
    std::vector<LedgerEvent> events;
    std::string out;
    // Every record from one snapshot: grants made meanwhile are in all of it or in none.
    const auto reads = [&](std::string& why) {
      if (!ledger_->entitlements(entitlements, why)) return false;
      for (const Entitlement& e : entitlements) {
        out += "{\"type\":\"entitlement\"," + entitlementJson(e).substr(1) + "\n";
        std::vector<Seat> seats;
        if (!ledger_->seats(e.code, true, seats, why)) return false;
        for (const Seat& seat : seats) out += "{\"type\":\"seat\"," + seatJson(seat).substr(1) + "\n";
      }
      return ledger_->licenses(licenses, why) && ledger_->events(events, why);
    };
    if (!ledger_->readConsistently(reads, error)) return fail(1, error);
    for (const LicenseRecord& l : licenses) out += "{\"type\":\"license\"," + licenseJson(l, true).substr(1) + "\n";
    for (const LedgerEvent& e : events) out += "{\"type\":\"event\"," + eventJson(e).substr(1) + "\n";
    return printed(out);
  }

  int serve() {
    if (int s = onlyOptions(o_, "serve", {kRequestKey, kPassphrase, kSigningKey, kSigningPassphrase,
                                          kListen, kTlsCert, kTlsKey, kInsecureHttp, kThreads,
                                          kTimeout, kSignInLimit, kActivationLimit});
        s >= 0) {
      return s;
    }
    if (int s = operandCount(o_, 1, 0, "serve", ""); s >= 0) return s;
    if (!o_.given[kRequestKey]) return usageError("no request key given (--request-key RSA-KEY)");
    if (!o_.given[kSigningKey]) return usageError("no signing key given (--signing-key ED25519-KEY)");
    ServeSettings settings;
    settings.ledger = o_.ledger;
    settings.busyMs = o_.waitMs;
    settings.requestKey = o_.requestKey;
    settings.passphraseFile = o_.passphraseFile;
    settings.signingKey = o_.signingKey;
    settings.signingPassphraseFile = o_.signingPassphraseFile;
    if (o_.given[kListen]) settings.listen = o_.listen;
    settings.tlsCertificate = o_.tlsCert;
    settings.tlsKey = o_.tlsKey;
    settings.insecureHttp = o_.given[kInsecureHttp];
    std::int64_t value = 0;
    std::string error;
    const auto count = [&](int option, const std::string& text, const char* name, std::int64_t low,
                           std::int64_t high, int& out) {
      if (!o_.given[option]) return true;
      if (!parseCount(text, name, low, high, value, error)) return false;
      out = static_cast<int>(value);
      return true;
    };
    if (!count(kThreads, o_.threads, "--threads", 1, 64, settings.threads) ||
        !count(kTimeout, o_.timeout, "--timeout", 1, 3600, settings.timeoutSeconds) ||
        !count(kSignInLimit, o_.signInLimit, "--sign-in-limit", 0, 1000000, settings.signInLimit) ||
        !count(kActivationLimit, o_.activationLimit, "--activation-limit", 0, 1000000,
               settings.activationLimit)) {
      return usageError(error);
    }
    return serveDesk(settings);
  }

  int backup() {
    if (int s = onlyOptions(o_, "backup", {}); s >= 0) return s;
    if (int s = operandCount(o_, 1, 1, "backup", "backup file"); s >= 0) return s;
    if (!open()) return ledgerFault();
    std::string error;
    const std::string& path = o_.operands[1];
    if (!ledger_->backupTo(path, error)) {
      return fail(1, error.rfind(path, 0) == 0 ? shownName(path) + error.substr(path.size()) : error);
    }
    return printed(o_.json ? "{\"backup\":" + jsonString(path) + "}\n"
                           : shownName(path) + ": a copy of " + ledger_->name() + "\n");
  }

  int user() {
    if (o_.operands.size() < 2) return usageError("user: add, passwd, disable or list?");
    const std::string& action = o_.operands[1];
    const std::string command = "user " + action;
    std::string error;
    if (action == "list") {
      if (int s = onlyOptions(o_, command, {}); s >= 0) return s;
      if (int s = operandCount(o_, 2, 0, command, ""); s >= 0) return s;
      if (!open()) return ledgerFault();
      std::vector<DeskUser> all;
      if (!ledger_->users(all, error)) return fail(1, error);
      std::string out;
      for (const DeskUser& u : all) out += o_.json ? userJson(u) + "\n" : userText(u);
      return printed(out);
    }
    if (action != "add" && action != "passwd" && action != "disable") {
      return usageError("unknown user command " + shownString(action));
    }
    const int refused = action == "add"      ? onlyOptions(o_, command, {kRole, kPasswordFile})
                        : action == "passwd" ? onlyOptions(o_, command, {kPasswordFile})
                                             : onlyOptions(o_, command, {});
    if (refused >= 0) return refused;
    if (int s = operandCount(o_, 2, 1, command, "user name"); s >= 0) return s;
    const std::string& name = o_.operands[2];
    if (!checkUserName(name, error)) return usageError(error);
    if (action == "add") {
      if (!o_.given[kRole]) return usageError("no role given (--role admin|staff|viewer)");
      if (!checkUserRole(o_.role, false, error)) return usageError(error);
    }
    if (!open()) return ledgerFault();
    std::optional<DeskUser> found;
    if (!ledger_->user(name, found, error)) return fail(1, error);
    // Refused before anyone types a password for nothing.
    if (action == "add" && found) {
      return fail(1, "a user " + name + " exists already in " + ledger_->name());
    }
    if (action != "add" && !found) return fail(1, "no user " + name + " in " + ledger_->name());
    if (action == "disable") {
      if (!rules_.disableUser(*ledger_, name, o_.operatorName, now_, error)) return fail(1, error);
      found->disabled = true;
      return printed(o_.json ? userJson(*found) + "\n" : "user " + name + " disabled\n");
    }
    Password password;
    if (int s = readNewPassword(o_.passwordFile, name, password); s >= 0) return s;
    if (!checkPassword(password.text(), error)) return fail(1, error + "; nothing is changed");
    if (action == "add") {
      DeskUser added;
      if (!rules_.addUser(*ledger_, name, o_.role, password.text(), o_.operatorName, now_, added, error)) {
        return fail(1, error);
      }
      return printed(o_.json ? userJson(added) + "\n"
                             : "user " + name + " added, role " + added.role + "\n");
    }
    if (!rules_.setPassword(*ledger_, name, password.text(), o_.operatorName, now_, error)) {
      return fail(1, error);
    }
    return printed(o_.json ? userJson(*found) + "\n" : "user " + name + ": password changed\n");
  }

  int token() {
    if (o_.operands.size() < 2) return usageError("token: add, list or revoke?");
    const std::string& action = o_.operands[1];
    const std::string command = "token " + action;
    std::string error;
    if (action == "add") {
      if (int s = onlyOptions(o_, command, {kRole}); s >= 0) return s;
      if (int s = operandCount(o_, 2, 1, command, "token name"); s >= 0) return s;
      const std::string& name = o_.operands[2];
      if (!checkUserName(name, error)) return usageError(error);
      if (!o_.given[kRole]) return usageError("no role given (--role staff|viewer)");
      if (!checkUserRole(o_.role, true, error)) return usageError(error);
      if (!open()) return ledgerFault();
      ApiToken added;
      Password secret;
      if (!ledger_->addToken(name, o_.role, o_.operatorName, now_, added, secret.text(), error)) {
        return fail(1, error);
      }
      if (o_.json) {
        std::string json = tokenJson(added);
        json.pop_back();
        return printed(json + ",\"secret\":" + jsonString(secret.text()) + "}\n");
      }
      return printed("token " + num(added.id) + " added: " + name + ", role " + added.role + "\n" +
                     line("secret", secret.text()) +
                     "  It is shown only now: the ledger keeps only its SHA-256.\n");
    }
    if (action == "list") {
      if (int s = onlyOptions(o_, command, {}); s >= 0) return s;
      if (int s = operandCount(o_, 2, 0, command, ""); s >= 0) return s;
      if (!open()) return ledgerFault();
      std::vector<ApiToken> all;
      if (!ledger_->tokens(all, error)) return fail(1, error);
      std::string out;
      for (const ApiToken& t : all) out += o_.json ? tokenJson(t) + "\n" : tokenText(t);
      return printed(out);
    }
    if (action != "revoke") return usageError("unknown token command " + shownString(action));
    if (int s = onlyOptions(o_, command, {}); s >= 0) return s;
    if (int s = operandCount(o_, 2, 1, command, "token id"); s >= 0) return s;
    std::int64_t id = 0;
    if (!parseCount(o_.operands[2], "token", 1, INT64_MAX, id, error)) return usageError(error);
    if (!open()) return ledgerFault();
    if (!ledger_->revokeToken(id, o_.operatorName, now_, error)) return fail(1, error);
    if (!o_.json) return printed("token " + num(id) + " revoked\n");
    std::vector<ApiToken> all;
    if (!ledger_->tokens(all, error)) return fail(1, error);
    for (const ApiToken& t : all) {
      if (t.id == id) return printed(tokenJson(t) + "\n");
    }
    return fail(1, "token " + num(id) + " is gone from " + ledger_->name());
  }

  Options o_;
  std::int64_t now_;
  std::unique_ptr<Ledger> ledger_;
  Desk rules_;  // the changes of entitlements, seats and users; grants have a desk of their own, with the signing key
  std::string error_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!makeNotDumpable()) {
    return fail(2, std::string("cannot keep the keys out of core dumps: ") + std::strerror(errno));
  }
  Options options;
  const int status = parseOptions(argc, argv, options);
  if (status >= 0) return status;
  Commands desk(std::move(options), static_cast<std::int64_t>(std::time(nullptr)));
  return desk.run();
}
