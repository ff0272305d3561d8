// SPDX-License-Identifier: Apache-2.0
// activation-desk init, log, export and backup: the ledger as a whole.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tools/activation-desk/commands.h"
#include "license/utc_time.h"
#include "text/text_escape.h"

namespace deskcli {
namespace {

// Makes the folders above a new SQLite ledger (only the owner may enter the last one).
bool makeFolders(const std::string& address, std::string& error) {
  if (!checkLedgerAddress(address, error)) return false;
  if (isPostgresAddress(address)) return true;
  std::string path = sqlitePath(address);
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

}  // namespace

int Commands::init() {
  if (int s = onlyOptions(o_, "init", {}); s >= 0) return s;
  if (int s = operandCount(o_, 1, 0, "init", ""); s >= 0) return s;
  std::string error;
  if (!makeFolders(o_.ledger, error)) return fail(1, error);
  if (!open(LedgerAccess::kCreate)) return ledgerFault();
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

int Commands::log() {
  if (int s = onlyOptions(o_, "log", {kVerify, kExpect}); s >= 0) return s;
  if (int s = operandCount(o_, 1, 0, "log", ""); s >= 0) return s;
  if (o_.given[kExpect] && !o_.given[kVerify]) return usageError("--expect goes with --verify");
  if (o_.given[kExpect] && (o_.expect.size() != 64 || o_.expect.find_first_not_of("0123456789abcdef") != std::string::npos)) {
    return usageError("--expect " + shownString(o_.expect) + " is not an event's hash (64 lower-case hexadecimal digits)");
  }
  if (!open(LedgerAccess::kRead)) return ledgerFault();
  std::string error;
  if (o_.given[kVerify]) {
    ChainCheck check;
    const std::optional<std::string> expect = o_.given[kExpect] ? std::optional<std::string>(o_.expect) : std::nullopt;
    if (!ledger_->verify(check, expect, error)) return fail(1, error);
    int written = 0;
    if (o_.json) {
      written = printed("{\"intact\":" + std::string(check.intact ? "true" : "false") + ",\"events\":" +
              num(check.events) + ",\"head\":" + (check.intact ? jsonString(check.head) : "null") +
              ",\"firstBad\":" + (check.firstBad ? num(*check.firstBad) : "null") + ",\"problem\":" +
              (check.intact ? "null" : jsonString(check.problem)) + "}\n");
    } else if (check.intact) {
      written = printed(ledger_->name() + ": the chain of " + num(check.events) + " events verifies; its head is " +
              check.head + "\n");
    }
    if (!check.intact) {
      // A row that does not fit is named as such; the chain itself held.
      return fail(1, ledger_->name() + (check.firstBad ? ": the chain does not verify: " : ": ") + check.problem);
    }
    return written;  // a head that could not be written out is no success
  }
  std::vector<LedgerEvent> all;
  if (!ledger_->events(all, error)) return fail(1, error);
  std::string out;
  for (const LedgerEvent& e : all) out += o_.json ? eventJson(e) + "\n" : eventText(e);
  return printed(out);
}

int Commands::exportAll() {
  if (int s = onlyOptions(o_, "export", {}); s >= 0) return s;
  if (int s = operandCount(o_, 1, 0, "export", ""); s >= 0) return s;
  if (!open(LedgerAccess::kRead)) return ledgerFault();
  std::string error;
  std::vector<Entitlement> entitlements;
  std::vector<LicenseRecord> licenses;
  std::vector<LedgerEvent> events;
  std::string out;
  // Every record from one snapshot: grants made meanwhile are in all of it or in none.
  const auto reads = [&](std::string& why) {
    if (!ledger_->entitlements(entitlements, why)) return false;
    for (const Entitlement& e : entitlements) {
      out += "{\"type\":\"entitlement\"," + entitlementJson(e, now_).substr(1) + "\n";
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

int Commands::backup() {
  if (int s = onlyOptions(o_, "backup", {}); s >= 0) return s;
  if (int s = operandCount(o_, 1, 1, "backup", "backup file"); s >= 0) return s;
  if (!open(LedgerAccess::kCopy)) return ledgerFault();
  std::string error;
  const std::string& path = o_.operands[1];
  if (const char* file = ledgerFileNamed(path, o_.ledger)) {
    return fail(1, shownName(path) + ": " + file + "; no copy is written there");
  }
  if (!ledger_->backupTo(path, error)) {
    return fail(1, error.rfind(path, 0) == 0 ? shownName(path) + error.substr(path.size()) : error);
  }
  return printed(o_.json ? "{\"backup\":" + jsonString(path) + "}\n"
                         : shownName(path) + ": a copy of " + ledger_->name() + "\n");
}

}  // namespace deskcli
