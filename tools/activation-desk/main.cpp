// SPDX-License-Identifier: Apache-2.0
// activation-desk [--ledger ADDRESS] [--operator NAME] [--wait SECONDS] [--json] COMMAND ...
//
// The vendor's desk: keeps the ledger of what was sold (entitlements), which machines hold its
// seats, every license granted and every change as an event in a hash chain, and grants licenses
// through it. It opens requests and signs licenses with the key holder's library, as
// activation-grant does. Exit status: 0 done, 1 refused or a fault, 2 for a usage error.
#include <getopt.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tools/activation-desk/commands.h"
#include "keyfile/not_dumpable.h"
#include "ledger/clock.h"
#include "ledger/code.h"
#include "license/license_payload.h"
#include "text/command_line.h"
#include "text/text_escape.h"

namespace deskcli {
namespace {

// The usage's first line. The full help follows it with a COMMAND [ARGUMENTS] line and every
// command's lines. A command's own help follows it with only that command's lines.
const char kUsageStart[] =
    "Usage: activation-desk [--ledger ADDRESS] [--operator NAME] [--wait SECONDS] [--json]\n";

// Each command's lines of the usage, and what `activation-desk COMMAND --help` says of it besides:
// what it does and its options. A command of two words is found by both; "a|b" names two that
// share their help.
struct CommandHelp {
  // One or two words. The first is matched against the first operand. A second word may hold
  // alternatives split by '|', each matched against the second operand by names().
  const char* name;
  // Lines for the usage, indented, each ending in a newline so they can be joined as they stand.
  const char* usage;
  // The text printed after the usage by COMMAND --help. It ends in a newline too.
  const char* text;
};

// The order here is the order of the full usage and of the sections a command's --help prints.
// Commands of two words that share a first word are kept together, so `entitlement --help` lists
// them as one group.
const CommandHelp kCommands[] = {
    {"init", "  init\n",
     "Creates the ledger (a new SQLite file only its owner may read, its folders made as\n"
     "needed, or an empty PostgreSQL database), or migrates an older one to this\n"
     "version's schema; on a ledger of this version it changes nothing.\n"},
    {"entitlement add",
     "  entitlement add --licensee TEXT --seats N [--feature NAME]... [--bind COMPONENTS]\n"
     "                  [--match K] [--ends TIME|never] [--lease DAYSd|none] [--moves N/DAYSd]\n"
     "                  [--grace DAYSd] [--notes TEXT] [--contact EMAIL] [--order REF]\n",
     "Records what was sold and prints its new code first, then its terms.\n"
     "  --licensee TEXT      whom its licenses name\n"
     "  --seats N            how many machines may hold its licenses at once\n"
     "  --feature NAME       a feature its licenses grant; again for more\n"
     "  --bind COMPONENTS    the machine's parts its licenses are bound to, among device,\n"
     "                       first and disk (device by default)\n"
     "  --match K            how many of them must match (all by default)\n"
     "  --ends TIME|never    the end of the term, YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ (never)\n"
     "  --lease DAYSd|none   each license expires that many days after its grant (none)\n"
     "  --moves N/DAYSd      moves of a seat to another machine allowed in DAYS days (3/365d)\n"
     "  --grace DAYSd        how long a seat whose licenses ended stays held (7d)\n"
     "  --notes TEXT         staff's notes on the sale (never in a license)\n"
     "  --contact EMAIL      the customer's contact address\n"
     "  --order REF          the order it was sold in\n"},
    {"entitlement list", "  entitlement list\n",
     "Lists the entitlements: code, seats held of those sold, state unless active,\n"
     "licensee.\n"},
    {"entitlement show", "  entitlement show CODE\n",
     "Shows an entitlement's terms, the seats held and the moves left.\n"},
    {"entitlement change",
     "  entitlement change CODE [--licensee TEXT] [--seats N] [--feature NAME]... [--no-features]\n"
     "                  [--bind COMPONENTS] [--match K] [--ends TIME|never] [--lease DAYSd|none]\n"
     "                  [--moves N/DAYSd] [--grace DAYSd] [--notes TEXT] [--contact EMAIL]\n"
     "                  [--order REF]\n",
     "Changes the terms given, as entitlement add takes them (--no-features takes every\n"
     "feature away): later grants get the new terms, licenses granted stay as they are.\n"
     "A new licensee is named by the licenses granted from then on. Notes, contact and\n"
     "order (an empty one clears it) change no terms and no license.\n"
     "Fewer seats than are held is refused, naming the seats to release first.\n"},
    {"entitlement suspend|resume", "  entitlement suspend|resume CODE\n",
     "A suspended entitlement grants nothing until it is resumed.\n"},
    {"grant",
     "  grant --entitlement CODE --request-key RSA-KEY [--passphrase-file FILE]\n"
     "        --signing-key ED25519-KEY [--signing-passphrase-file FILE] [--replace SEAT\n"
     "        [--beyond-allowance]] [--output LICENSE [--force]] REQUEST\n",
     "Grants the request file (- for standard input) a license under the entitlement,\n"
     "deciding in one transaction whether its machine may have a seat, and reports it.\n"
     "  --entitlement CODE          the entitlement sold\n"
     "  --request-key RSA-KEY       the key requests are sealed to; --passphrase-file FILE\n"
     "                              holds its passphrase when it is encrypted\n"
     "  --signing-key ED25519-KEY   the key licenses are signed with;\n"
     "                              --signing-passphrase-file FILE its passphrase\n"
     "  --replace SEAT              moves the entitlement's seat SEAT (its number within it)\n"
     "                              to this machine, within the allowance of\n"
     "                              moves; --beyond-allowance past it\n"
     "  --output LICENSE            writes the license there (--force: over another file);\n"
     "                              without it the license stays in the ledger, and\n"
     "                              activation-desk license SERIAL --output LICENSE writes it\n"},
    {"seats", "  seats CODE [--all]\n",
     "Lists the entitlement's seats that count (held, lapsed, releasing), each with its\n"
     "machine and licenses; --all lists those that ended too.\n"},
    {"release", "  release CODE SEAT\n",
     "Releases seat SEAT of the entitlement CODE, SEAT its number within it as seats CODE\n"
     "lists it: it counts until its last license ends, and is free from then.\n"},
    {"license", "  license SERIAL [--output LICENSE [--force]]\n",
     "Prints a recorded license, or writes it to LICENSE as grant does (--force: over\n"
     "another file).\n"},
    {"log", "  log [--verify [--expect HASH]]\n",
     "Lists the events, oldest first. --verify walks their hash chain and replays them\n"
     "against the tables, and prints the chain's head; --expect HASH also needs the chain\n"
     "to hold the event of that hash, a head kept where the ledger's writers cannot reach.\n"},
    {"export", "  export\n", "Prints everything in the ledger as JSON Lines.\n"},
    {"import", "  import EXPORT\n",
     "Builds the ledger an export (- for standard input) was made of, in a new SQLite\n"
     "file or an empty PostgreSQL database; it refuses, writing nothing, an export that\n"
     "does not verify.\n"},
    {"backup", "  backup FILE\n",
     "Writes a consistent copy of an SQLite ledger as the new FILE while other desks\n"
     "grant.\n"},
    {"serve",
     "  serve --request-key RSA-KEY [--passphrase-file FILE] --signing-key ED25519-KEY\n"
     "        [--signing-passphrase-file FILE] [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]\n"
     "        [--insecure-http] [--threads N] [--timeout SECONDS] [--sign-in-limit N]\n"
     "        [--activation-limit N] [--trust-proxy ADDRESS] [--customer-page FILE]\n",
     "Serves the desk on the web until SIGTERM: pages for staff, a page where customers\n"
     "activate, and a JSON API, granting as grant does with the keys given.\n"
     "  --listen HOST:PORT       where to listen (127.0.0.1:8380); an address that is not\n"
     "                           loopback needs TLS or --insecure-http\n"
     "  --tls-cert FILE, --tls-key FILE   serve HTTPS with this certificate and key\n"
     "  --insecure-http          plain HTTP behind a TLS proxy that is the only way in\n"
     "  --threads N              threads serving requests (1 to 64; 8)\n"
     "  --timeout SECONDS        an idle or slow connection is closed after (1 to 3600; 30)\n"
     "  --sign-in-limit N        failed sign-ins a minute from one address or for one name\n"
     "                           (10; 0 for no limit)\n"
     "  --activation-limit N     activations a minute from one address or for one code (60;\n"
     "                           0 for no limit)\n"
     "  --trust-proxy ADDRESS    the proxy whose X-Forwarded-For names the client\n"
     "  --customer-page FILE     the vendor's name, logo, support address and steps on the\n"
     "                           customers' page (key = value lines; see the manual)\n"},
    {"user add", "  user add NAME --role admin|staff|viewer [--password-file FILE]\n",
     "Adds someone who signs in to the web desk: an admin does everything and manages\n"
     "users, staff change entitlements and grant, a viewer sees and changes nothing. The\n"
     "password is the first line of FILE (- for standard input), or typed twice on the\n"
     "terminal; never an argument.\n"},
    {"user passwd", "  user passwd NAME [--password-file FILE]\n",
     "Gives the user a new password, read as user add reads it.\n"},
    {"user role", "  user role NAME --role admin|staff|viewer\n",
     "Gives the user another role; signed in, they are signed out. The last admin who can\n"
     "sign in keeps the role.\n"},
    {"user disable", "  user disable NAME\n",
     "The user cannot sign in any more; the name stays taken. Never the last admin who can\n"
     "sign in.\n"},
    {"user enable", "  user enable NAME\n", "A disabled user can sign in again, with the same password.\n"},
    {"user list", "  user list\n", "Lists the users, their roles, and which are disabled.\n"},
    {"token add", "  token add NAME --role admin|staff|viewer\n",
     "Makes a token for scripts that use the web desk's API and prints its secret once: the\n"
     "ledger keeps only its SHA-256. A viewer's token reads, a staff token changes entitlements\n"
     "and activates too, and an admin's token manages users and tokens as well.\n"},
    {"token list", "  token list\n", "Lists the tokens, their roles, and which are revoked.\n"},
    {"token revoke", "  token revoke ID\n", "A revoked token is refused from then on.\n"},
    {"csv import", "  csv import [--dry-run] FILE\n",
     "Adds the entitlements of a CSV file (- for standard input): a header naming the\n"
     "columns, among licensee, seats, features, bind, match, ends, lease, moves, grace,\n"
     "contact, order and notes (licensee and seats needed), then a row for each, its cells\n"
     "written as entitlement add takes them (features separated by spaces). Every row is\n"
     "checked first: any refused, each is named by its line and nothing is added. --dry-run\n"
     "checks and adds nothing.\n"},
    {"csv entitlements|seats|licenses", "  csv entitlements|seats|licenses\n",
     "Prints the ledger's entitlements (with the columns csv import reads), seats or\n"
     "licenses as CSV, for a spreadsheet.\n"},
};

// Printed after the full usage when --help is given with no operands. It documents the options
// taken before any command, which run() and parseOptions() handle themselves.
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
    "  --help, --version  COMMAND --help tells what the command does and its options\n"
    "\n"
    "Exit status: 0 done, 1 refused or a fault, 2 for a usage error.\n"
    "See activation-desk(1).\n";

// The command's first or second word `word` names: "entitlement suspend|resume" is named by
// "suspend" and by "resume".
bool names(const std::string& words, const std::string& word) {
  // Walks the alternatives split by '|'. For "suspend|resume" and "resume", the first pass
  // compares [0,7) "suspend", and the second compares [8,14) "resume" and returns true. Start then
  // passes the size and the loop ends.
  std::size_t start = 0;
  for (std::size_t end; start <= words.size(); start = end + 1) {
    // A last alternative has no '|' after it, so find gives npos and the size stands in as its
    // end.
    end = std::min(words.find('|', start), words.size());
    // compare of a piece against the whole word is 0 only when the piece is exactly that word,
    // never a prefix of it.
    if (words.compare(start, end - start, word) == 0) return true;
  }
  return false;
}

// The help that `--help` asks for, given the operands: the whole usage without any; else the
// commands the first one or two name, with what they do. A word that names no command is a usage
// error, as it would be without --help.
int printedHelp(const std::vector<std::string>& operands) {
  // Gathers the usage lines of the commands shown. With operands it is reused for just the ones
  // asked for.
  std::string usage;
  if (operands.empty()) {
    for (const CommandHelp& command : kCommands) usage += command.usage;
    return printed(std::string(kUsageStart) + "         COMMAND [ARGUMENTS]\n" + usage + kHelp);
  }
  // For ["entitlement", "suspend"] this ends holding only "entitlement suspend|resume". For
  // ["entitlement"] alone it holds all six entitlement entries.
  std::vector<const CommandHelp*> asked;
  // Set when any entry's first word is the first operand. An unknown first word can then be told
  // apart from an unknown second word.
  bool known = false;
  for (const CommandHelp& command : kCommands) {
    const std::string name = command.name;
    const std::size_t space = name.find(' ');
    // With no space, substr(0, npos) is the whole name, so "grant" compares whole.
    if (name.substr(0, space) != operands[0]) continue;
    known = true;
    // A one-word command is asked for whatever the second operand is, so `grant x --help` still
    // shows grant. A two-word one is asked when no second operand was given or when the second
    // operand names it.
    if (space == std::string::npos || operands.size() == 1 || names(name.substr(space + 1), operands[1])) {
      asked.push_back(&command);
    }
  }
  if (!known) return usageError("unknown command " + shownString(operands[0]));
  // The first word was known, but no entry of it is named by the second operand. For example,
  // `entitlement bogus --help`.
  if (asked.empty()) return usageError("unknown " + operands[0] + " command " + shownString(operands[1]));
  std::string text;
  for (const CommandHelp* command : asked) {
    usage += command->usage;
    // Headings with the entry's name appear only when several entries are shown. A single
    // command's text follows its usage with no heading.
    text += "\n" + (asked.size() > 1 ? std::string(command->name) + ":\n" : "") + command->text;
  }
  return printed(kUsageStart + usage + text +
                 "\nThe options before the command are those of activation-desk --help.\n"
                 "See activation-desk(1).\n");
}

// Indexed by the option constants, so its order must follow theirs. The empty string at index 0
// fills a slot no option uses. onlyOptions() and the "given twice" message read names from here.
const char* const kOptionNames[kOptionCount] = {
    "",           "ledger",     "operator", "wait",     "json",        "help",
    "version",    "licensee",   "seats",    "feature",  "no-features", "bind",
    "match",      "ends",       "lease",    "entitlement", "request-key", "passphrase-file",
    "signing-key", "signing-passphrase-file", "replace", "output", "force", "all", "verify",
    "listen",     "tls-cert",   "tls-key",  "insecure-http", "threads", "timeout", "sign-in-limit",
    "activation-limit", "role", "password-file", "expect", "trust-proxy", "customer-page", "moves", "grace",
    "beyond-allowance", "dry-run", "notes", "contact", "order"};

// Parses the whole command line: options anywhere, operands in order.
int parseOptions(int argc, char** argv, Options& options) {
  // getopt_long returns each entry's last field, the option constant. That constant indexes
  // options.given and kOptionNames.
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
      {"expect", required_argument, nullptr, kExpect},
      {"trust-proxy", required_argument, nullptr, kTrustProxy},
      {"customer-page", required_argument, nullptr, kCustomerPage},
      {"moves", required_argument, nullptr, kMoves},
      {"grace", required_argument, nullptr, kGrace},
      {"beyond-allowance", no_argument, nullptr, kBeyondAllowance},
      {"dry-run", no_argument, nullptr, kDryRun},
      {"notes", required_argument, nullptr, kNotes},
      {"contact", required_argument, nullptr, kContact},
      {"order", required_argument, nullptr, kOrder},
      {"password", optional_argument, nullptr, kPasswordGiven},
      {nullptr, 0, nullptr, 0}};
  // Keeps getopt from printing its own messages. Each fault goes through optionFault() and
  // usageError() instead.
  opterr = 0;
  // The optstring's leading ':' makes a missing argument come back as ':' rather than '?'. An
  // unknown option is '?'. GNU getopt_long permutes argv, so options may follow operands and the
  // operands still end up after optind.
  for (int option; (option = getopt_long(argc, argv, ":", kLongOptions, nullptr)) != -1;) {
    // After --help nothing else is read or checked, not even an unknown or repeated option. Only
    // the operands gathered after the loop matter to printedHelp().
    if (options.help && option != kHelpOption) continue;
    switch (option) {
      case ':':
      case '?':
        return usageError(optionFault(option, optopt, argv[optind - 1], kLongOptions));
      // Skips the given[] bookkeeping, so a second --help is not reported as given twice.
      case kHelpOption:
        // What is asked for is known once the operands are: the rest is only read for them.
        options.help = true;
        continue;
      case kVersion:
        // Returns 0 from printed() at once, so nothing after --version is parsed and no command
        // runs.
        return printed(std::string(kProgram) + " " + ACTIVATION_VERSION + "\n");
      // The optional_argument lets `--password=x` and a bare `--password` both land here. Without
      // this entry, getopt_long could take --password as an abbreviation of --password-file.
      case kPasswordGiven:
        // Not a shortened --password-file: a password typed as an argument is in the shell's
        // history and every process listing. It is not echoed either.
        return usageError("a password is never an argument: --password-file FILE (\"-\" for"
                          " standard input), or typed on the terminal");
      default:
        break;
    }
    // Each option may appear once. Only --feature repeats, each value appended to
    // options.features.
    if (options.given[option] && option != kFeature) {
      return usageError(std::string("option '--") + kOptionNames[option] + "' is given twice");
    }
    options.given[option] = true;
    // Flags come with a null optarg. Those cases never read value.
    const std::string value = optarg ? optarg : "";
    switch (option) {
      case kLedgerOption:
        // An empty --ledger (a script's unset variable) must not fall back to the default ledger.
        if (value.empty()) return usageError("--ledger is empty: it names no ledger");
        options.ledger = value;
        break;
      case kOperator:
        // An empty operator would otherwise be replaced by the default in run(), which tests for
        // an empty name.
        if (value.empty()) return usageError("--operator is empty: it names no one");
        options.operatorName = value;
        break;
      case kWait: {
        char* end = nullptr;
        errno = 0;
        // Base 10 only. An empty value, trailing text, overflow (errno ERANGE) or a value outside
        // 0 to 3600 is a usage error.
        const long seconds = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0 || seconds < 0 || seconds > 3600) {
          return usageError("--wait " + shownString(value) + " is not 0 to 3600 seconds");
        }
        // Seconds become milliseconds for Ledger::open(). For example, --wait 15 becomes 15000,
        // and the largest, 3600, becomes 3600000, well within an int.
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
      case kMoves: options.moves = value; break;
      case kGrace: options.grace = value; break;
      case kNotes: options.notes = value; break;
      case kContact: options.contact = value; break;
      case kOrder: options.order = value; break;
      case kExpect: options.expect = value; break;
      case kTrustProxy: options.trustProxy = value; break;
      case kCustomerPage: options.customerPage = value; break;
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
      default: break;  // flags: --no-features, --force, --all, --verify, --beyond-allowance
    }
  }
  // getopt_long has moved every operand after optind. Operand 0 is the command and the rest are
  // its arguments.
  for (int i = optind; i < argc; ++i) options.operands.push_back(argv[i]);
  // Help can be chosen only now, since it depends on the command words.
  if (options.help) return printedHelp(options.operands);
  // -1 means "go on and run the command". Any other value is an exit status already reached: help,
  // version or a usage error.
  return -1;
}

// A set, non-empty ACTIVATION_DESK_LEDGER wins as it stands, as a whole address.
std::string defaultLedger() {
  if (const char* env = std::getenv("ACTIVATION_DESK_LEDGER"); env && *env) return env;
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string folder;
  // XDG_DATA_HOME counts only when it is an absolute path. A relative or empty one falls through
  // to the home folder.
  if (data && *data == '/') {
    folder = std::string(data) + "/activation-desk";
  } else {
    const char* home = std::getenv("HOME");
    // With no usable HOME, the passwd entry of the effective user gives the home folder. If there
    // is none, "/" is used, which yields /.local/share/activation-desk.
    if (!home || !*home) {
      const passwd* user = getpwuid(geteuid());
      home = user ? user->pw_dir : "/";
    }
    folder = std::string(home) + "/.local/share/activation-desk";
  }
  // For example, HOME=/home/u with no XDG_DATA_HOME gives
  // sqlite:/home/u/.local/share/activation-desk/ledger.sqlite.
  return "sqlite:" + folder + "/ledger.sqlite";
}

std::string defaultOperator() {
  // The environment name is taken as it is. run() still checks it with isLicensee().
  if (const char* env = std::getenv("ACTIVATION_DESK_OPERATOR"); env && *env) return env;
  const passwd* user = getpwuid(geteuid());
  // A user with no passwd entry is named by number, for example "uid 1001".
  return user ? user->pw_name : "uid " + num(geteuid());
}

}  // namespace

