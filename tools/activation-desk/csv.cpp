// SPDX-License-Identifier: Apache-2.0
// csv import, and csv entitlements, seats and licenses: the ledger to and from spreadsheets.
#include <string>
#include <vector>

#include "desk/csv.h"
#include "tools/activation-desk/commands.h"
#include "text/text_escape.h"

namespace deskcli {
namespace {

// An import holds at most this much: a file of 100,000 entitlements is some 10 MB.
constexpr std::size_t kMaxImportBytes = 64 << 20;

// For example, count(1, "problem", "problems") gives "1 problem" and count(3, …) gives "3
// problems".
std::string count(std::size_t n, const char* one, const char* many) {
  return num(static_cast<std::int64_t>(n)) + " " + (n == 1 ? one : many);
}

}  // namespace

int Commands::csv() {
  // operands[1] is the csv subcommand; operands[2], where used, is its one argument.
  if (o_.operands.size() < 2) return usageError("csv: import, entitlements, seats or licenses?");
  const std::string& action = o_.operands[1];
  const std::string command = "csv " + action;
  if (action == "import") {
    if (int s = onlyOptions(o_, command, {kDryRun}); s >= 0) return s;
    if (int s = operandCount(o_, 2, 1, command, "CSV file"); s >= 0) return s;
    const std::string& path = o_.operands[2];
    const std::string shown = path == "-" ? "standard input" : shownName(path);
    std::string text, error;
    // The limit is 64 << 20 = 67,108,864 bytes. The "import it in parts" hint is added only when
    // the text read exceeds it, not for other read failures.
    if (!readInput(path, text, error, kMaxImportBytes)) {
      return fail(1, error + (text.size() > kMaxImportBytes ? "; import it in parts" : ""));
    }
    std::vector<EntitlementTerms> terms;
    std::vector<std::string> problems;
    // Every row is parsed before the ledger is opened. If any problem is found, each is printed,
    // then a total such as "2 problems; nothing was added" (status 1).
    entitlementsFromCsv(text, now_, terms, problems);
    if (!problems.empty()) {
      for (const std::string& problem : problems) fail(1, shown + ": " + problem);
      return fail(1, shown + ": " + count(problems.size(), "problem", "problems") + "; nothing was added");
    }
    // --dry-run returns before the ledger is opened, so it works without a ledger.
    if (o_.given[kDryRun]) {
      return printed(shown + ": " + count(terms.size(), "entitlement", "entitlements") +
                     " would be added; nothing was (--dry-run)\n");
    }
    if (!open(LedgerAccess::kWrite)) return ledgerFault();
    std::vector<Entitlement> added;
    // All terms go to the ledger in one call. Every result other than kDone is status 1 and says
    // nothing was added.
    switch (rules_.addEntitlements(*ledger_, terms, o_.operatorName, now_, added, error)) {
      case DeskResult::kDone: break;
      case DeskResult::kBadTerms:
      case DeskResult::kNotFound:
      case DeskResult::kRefused:
      case DeskResult::kBusy:
      case DeskResult::kLedgerFault: return fail(1, shown + ": " + error + "; nothing was added");
    }
    std::string out;
    for (const Entitlement& e : added) {
      out += o_.json ? entitlementJson(e, now_) + "\n"
                     : shownName(e.code) + "  " + num(e.held) + "/" + num(e.terms.seats) + " seats  " +
                           shownString(e.terms.licensee) + "\n";
    }
    return printed(out);
  }
  // These three exports take no option or operand, refuse --json, and open the ledger read-only.
  if (action != "entitlements" && action != "seats" && action != "licenses") {
    return usageError("unknown csv command " + shownString(action));
  }
  if (int s = onlyOptions(o_, command, {}); s >= 0) return s;
  if (int s = operandCount(o_, 2, 0, command, ""); s >= 0) return s;
  if (o_.json) return usageError(command + " writes CSV: --json is not taken");
  if (!open(LedgerAccess::kRead)) return ledgerFault();
  std::vector<Entitlement> entitlements;
  std::vector<SeatsOf> seats;
  std::vector<LicenseRecord> licenses;
  // licenses reads one list. seats reads the entitlements first, then each one's seats; seats is
  // cleared so that a repeated call does not append twice. Each SeatsOf points into
  // `entitlements`, which is not changed afterwards.
  const auto reads = [&](std::string& why) {
    if (action == "licenses") return ledger_->licenses(licenses, why);
    if (!ledger_->entitlements(entitlements, why)) return false;
    if (action == "entitlements") return true;
    seats.clear();
    for (const Entitlement& e : entitlements) {
      seats.push_back({&e, {}});
      if (!ledger_->seats(e.code, true, seats.back().seats, why)) return false;
    }
    return true;
  };
  std::string error;
  // Any read failure ends the command with status 1 before any CSV is printed.
  if (!ledger_->readConsistently(reads, error)) return fail(1, error);
  if (action == "licenses") return printed(licensesCsv(licenses));
  return printed(action == "seats" ? seatsCsv(seats, now_) : entitlementsCsv(entitlements, now_));
}

}  // namespace deskcli
