// SPDX-License-Identifier: Apache-2.0
// activation-desk's commands: the options as parsed, what every command shares to check them and
// to write its result, and the class that runs a command. main.cpp parses the command line and
// picks the command; each group of commands is in a file of its own: entitlements.cpp, grants.cpp,
// records.cpp, users.cpp, serve.cpp and csv.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desk/desk.h"
#include "ledger/clock.h"
#include "ledger/ledger.h"

namespace deskcli {

inline constexpr char kProgram[] = "activation-desk";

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
  kExpect,
  kTrustProxy,
  kCustomerPage,
  kMoves,
  kGrace,
  kBeyondAllowance,
  kDryRun,
  kNotes,
  kContact,
  kOrder,
  kOptionCount,
  kPasswordGiven = kOptionCount  // refused, never recorded
};

struct Options {
  std::string ledger, operatorName;
  int waitMs = kDefaultBusyMs;
  bool json = false;
  bool help = false;
  std::vector<bool> given = std::vector<bool>(kOptionCount, false);
  std::string moves, grace, notes, contact, order;
  std::string licensee, seats, bind, match, ends, lease, entitlement, requestKey, signingKey,
      replace, output, listen, tlsCert, tlsKey, threads, timeout, signInLimit, activationLimit, role, expect,
      trustProxy, customerPage;
  std::optional<std::string> passphraseFile, signingPassphraseFile, passwordFile;
  std::vector<std::string> features;
  std::vector<std::string> operands;
};

// What of an SQLite ledger's files `path` names, whether they exist now or not (grants.cpp): the
// ledger, its write-ahead log, shared memory or journal; null for none. Nothing is written there.
const char* ledgerFileNamed(const std::string& path, const std::string& ledgerAddress);

// What the desk writes (output.cpp). Sentences go to standard error after the program's name,
// with the characters a terminal would act on escaped; each returns `status` (2 for usageError,
// which adds where to find help).
int fail(int status, const std::string& message);
int usageError(const std::string& message);
// Results go to standard output; printed returns the exit status, 1 when it could not be written.
bool print(const std::string& text);
int printed(const std::string& text);
// Prints `lines`, a list's text for people or its JSON Lines; a list of no line says `none` (a
// sentence) on standard error instead, so that a person sees why nothing came, while standard
// output stays empty for scripts and JSON Lines stay as they are.
int printedList(const std::string& lines, bool json, const std::string& none);
// The command line that writes the recorded license `serial` to a file, naming the ledger as
// `options` gave it.
std::string fetchCommand(const Options& options, const std::string& serial);
std::string num(std::int64_t value);
// The bytes of the file `path`, or of standard input for "-"; false with `error` a sentence naming
// it otherwise, and when it holds more than `limit` bytes (nothing is read past them).
bool readInput(const std::string& path, std::string& text, std::string& error,
               std::size_t limit = static_cast<std::size_t>(-1));
// "  name        value", one line of a record shown for people.
std::string line(const std::string& name, const std::string& value);

// The checks of a command's options and operands (main.cpp). Each returns -1 when they are as
// the command takes them, else the exit status of the usage error it wrote.
//
// Refuses any option the command does not take (the global ones are taken by all).
int onlyOptions(const Options& options, const std::string& command,
                std::initializer_list<int> allowed);
// `count` operands from the `first` on: "COMMAND: no WHAT given" when there are fewer.
int operandCount(const Options& options, std::size_t first, std::size_t count,
                 const std::string& command, const std::string& what);
// An entitlement code as typed (false with `error`, a sentence, when it is none), and a whole
// number from `low` to `high` given as `option`.
bool readCode(const std::string& text, std::string& code, std::string& error);
bool parseCount(const std::string& text, const char* option, std::int64_t low, std::int64_t high,
                std::int64_t& value, std::string& error);

class Commands {
 public:
  Commands(Options options, std::int64_t now) : o_(std::move(options)), now_(now) {}

  int run();  // main.cpp

 private:
  // Opens the ledger for what the command does: only init creates or migrates, and the commands
  // that only read open it read-only.
  bool open(LedgerAccess access);
  int ledgerFault();

  int entitlement();  // entitlements.cpp

  int grant();  // grants.cpp
  int refused(const GrantOutcome& outcome);
  int seats();
  int release();
  int license();

  int init();  // records.cpp
  int log();
  int exportAll();
  int importAll();
  bool renderExport(std::string& out, std::string& error);
  int backup();

  int user();  // users.cpp
  int token();

  int serve();  // serve.cpp

  int csv();  // csv.cpp

  Options o_;
  std::int64_t now_;
  std::unique_ptr<Ledger> ledger_;
  Desk rules_{nullptr, deskClock};  // the changes of entitlements, seats and users; grants have a desk of their own, with the signing key
  std::string error_;
};

}  // namespace deskcli