// Returns -1 when every option given from kLicensee onward is in `allowed`. Otherwise it returns
// the usage error's status, naming the first one found in constant order. The options before
// kLicensee apply to every command and are never refused here.
int onlyOptions(const Options& options, const std::string& command,
                std::initializer_list<int> allowed) {
  for (int option = kLicensee; option < kOptionCount; ++option) {
    if (!options.given[option]) continue;
    bool ok = false;
    // A linear scan, since each allowed list is a handful of constants.
    for (int a : allowed) ok = ok || a == option;
    if (!ok) {
      return usageError(command + " takes no option '--" + kOptionNames[option] + "'");
    }
  }
  return -1;
}

// `first` is the index where the counted operands start. Index 0 is the command word, so
// single-word commands pass 1. For `release CODE SEAT`, operands has 3 entries, have is 2, and
// count 2 passes.
int operandCount(const Options& options, std::size_t first, std::size_t count,
                 const std::string& command, const std::string& what) {
  const std::size_t have = options.operands.size() - first;
  // Too few operands names what is missing. Too many names the first surplus one, at index first +
  // count.
  if (have < count) return usageError(command + ": no " + what + " given");
  if (have > count) {
    return usageError(command + ": unexpected operand " + shownString(options.operands[first + count]));
  }
  return -1;
}

