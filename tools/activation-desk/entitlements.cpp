// SPDX-License-Identifier: Apache-2.0
// activation-desk entitlement add, list, show, change, suspend and resume.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/activation-desk/commands.h"
#include "license/utc_time.h"
#include "signing/grant_terms.h"
#include "text/text_escape.h"

namespace deskcli {
namespace {

// The terms of `base` with the options given applied, checked.
// The terms as the options change them; the desk's rules check the result.
bool termsFromOptions(const Options& options, EntitlementTerms& terms, std::string& error) {
  std::int64_t value = 0;
  if (options.given[kLicensee]) terms.licensee = options.licensee;
  if (options.given[kNotes]) terms.notes = options.notes;
  if (options.given[kContact]) terms.contact = options.contact;
  if (options.given[kOrder]) terms.orderRef = options.order;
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
  return (!options.given[kLease] || parseLease(options.lease, terms.lease, error)) &&
         (!options.given[kMoves] || parseMoves(options.moves, terms, error)) &&
         (!options.given[kGrace] || parseGrace(options.grace, terms.grace, error));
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

// "" for an active entitlement, else its state in parentheses after `before`.
std::string stateNote(const Entitlement& e, std::int64_t now, const char* before, const char* after) {
  const std::string state = entitlementState(e, now);
  return state == "active" ? "" : before + state + after;
}

// The order, contact and notes, those there are, each quoted and escaped on one line.
std::string notesText(const EntitlementTerms& t) {
  std::string out;
  if (!t.orderRef.empty()) out += line("order", shownString(t.orderRef));
  if (!t.contact.empty()) out += line("contact", shownString(t.contact));
  if (!t.notes.empty()) out += line("notes", shownString(t.notes));
  return out;
}

// The numbers of the held ones among `seats`, by which they are named within the entitlement.
std::vector<std::int64_t> heldNumbers(const std::vector<Seat>& seats) {
  std::vector<std::int64_t> numbers;
  for (const Seat& seat : seats) {
    if (!seat.released) numbers.push_back(seat.number);
  }
  return numbers;
}

// `movesLeft`: the moves the allowance has left now, and `held` the numbers of the seats held,
// when known.
std::string entitlementText(const Entitlement& e, std::int64_t now, std::optional<int> movesLeft = std::nullopt,
                            const std::vector<std::int64_t>& held = {}) {
  std::string numbers;
  for (const std::int64_t number : held) numbers += (numbers.empty() ? ": seat " : ", ") + num(number);
  const int match = e.terms.match > 0 ? e.terms.match : static_cast<int>(e.terms.bind.size());
  return shownName(e.code) + stateNote(e, now, " (", ")") + "\n" +
         line("licensee", shownString(e.terms.licensee)) +
         line("seats", num(e.held) + " of " + num(e.terms.seats) + " held" + numbers) +
         line("features", e.terms.features.empty() ? "none" : joined(shownNames(e.terms.features), ", ")) +
         line("bound", joined(shownNames(e.terms.bind), ", ") + " (" + num(match) + " of " +
                           num(static_cast<std::int64_t>(e.terms.bind.size())) + " must match)") +
         line("ends", e.terms.ends ? formatUtcTime(*e.terms.ends) : "never") +
         line("lease", e.terms.lease ? leaseText(e.terms.lease) + " from each grant" : "none") +
         line("moves", num(e.terms.moves) + " in " + num(e.terms.movesPeriod / 86400) + " days" +
                           (movesLeft ? ", " + num(*movesLeft) + " left" : "")) +
         line("grace", formatGrace(e.terms.grace) + " after a seat's licenses end, then it lapses") +
         line("terms", "version " + num(e.termsVersion)) +
         line("created", formatUtcTime(e.created)) + notesText(e.terms) + "\n";
}

}  // namespace

int Commands::entitlement() {
  if (o_.operands.size() < 2) return usageError("entitlement: add, list, show, change, suspend or resume?");
  const std::string& action = o_.operands[1];
  const std::string command = "entitlement " + action;
  const std::initializer_list<int> terms = {kLicensee, kSeats, kFeature, kNoFeatures,
                                            kBind,     kMatch, kEnds,    kLease, kMoves, kGrace,
                                            kNotes,    kContact, kOrder};
  std::string error, code;
  if (action == "add") {
    if (int s = onlyOptions(o_, command, terms); s >= 0) return s;
    if (int s = operandCount(o_, 2, 0, command, ""); s >= 0) return s;
    if (!o_.given[kLicensee]) return usageError("no licensee given (--licensee TEXT)");
    if (!o_.given[kSeats]) return usageError("no number of seats given (--seats N)");
    EntitlementTerms t;
    if (!termsFromOptions(o_, t, error)) return usageError(error);
    if (!open(LedgerAccess::kWrite)) return ledgerFault();
    Entitlement added;
    switch (rules_.addEntitlement(*ledger_, t, o_.operatorName, now_, added, error)) {
      case DeskResult::kDone: break;
      case DeskResult::kBadTerms: return usageError(error);
      case DeskResult::kNotFound:
      case DeskResult::kRefused:
      case DeskResult::kBusy:
      case DeskResult::kLedgerFault: return fail(1, error);
    }
    return printed(o_.json ? entitlementJson(added, now_) + "\n" : entitlementText(added, now_));
  }
  if (action == "list") {
    if (int s = onlyOptions(o_, command, {}); s >= 0) return s;
    if (int s = operandCount(o_, 2, 0, command, ""); s >= 0) return s;
    if (!open(LedgerAccess::kRead)) return ledgerFault();
    std::vector<Entitlement> all;
    if (!ledger_->entitlements(all, error)) return fail(1, error);
    std::string out;
    for (const Entitlement& e : all) {
      out += o_.json ? entitlementJson(e, now_) + "\n"
                     : shownName(e.code) + "  " + num(e.held) + "/" + num(e.terms.seats) + " seats  " +
                           stateNote(e, now_, "", "  ") + shownString(e.terms.licensee) + "\n";
    }
    return printedList(out, o_.json, "no entitlement in " + ledger_->name() + "; entitlement add records one");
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
  if (!open(action == "show" ? LedgerAccess::kRead : LedgerAccess::kWrite)) return ledgerFault();
  Entitlement e;
  if (action == "show") {
    std::vector<Seat> seats;
    const auto reads = [&](std::string& why) {
      return ledger_->entitlement(code, e, why) && ledger_->seats(code, true, seats, why);
    };
    if (!ledger_->readConsistently(reads, error)) return fail(1, error);
    // --json prints the entitlement as the API answers it; its seats are those of seats --json.
    if (!o_.json) return printed(entitlementText(e, now_, movesLeft(seats, e.terms, now_), heldNumbers(seats)));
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
  return printed(o_.json ? entitlementJson(e, now_) + "\n" : entitlementText(e, now_));
}

}  // namespace deskcli