// Wraps parseEntitlementCode(), prefixing its problem with the text as shownString() escapes it.
// Callers can then pass `error` straight to fail() or usageError().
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
  // strtoll alone would accept leading spaces and a sign. The first-character test below keeps
  // only text starting with a digit.
  const long long number = std::strtoll(text.c_str(), &end, 10);
  // Rejected are: empty text, a first character that is no digit (so "-1", "+1" and " 1"),
  // trailing text, overflow past long long (ERANGE), and any value outside [low, high]. For
  // example, "0" with low 1 fails as "is not a whole number from 1 to …".
  if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 ||
      number < low || number > high) {
    error = std::string(option) + " " + shownString(text) + " is not a whole number from " +
            num(low) + " to " + num(high);
    return false;
  }
  // `value` is written only on success. On failure the caller's variable keeps what it had.
  value = number;
  return true;
}

int Commands::run() {
  // Reached with no operands only when no --help or --version ended parsing first.
  if (o_.operands.empty()) return usageError("no command given");
  const std::string& command = o_.operands[0];
  // Defaults are filled before dispatch, so every command sees a ledger address and an operator
  // name. Either one given on the command line was already checked to be non-empty.
  if (o_.ledger.empty()) o_.ledger = defaultLedger();
  if (o_.operatorName.empty()) o_.operatorName = defaultOperator();
  // The operator is held to the same rule as a licensee. A default login name or uid text must
  // pass it too.
  if (!isLicensee(o_.operatorName)) {
    return usageError("the operator name must be 1 to 200 bytes of UTF-8 without control characters");
  }
  // Each command checks its own options and operands. An unknown second word is the command's own
  // usage error.
  if (command == "init") return init();
  if (command == "entitlement") return entitlement();
  if (command == "grant") return grant();
  if (command == "seats") return seats();
  if (command == "release") return release();
  if (command == "license") return license();
  if (command == "log") return log();
  if (command == "export") return exportAll();
  if (command == "import") return importAll();
  if (command == "backup") return backup();
  if (command == "serve") return serve();
  if (command == "user") return user();
  if (command == "token") return token();
  if (command == "csv") return csv();
  // Reached only when the first word matches none of the commands above. It is exit status 2, as
  // for every usage error.
  return usageError("unknown command " + shownString(command));
}

// Opens the ledger at o_.ledger, waiting up to o_.waitMs for another desk's lock. A command calls
// it only once its options and operands have been checked.
bool Commands::open(LedgerAccess access) {
  std::string error;
  ledger_ = Ledger::open(o_.ledger, access, o_.waitMs, error);
  // The message is kept in error_ because callers return ledgerFault() right after a false result.
  if (!ledger_) error_ = error;
  return ledger_ != nullptr;
}

// Exit status 1, with the message from the last failed open().
int Commands::ledgerFault() { return fail(1, error_); }

}  // namespace deskcli

int main(int argc, char** argv) {
  // Done before any option is parsed or any key file read, so the process is marked before key
  // material could be in its memory. Failure is status 2 with errno's text.
  if (!makeNotDumpable()) {
    return deskcli::fail(2, std::string("cannot keep the keys out of core dumps: ") +
                                std::strerror(errno));
  }
  deskcli::Options options;
  const int status = deskcli::parseOptions(argc, argv, options);
  // Help, version and usage errors end here with their status. Only -1 goes on to build the
  // commands.
  if (status >= 0) return status;
  // Options are moved into Commands, which owns them from here. run() may still fill in the
  // defaulted ledger and operator.
  deskcli::Commands desk(std::move(options), deskClock());
  return desk.run();
}
