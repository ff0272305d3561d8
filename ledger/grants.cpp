// SPDX-License-Identifier: Apache-2.0
// Grants and seats: deciding in one transaction whether a machine gets a license and which seat
// it holds, how a machine resembles those seated, and the seats listed and released.
#include <algorithm>
#include <iterator>
#include <set>

#include "identity/identity.h"
#include "ledger/keyset.h"
#include "ledger/ledger.h"
#include "ledger/rows.h"
#include "ledger/state.h"
#include "license/license_body.h"
#include "license/strict_json.h"
#include "license/utc_time.h"
#include "signing/grant_terms.h"
#include "sysinfo/sysinfo.h"
#include "text/text_escape.h"

using namespace ledgerrows;

namespace {

// A seat's licenses run until the latest of their ends; one that never ends (NULL) runs for ever.
const char kSeatColumns[] =
    "id, entitlement, device, first_finger, disk, taken, released,"
    " (SELECT COUNT(*) FROM licenses l WHERE l.seat = s.id), release_kind,"
    " (SELECT CASE WHEN COUNT(l.expires) < COUNT(*) THEN NULL ELSE MAX(l.expires) END"
    " FROM licenses l WHERE l.seat = s.id), machine, number";

// Device is always set. first and disk are set only when their columns are not NULL. A machine
// that is NULL or not readable leaves seat.machine empty. liveUntil is empty both when one of the
// seat's licenses never expires and when the seat has no licenses, because the maximum over no
// rows is NULL.
Seat seatOf(const DbRow& row) {
  Seat seat;
  seat.id = toInt(row[0]);
  seat.entitlement = str(row[1]);
  seat.components["device"] = str(row[2]);
  if (row[3]) seat.components["first"] = str(row[3]);
  if (row[4]) seat.components["disk"] = str(row[4]);
  seat.taken = toInt(row[5]);
  seat.released = toOptInt(row[6]);
  seat.licenses = static_cast<int>(toInt(row[7]));
  seat.releaseKind = str(row[8]);
  seat.liveUntil = toOptInt(row[9]);
  SeatMachine machine;
  if (row[10] && readMachine(*row[10], machine)) seat.machine = machine;
  seat.number = toInt(row[11]);
  return seat;
}


// What a seat's components shared with a request suggest.
std::string likelyFrom(const std::vector<std::string>& bind,
                       const std::map<std::string, std::string>& offered, const Seat& seat,
                       int& matching) {
  // Only bound components are compared. One missing from the request or from the seat counts as
  // differing. For example, with device, disk and first bound and only the device changed,
  // matching is 2 and the verdict is "new network card". An empty bind gives "the same machine"
  // with matching 0.
  matching = 0;
  std::vector<std::string> differing;
  for (const std::string& name : bind) {
    const auto a = offered.find(name);
    const auto b = seat.components.find(name);
    if (a != offered.end() && b != seat.components.end() && a->second == b->second) {
      ++matching;
    } else {
      differing.push_back(name);
    }
  }
  if (differing.empty()) return "the same machine";
  if (matching == 0) return "another machine";
  if (differing.size() == 1 && differing[0] == "device") {
    return "likely the same machine with a new network card";
  }
  if (differing.size() == 1 && differing[0] == "disk") return "likely the same machine with a new disk";
  if (differing.size() == 1 && differing[0] == "first") {
    return "likely the same machine with its network cards changed";
  }
  return "possibly the same machine with changed parts";
}

// How the offered machine compares with each of the `held` seats.
std::vector<SeatMatch> matchesOf(const std::vector<std::string>& bind,
                                 const std::map<std::string, std::string>& offered,
                                 const std::vector<Seat>& held) {
  // Gives one entry per seat, in the order of `held`. bound is always the number of bound
  // components.
  std::vector<SeatMatch> matches;
  for (const Seat& s : held) {
    SeatMatch match;
    match.seat = s;
    match.bound = static_cast<int>(bind.size());
    match.likely = likelyFrom(bind, offered, s, match.matching);
    matches.push_back(match);
  }
  return matches;
}

}  // namespace

bool parseLicensePayloadOf(const std::string& text, LicensePayload& payload, std::string& problem) {
  std::string body;
  LicenseBody parts;
  // The steps run in order and stop at the first failure, which leaves its phrase in `problem`.
  return unarmourLicense(text, body, problem) && splitLicenseBody(body, parts, problem) &&
         parseLicensePayload(parts.payload, payload, problem);
}

std::map<std::string, std::string> offeredComponents(const RequestMembers& members) {
  std::map<std::string, std::string> all;
  // Components are asked for one at a time and their errors discarded, so one the request lacks
  // does not stop the others. The map holds only those that could be read.
  for (const char* name : {"device", "first", "disk"}) {
    std::map<std::string, std::string> one;
    std::string ignored;
    if (boundComponents(members, {name}, one, ignored)) all.insert(one.begin(), one.end());
  }
  return all;
}

SeatMachine requestMachine(const RequestMembers& members) {
  // A member that is absent gives an empty string, not a failure.
  const auto member = [&](const char* name) {
    const auto it = members.device.find(name);
    return it == members.device.end() ? std::string() : it->second;
  };
  return {member("macAddress"), member("firstMacAddress"), member("diskInfo"), member("hdModel")};
}

namespace {

// The members of a machine, in byte order, and the longest value a request gives each.
struct MachineMember {
  // The JSON key, written by machineJson and required by readMachine.
  const char* name;
  // Points at the SeatMachine member this key fills, so one table drives both writing and reading.
  std::string SeatMachine::*value;
  // The longest text readMachine accepts for this member.
  std::size_t limit;
};
// Kept in key order, so machineJson always writes the same bytes for the same machine. Those bytes
// go into events.
const MachineMember kMachineMembers[] = {{"disk", &SeatMachine::disk, kDiskSerialSize},
                                         {"diskModel", &SeatMachine::diskModel, kDiskModelSize},
                                         {"firstMac", &SeatMachine::firstMac, kAddressTextSize - 1},
                                         {"mac", &SeatMachine::mac, kAddressTextSize - 1}};

}  // namespace

// The result has exactly four members, for example
// {"disk":..,"diskModel":..,"firstMac":..,"mac":..}.
std::string machineJson(const SeatMachine& machine) {
  std::string out;
  for (const MachineMember& m : kMachineMembers) {
    out += (out.empty() ? "{\"" : ",\"") + std::string(m.name) + "\":" + jsonString(machine.*m.value);
  }
  return out + "}";
}

bool readMachine(const std::string& json, SeatMachine& machine) {
  JsonValue root;
  std::string ignored;
  // The parse error is discarded; a machine that is not readable is simply false.
  return parseStrictJson(json, root, ignored) && readMachine(root, machine);
}

bool readMachine(const JsonValue& root, SeatMachine& machine) {
  // Exactly four members are required, so one that is extra or missing refuses the whole machine.
  // Members are assigned as they pass, so on failure `machine` may be partly filled.
  if (root.type != JsonValue::Type::kObject || root.members.size() != sizeof kMachineMembers / sizeof kMachineMembers[0]) {
    return false;
  }
  for (const MachineMember& m : kMachineMembers) {
    const JsonValue* v = root.member(m.name);
    if (v == nullptr || v->type != JsonValue::Type::kString || v->text.size() > m.limit ||
        v->text.find('\0') != std::string::npos) {
      return false;
    }
    machine.*m.value = v->text;
  }
  return true;
}

bool Ledger::heldSeats(const std::string& code, std::vector<Seat>& out, std::string& error) {
  DbRows rows;
  // Only unreleased seats are listed, ordered by id.
  if (!backend_->run(std::string("SELECT ") + kSeatColumns +
                         " FROM seats s WHERE entitlement = ? AND released IS NULL ORDER BY id",
                     {code}, &rows, error)) {
    return false;
  }
  out.clear();
  for (const DbRow& row : rows) out.push_back(seatOf(row));
  return true;
}

bool Ledger::resemblance(const std::string& code, const RequestMembers& members,
                         std::vector<SeatMatch>& seated, std::string& error) {
  seated.clear();
  std::optional<Entitlement> found;
  std::vector<Seat> held;
  // readEntitlement resets `found` and heldSeats clears `held`, so running this lambda more than
  // once does not pile up results. A missing entitlement skips the seat read.
  const auto reads = [&](std::string& why) {
    return readEntitlement(code, false, found, why) && (!found || heldSeats(code, held, why));
  };
  if (!readConsistently(reads, error)) return false;
  if (!found) return fail(error, "no entitlement " + code + " in " + name());
  seated = matchesOf(found->terms.bind, offeredComponents(members), held);
  return true;
}

bool Ledger::grant(const GrantRequest& request, const LicenseSigner& sign, GrantOutcome& outcome,
                   std::string& error) {
  outcome = GrantOutcome();
  if (!backend_->beginWrite(error)) return false;
  const bool ok = decideGrant(request, sign, outcome, error);
  // A refusal and a retry change nothing: their transaction is rolled back.
  const bool changes = outcome.kind != GrantOutcome::kRefused && outcome.kind != GrantOutcome::kSameAgain;
  if (ok && changes && backend_->commit(error)) return true;
  backend_->rollback();
  return ok && !changes;
}

bool Ledger::grantAll(const std::vector<GrantRequest>& requests, const LicenseSigner& sign,
                      std::vector<GrantOutcome>& outcomes, std::string& error) {
  // Every outcome is reset first, and again on any failure. The batch therefore reports either all
  // of its decisions or none.
  outcomes.assign(requests.size(), GrantOutcome());
  if (!backend_->beginWrite(error)) return false;
  BatchMemo memo;
  memo.requests = &requests;
  batch_ = &memo;
  // The destructor clears batch_ on every way out of this function, including the early returns,
  // so no later single grant sees this batch's memo.
  struct Ended {
    BatchMemo*& memo;
    ~Ended() { memo = nullptr; }
  } ended{batch_};
  if (!backend_->writesAlone(memo.rowsKept, error)) {
    backend_->rollback();
    return false;
  }
  bool changes = false;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!decideGrant(requests[i], sign, outcomes[i], error)) {
      backend_->rollback();
      outcomes.assign(requests.size(), GrantOutcome());
      return false;
    }
    changes = changes || (outcomes[i].kind != GrantOutcome::kRefused &&
                          outcomes[i].kind != GrantOutcome::kSameAgain);
  }
  // Nothing is committed unless some request changed the ledger. When all were refusals or
  // retries, the transaction is rolled back and the outcomes are still returned.
  if (changes && (!writeBatchHead(error) || !backend_->commit(error))) {
    backend_->rollback();
    outcomes.assign(requests.size(), GrantOutcome());
    return false;
  }
  if (!changes) backend_->rollback();
  return true;
}

namespace {

// A seat as the chain's replay holds it, for a triage.
Seat seatFromState(std::int64_t id, const StateSeat& state) {
  // The seat as built from the chain's state. The license count stays at its default, and kForever
  // becomes an empty liveUntil, as a NULL does in seatOf.
  Seat seat;
  seat.id = id;
  seat.entitlement = state.entitlement;
  seat.number = state.number;
  seat.components = stateComponents(state);
  SeatMachine machine;
  if (state.machine && readMachine(*state.machine, machine)) seat.machine = machine;
  seat.taken = state.taken;
  seat.released = state.released;
  seat.releaseKind = state.releaseKind;
  if (state.liveUntil != kForever) seat.liveUntil = state.liveUntil;
  return seat;
}

std::string untilText(std::int64_t until) { return until == kForever ? "for ever (it never expires)" : "until " + formatUtcTime(until); }

// The held seats of `e` whose machine is the one offering `components`: those sharing at least
// `need` of them.
std::vector<std::int64_t> seatsOfMachine(const LedgerState& state, const StateEntitlement& e,
                                         const std::map<std::string, std::string>& components, int need) {
  // Candidates are first gathered from the byComponent index, whose keys are the name and value
  // joined by a space. The set removes duplicate ids and keeps them in order. Each candidate is
  // then counted against its recorded components. For example, with need 2 and a seat that has the
  // same device and disk but another first, that seat counts.
  std::set<std::int64_t> sharing;
  for (const auto& [name, value] : components) {
    if (const auto it = e.byComponent.find(name + " " + value); it != e.byComponent.end()) {
      sharing.insert(it->second.begin(), it->second.end());
    }
  }
  std::vector<std::int64_t> matching;
  for (const std::int64_t id : sharing) {
    const std::map<std::string, std::string> recorded = stateComponents(state.seats.at(id));
    int same = 0;
    for (const auto& [name, value] : components) {
      const auto it = recorded.find(name);
      same += it != recorded.end() && it->second == value ? 1 : 0;
    }
    if (same >= need) matching.push_back(id);
  }
  return matching;
}

// How many moves within the allowance `e` made in the period before `now`, and when the oldest
// of them leaves the period.
int movesMade(const StateEntitlement& e, std::int64_t now, std::int64_t& oldestLeaves) {
  int made = 0;
  oldestLeaves = now;
  for (auto it = e.moves.rbegin(); it != e.moves.rend() && *it > now - e.terms.movesPeriod; ++it) {
    ++made;
    oldestLeaves = *it + e.terms.movesPeriod;
  }
  return made;
}

}  // namespace

bool Ledger::checkSeatsHeld(const std::string& code, const EntitlementTerms& terms, const LedgerState& state,
                            std::string& error) {
  // Marked first, so each entitlement's seats are checked at most once per batch.
  batch_->heldChecked.insert(code);
  std::vector<std::int64_t> seats;
  std::vector<std::string> licenses;
  // For every request of this batch under this code, the one seat its machine holds, found as
  // decideGrant finds it, is collected with its last license serial. Requests matching no seat or
  // several seats are skipped. All the collected seats and licenses are then checked against the
  // chain in one pass.
  for (const GrantRequest& request : *batch_->requests) {
    if (request.code != code) continue;
    const std::map<std::string, std::string> offered = offeredComponents(request.members);
    std::map<std::string, std::string> bound;
    for (const std::string& component : terms.bind) {
      if (const auto it = offered.find(component); it != offered.end()) bound.insert(*it);
    }
    const int need = terms.match > 0 ? terms.match : static_cast<int>(terms.bind.size());
    if (static_cast<int>(bound.size()) < need) continue;
    const std::vector<std::int64_t> mine = seatsOfMachine(state, state.entitlements.at(code), bound, need);
    if (mine.size() != 1) continue;
    seats.push_back(mine[0]);
    const std::string& last = state.seats.at(mine[0]).lastSerial;
    if (!last.empty()) licenses.push_back(last);
  }
  return seatsFitChain(code, state, seats, error) && licensesFitChain(code, state, licenses, error);
}

bool Ledger::decideGrant(const GrantRequest& request, const LicenseSigner& sign,
                         GrantOutcome& outcome, std::string& error) {
  const std::string& code = request.code;
  std::int64_t now = 0;
  std::optional<Entitlement> found;
  const LedgerState* state = nullptr;
  // In a batch, an entitlement that was found is read once and kept. One that is missing is read
  // again for each request. The row is read locked and without the seat count, because the seats
  // come from the chain's state.
  if (batch_ != nullptr && batch_->terms.count(code) != 0) {
    found = batch_->terms.at(code);
  } else {
    if (!readEntitlement(code, true, found, error, false)) return false;
    if (batch_ != nullptr && found) batch_->terms.emplace(code, *found);
  }
  if (!changeTime(request.now, now, error) || !entitlementFitsChain(code, error, {}, &state)) return false;
  // Refusals return true with why and refusal set. They are checked in this order: unknown,
  // suspended, ended, components missing.
  if (!found) {
    outcome.why = GrantOutcome::kUnknownEntitlement;
    outcome.refusal = "no entitlement " + code + " in " + name();
    return true;
  }
  const Entitlement& e = *found;
  if (e.suspended) {
    outcome.why = GrantOutcome::kSuspended;
    outcome.refusal = "entitlement " + code + " is suspended";
    return true;
  }
  if (e.terms.ends && *e.terms.ends <= now) {
    outcome.why = GrantOutcome::kEnded;
    outcome.refusal = "entitlement " + code + " ended at " + formatUtcTime(*e.terms.ends);
    return true;
  }
  if (batch_ != nullptr && batch_->rowsKept && batch_->heldChecked.count(code) == 0 &&
      !checkSeatsHeld(code, e.terms, *state, error)) {
    return false;
  }
  const StateEntitlement& held = state->entitlements.at(code);

  // A component the request lacks is one that does not match: the license binds those it has,
  // as long as they can meet the match.
  LicensePayload& payload = outcome.payload;
  const std::map<std::string, std::string> offered = offeredComponents(request.members);
  std::vector<std::string> present, missing;
  for (const std::string& component : e.terms.bind) {
    const auto it = offered.find(component);
    if (it == offered.end()) {
      missing.push_back(component);
    } else {
      payload.components[it->first] = it->second;
      present.push_back(component);
    }
  }
  // A match of 0 needs every bound component. For example, binding device, disk and first with
  // match 2, a request that offers only device and disk is still granted, with a note.
  const int need = e.terms.match > 0 ? e.terms.match : static_cast<int>(e.terms.bind.size());
  if (static_cast<int>(present.size()) < need) {
    std::map<std::string, std::string> ignored;
    std::string refusal;
    // Called only for its refusal phrase, which names the components the request lacks.
    boundComponents(request.members, e.terms.bind, ignored, refusal);
    outcome.why = GrantOutcome::kComponentsMissing;
    outcome.refusal = "the request " + refusal + " (entitlement " + code + " binds " + joined(e.terms.bind) +
                      " and needs " + num(need) + " of them)";
    return true;
  }
  if (!missing.empty()) {
    outcome.note = "bound to " + joined(present) + " only: the request has no " + joined(missing);
  }
  const std::string& device = offered.at("device");

  // The held seats that share at least `need` of the components this license will bind. Zero seats
  // means a new seat, one means a renewal or a move, and more than one is refused below.
  const std::vector<std::int64_t> mine = seatsOfMachine(*state, held, payload.components, need);
  if (mine.size() > 1) {
    outcome.why = GrantOutcome::kTwoSeats;
    std::vector<Seat> seats;
    std::string ids;
    for (const std::int64_t id : mine) {
      seats.push_back(seatFromState(id, state->seats.at(id)));
      ids += (ids.empty() ? "" : ", ") + num(seats.back().number);
    }
    outcome.refusal = "the machine matches more than one seat of entitlement " + code + " (seats " + ids +
                      "): release or replace the seats it no longer is";
    outcome.seated = matchesOf(e.terms.bind, offered, seats);
    return true;
  }

  // A machine whose bound parts changed while its seat's license runs leaves that license valid
  // where the old parts are: its renewal is a move, to a new seat, within the allowance. Once
  // the seat's licenses have ended, the seat follows the machine's parts in place.
  // The seat to replace is named by its number; 0 stands for a number no held seat has.
  std::optional<std::int64_t> replaceId;
  if (request.replaceSeat) {
    replaceId = 0;
    for (const std::int64_t id : held.held) {
      if (state->seats.at(id).number == *request.replaceSeat) replaceId = id;
    }
  }
  // True only when a bound component differs from the seat's record while the seat's license still
  // runs. In that case the seat is replaced as a move, even when the request named another seat to
  // replace.
  bool partsChanged = false;
  if (mine.size() == 1) {
    const StateSeat& mineState = state->seats.at(mine[0]);
    const std::map<std::string, std::string> recorded = stateComponents(mineState);
    for (const auto& [component, value] : payload.components) {
      const auto it = recorded.find(component);
      partsChanged = partsChanged || it == recorded.end() || it->second != value;
    }
    partsChanged = partsChanged && licenseRuns(mineState.liveUntil, now);
    if (partsChanged) replaceId = mine[0];
  }

  std::optional<Seat> seat;
  std::string kind, move;
  std::string machine;  // the machine a seat taken, or following it in place, records: JSON
  std::optional<std::int64_t> replacedId;  // the chain names seats by their ids
  DbRows rows;
  // The same machine on its own seat, with its parts unchanged, or with its licenses ended so the
  // seat can follow the new parts.
  if (mine.size() == 1 && !partsChanged) {
    // The machine holds a seat: the same request under the same terms gets its license again
    // during the first two thirds of that license's life, and a new one after.
    const StateSeat& mineState = state->seats.at(mine[0]);
    // The license's row, checked against the chain, is the seat's last license.
    if (!seatsFitChain(code, *state, mine, error) ||
        !licensesFitChain(code, *state, {mineState.lastSerial}, error, &rows)) {
      return false;
    }
    if (rows.empty()) return fail(error, name() + ": license " + mineState.lastSerial + " is not in the ledger");
    const DbRow& r = rows[0];  // as the licenses' table's check reads it
    // The terms version is left out here and read from r[4] below. The seat number comes from the
    // chain's state.
    const LicenseRecord last = licenseOf({r[0], r[1], r[2], r[3], r[5], r[6], r[7], r[8], DbValue(num(mineState.number))});
    // Fresh during the first two thirds of the license's span. For example, issued at day 0 and
    // expiring at day 90, it is fresh until day 60. A license that never expires is always fresh.
    const bool fresh = !last.expires || now < last.issued + (*last.expires - last.issued) * 2 / 3;
    // Returns the stored license and its payload. Nothing is written, so grant rolls the
    // transaction back.
    if (last.requestSha256 == request.requestSha256 && toInt(r[4]) == e.termsVersion && fresh) {
      outcome.kind = GrantOutcome::kSameAgain;
      outcome.license = last;
      outcome.payload = LicensePayload();
      std::string problem;
      if (!parseLicensePayloadOf(last.text, outcome.payload, problem)) {
        return fail(error, name() + ": license " + last.serial + " is damaged: " + problem);
      }
      return true;
    }
    seat = seatFromState(mine[0], mineState);
    // Once the seat's licenses have ended, its recorded components follow the machine: those
    // the request offers replace them. While one runs they stay as its machine had them, those
    // the terms do not bind too: a later change of the binding must still find where it is valid.
    // The machine as the request gives it goes with them.
    if (!licenseRuns(mineState.liveUntil, now)) {
      // Every offered component is recorded, bound or not, and so is the machine as the request
      // describes it. While a license runs, none of this changes, and COALESCE in the update keeps
      // the stored machine.
      for (const auto& [component, value] : offered) seat->components[component] = value;
      seat->machine = requestMachine(request.members);
      machine = machineJson(*seat->machine);
    }
    const auto column = [&](const char* component) {
      const auto it = seat->components.find(component);
      return it == seat->components.end() ? DbValue() : DbValue(it->second);
    };
    if (!backend_->runLater("UPDATE seats SET device = ?, first_finger = ?, disk = ?, machine = COALESCE(?, machine)"
                            " WHERE id = ?",
                            {column("device"), column("first"), column("disk"),
                             machine.empty() ? DbValue() : DbValue(machine), num(seat->id)},
                            error)) {
      return false;
    }
    outcome.kind = GrantOutcome::kRenewed;
    kind = "re-grant";
  } else {
    if (replaceId) {
      const auto replaced = state->seats.find(*replaceId);
      // A requested number that no held seat has gives id 0. That id is never assigned, because
      // new ids start at 1, so it lands here too.
      if (replaced == state->seats.end() || replaced->second.released || replaced->second.entitlement != code) {
        outcome.why = GrantOutcome::kSeatNotHeld;
        outcome.refusal = "seat " + num(request.replaceSeat.value_or(0)) + " is not held under entitlement " + code;
        return true;
      }
      // A move while the replaced machine's license runs: within the allowance, or on staff's say.
      const std::int64_t until = replaced->second.liveUntil;
      // Stays "none" when the replaced seat's licenses have ended, so the seat is released without
      // using the allowance.
      move = "none";
      if (licenseRuns(until, now)) {
        std::int64_t nextAt = now;
        // A move is within the allowance while the moves made in the period are fewer than
        // allowed. Otherwise it needs request.beyondAllowance, and that case is recorded as
        // "beyond".
        const bool spent = movesMade(held, now, nextAt) >= e.terms.moves;
        if (spent && !request.beyondAllowance) {
          outcome.why = GrantOutcome::kMovesSpent;
          outcome.refusal = (partsChanged ? "the machine of seat " + num(replaced->second.number) +
                                                " has other bound parts than the seat records while its license runs, "
                                                "which makes this a move; "
                                          : std::string()) +
                            "entitlement " + code + " has made the " + num(e.terms.moves) + " moves its allowance (" +
                            formatMoves(e.terms) + ") gives" +
                            (e.terms.moves > 0 ? ", the next is allowed from " + formatUtcTime(nextAt) : "") +
                            "; the machine of seat " + num(replaced->second.number) + " keeps its license " + untilText(until);
          return true;
        }
        move = spent ? "beyond" : "within";
        if (until != kForever) outcome.replacedUntil = until;
        outcome.moved = std::string(partsChanged ? "the machine's parts changed: " : "") + "the machine of seat " +
                        num(replaced->second.number) + " keeps its license " + untilText(until) +
                        (spent ? " (a move beyond the allowance, on staff's say)" : "");
      }
      if (!seatsFitChain(code, *state, {replaced->first}, error) ||
          !backend_->runLater("UPDATE seats SET released = ?, release_kind = ? WHERE id = ?",
                              {num(now), move == "within" ? "moved" : move == "beyond" ? "moved-beyond" : "released",
                               num(replaced->first)},
                              error)) {
        return false;
      }
      outcome.kind = GrantOutcome::kReplaced;
      outcome.replacedSeat = replaced->second.number;
      replacedId = replaced->first;
      kind = "seat-replaced";
    } else {
      // Seats count while held and while a released one's license runs; a held seat whose
      // licenses ended more than the grace ago lapses when a machine needs it.
      std::vector<std::int64_t> lapsed;  // ids
      // Released seats count while their license runs, allowing kCheckClockDrift of slack. For
      // example, with 2 seats, one held and one released seat whose license runs until tomorrow,
      // taken is 2 and the entitlement is full.
      std::size_t taken = held.held.size() +
                          static_cast<std::size_t>(std::distance(held.releasingUntil.lower_bound(now - kCheckClockDrift),
                                                                 held.releasingUntil.end()));
      // While full, held seats are lapsed in heldUntil's order. The walk stops at the first seat
      // that never ends or whose end plus grace still runs. For example, with 2 seats, both held,
      // one ended 10 days ago and 7 days of grace, that seat lapses and taken drops to 1.
      for (auto it = held.heldUntil.begin();
           taken >= static_cast<std::size_t>(e.terms.seats) && it != held.heldUntil.end() &&
           it->first != kForever && !licenseRuns(it->first + e.terms.grace, now);
           ++it) {
        lapsed.push_back(it->second);
        --taken;
      }
      if (taken >= static_cast<std::size_t>(e.terms.seats)) {
        // Lapses are undone when even they would not free a seat, so a refusal changes nothing.
        lapsed.clear();
        outcome.why = GrantOutcome::kNoFreeSeat;
        const std::size_t releasing = taken - held.held.size();
        outcome.refusal = "entitlement " + code + " has no free seat (" + num(e.terms.seats) + " of " +
                          num(e.terms.seats) + " held" +
                          (releasing > 0 ? ", " + num(static_cast<std::int64_t>(releasing)) +
                                               " of them by released seats whose licenses still run"
                                         : std::string()) +
                          ")";
        std::vector<Seat> seats;
        for (const std::int64_t id : held.held) seats.push_back(seatFromState(id, state->seats.at(id)));
        outcome.seated = matchesOf(e.terms.bind, offered, seats);
        return true;
      }
      if (!seatsFitChain(code, *state, lapsed, error)) return false;
      // Each lapse is written, with its event, before the new seat's event.
      for (const std::int64_t id : lapsed) {
        outcome.lapsed.push_back(state->seats.at(id).number);
        LedgerEvent lapse;
        lapse.at = now;
        lapse.operatorName = request.operatorName;
        lapse.kind = "seat-lapsed";
        lapse.entitlement = code;
        lapse.seat = id;
        lapse.details = "{\"device\":" + jsonString(state->seats.at(id).device) + "}";
        if (!backend_->runLater("UPDATE seats SET released = ?, release_kind = 'lapsed' WHERE id = ?", {num(now), num(id)},
                                error) ||
            !appendEvent(lapse, error)) {
          return false;
        }
      }
      outcome.kind = GrantOutcome::kSeated;
      kind = "grant";
    }
    // Past every seat the chain has taken too: a released seat's row deleted behind the desk's
    // back would otherwise give its number to a second seat.
    if ((batch_ == nullptr || !batch_->nextSeat) &&
        !backend_->run("SELECT MAX(n) + 1 FROM (SELECT COALESCE(MAX(id), 0) AS n FROM seats"
                       " UNION ALL SELECT COALESCE(MAX(seat), 0) FROM events) AS taken",
                       {}, &rows, error)) {
      return false;
    }
    seat = Seat();
    seat->id = batch_ != nullptr && batch_->nextSeat ? *batch_->nextSeat : toInt(rows[0][0]);
    if (batch_ != nullptr) batch_->nextSeat = seat->id + 1;
    seat->entitlement = code;
    // Seat numbers count every seat the entitlement has taken, so a number is never given out
    // again.
    seat->number = held.seatsTaken + 1;  // as the chain's replay numbers it
    seat->components = offered;
    seat->taken = now;
    seat->machine = requestMachine(request.members);
    machine = machineJson(*seat->machine);
    const auto component = [&](const char* name) {
      const auto it = offered.find(name);
      return it == offered.end() ? DbValue() : DbValue(it->second);
    };
    // Every column as the event records it, held: none is left to the table's defaults.
    if (!backend_->runLater("INSERT INTO seats (id, entitlement, device, first_finger, disk, taken, machine, number,"
                            " released, release_kind) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL)",
                            {num(seat->id), code, device, component("first"), component("disk"), num(now), machine,
                             num(seat->number)},
                            error)) {
      return false;
    }
  }

  payload.serial = randomSerial(error);
  if (payload.serial.empty()) return false;
  payload.licensee = e.terms.licensee;
  payload.issued = now;
  payload.notBefore = now;
  payload.expires = e.terms.ends;
  // The license expires at the earlier of the entitlement's end and now plus the lease. For
  // example, with the end 10 days away and a 30-day lease, it expires at the end. With no end, it
  // expires at now plus the lease.
  if (e.terms.lease && (!payload.expires || now + *e.terms.lease < *payload.expires)) {
    payload.expires = now + *e.terms.lease;
  }
  payload.features = e.terms.features;
  payload.match = need;
  if (renderLicensePayload(payload).size() > kMaxLicensePayload) {
    return fail(error, "entitlement " + code + ": its terms make a license larger than a license holds");
  }
  const std::string text = sign(payload);
  // An empty text from the signer means signing failed.
  if (text.empty()) return fail(error, "the license cannot be signed");

  LicenseRecord& license = outcome.license;
  license.serial = payload.serial;
  license.entitlement = code;
  license.seat = seat->id;
  license.seatNumber = seat->number;
  license.requestSha256 = request.requestSha256;
  license.text = text;
  license.issued = now;
  license.expires = payload.expires;
  license.operatorName = request.operatorName;

  LedgerEvent event;
  event.at = now;
  event.operatorName = request.operatorName;
  event.kind = kind;
  event.entitlement = code;
  event.seat = seat->id;
  event.serial = payload.serial;
  // A seat taken records every component it holds (first and disk null when not offered); a
  // renewal those the seat holds after it.
  const bool taken = kind != "re-grant";
  const auto seatComponent = [&](const char* member) {
    const auto it = seat->components.find(member);
    if (it == seat->components.end()) return std::string(taken ? std::string(",\"") + member + "\":null" : "");
    return std::string(",\"") + member + "\":" + jsonString(it->second);
  };
  // The event carries the SHA-256 of the signed text, not the text itself. machine, move and
  // replaced appear only when they apply.
  event.details = "{\"device\":" + jsonString(seat->components.at("device")) + seatComponent("disk") + ",\"expires\":" +
                  jsonTime(payload.expires) + seatComponent("first") + ",\"license\":" +
                  jsonString(sha256Hex(text)) + (machine.empty() ? "" : ",\"machine\":" + machine) +
                  (move.empty() ? "" : ",\"move\":" + jsonString(move)) +
                  (replacedId ? ",\"replaced\":" + num(*replacedId) : "") +
                  ",\"request\":" + jsonString(request.requestSha256) + ",\"terms\":" +
                  num(e.termsVersion) + "}";
  // The event is appended first, so that lastAppended_ names it in the license row written next.
  if (!appendEvent(event, error)) return false;
  return backend_->runLater("INSERT INTO licenses (serial, entitlement, seat, request_sha256,"
                            " terms_version, license, issued, expires, operator_name, event)"
                            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            {payload.serial, code, num(seat->id), request.requestSha256,
                             num(e.termsVersion), text, num(now), optNum(payload.expires),
                             request.operatorName, num(lastAppended_)},
                            error);
}

bool Ledger::seats(const std::string& code, bool all, std::vector<Seat>& out, std::string& error) {
  Entitlement e;
  // Looked up first so that an unknown code is an error rather than an empty list. `all` adds
  // released seats.
  if (!entitlement(code, e, error)) return false;
  DbRows rows;
  if (!backend_->run(std::string("SELECT ") + kSeatColumns + " FROM seats s WHERE entitlement = ?" +
                         (all ? "" : " AND released IS NULL") + " ORDER BY id",
                     {code}, &rows, error)) {
    return false;
  }
  out.clear();
  for (const DbRow& row : rows) out.push_back(seatOf(row));
  return true;
}

bool Ledger::seatsPage(const std::string& code, const PageSpec& page, std::vector<Seat>& out, PageBounds& bounds,
                       std::string& error) {
  // Lists released seats too, paged by id.
  KeysetList list;
  list.columns = kSeatColumns;
  list.from = "seats s";
  list.where = "entitlement = ?";
  list.params = {code};
  list.id = "id";
  DbRows rows;
  if (!readKeysetPage(*backend_, list, page, rows, bounds, error)) return false;
  out.clear();
  for (const DbRow& row : rows) out.push_back(seatOf(row));
  return true;
}

bool Ledger::movedSince(const std::string& code, std::int64_t since, std::vector<Seat>& out, std::string& error) {
  DbRows rows;
  // Counts only "moved" releases strictly after `since`. Moves beyond the allowance and plain
  // releases are left out.
  if (!backend_->run(std::string("SELECT ") + kSeatColumns +
                         " FROM seats s WHERE entitlement = ? AND released > CAST(? AS BIGINT) AND release_kind = 'moved'"
                         " ORDER BY id",
                     {code, num(since)}, &rows, error)) {
    return false;
  }
  out.clear();
  for (const DbRow& row : rows) out.push_back(seatOf(row));
  return true;
}

bool Ledger::release(const std::string& code, std::int64_t number, const std::string& operatorName,
                     std::int64_t asked, Seat& released, std::string& error, bool* refused) {
  bool refusal = false;
  if (refused != nullptr) *refused = false;
  if (!backend_->beginWrite(error)) return false;
  DbRows rows;
  std::int64_t now = 0;
  std::optional<Entitlement> found;
  bool ok = changeTime(asked, now, error) && readEntitlement(code, true, found, error, false);
  if (ok && !found) {
    refusal = true;
    ok = fail(error, "no entitlement " + code + " in " + name());
  }
  ok = ok && backend_->run(std::string("SELECT ") + kSeatColumns + " FROM seats s WHERE entitlement = ? AND number = ?",
                           {code, num(number)}, &rows, error);
  if (ok && rows.empty()) {
    refusal = true;
    ok = fail(error, "entitlement " + code + " has no seat " + num(number));
  }
  if (ok) {
    released = seatOf(rows[0]);
    // The seat's id is passed so the chain check covers this seat as well as the entitlement.
    ok = entitlementFitsChain(code, error, {released.id});
    if (ok && released.released) {
      refusal = true;
      ok = fail(error, "seat " + num(number) + " of " + code + " was released already");
    }
  }
  if (refused != nullptr) *refused = refusal;
  if (ok) {
    released.released = now;
    released.releaseKind = "released";
    LedgerEvent event;
    event.at = now;
    event.operatorName = operatorName;
    event.kind = "seat-released";
    event.entitlement = code;
    event.seat = released.id;
    event.details = "{\"device\":" + jsonString(released.components["device"]) + "}";
    ok = backend_->run("UPDATE seats SET released = ?, release_kind = 'released' WHERE id = ?",
                       {num(now), num(released.id)}, nullptr, error) &&
         appendEvent(event, error);
  }
  if (ok && backend_->commit(error)) return true;
  backend_->rollback();
  return false;
}

std::string seatState(const Seat& seat, std::int64_t grace, std::int64_t now) {
  // An empty liveUntil, meaning a license that never expires or no licenses at all, counts as
  // running.
  const bool running = !seat.liveUntil || licenseRuns(*seat.liveUntil, now);
  // An unreleased seat is "lapsed" once its licenses ended more than the grace ago, and "held"
  // before that.
  if (!seat.released) return !running && !licenseRuns(*seat.liveUntil + grace, now) ? "lapsed" : "held";
  // A released seat whose license still runs shows as "releasing". Other release kinds, such as
  // "moved" or "lapsed", show as themselves.
  if (seat.releaseKind == "released") return running ? "releasing" : "released";
  return seat.releaseKind.empty() ? "released" : seat.releaseKind;
}

int movesLeft(const std::vector<Seat>& seats, const EntitlementTerms& terms, std::int64_t now) {
  // Counts "moved" releases inside the period. For example, with 3 moves per 365 days and one move
  // 20 days ago, 2 are left. The result never drops below 0.
  const auto made = std::count_if(seats.begin(), seats.end(), [&](const Seat& s) {
    return s.released && s.releaseKind == "moved" && *s.released > now - terms.movesPeriod;
  });
  return std::max(0, terms.moves - static_cast<int>(made));
}

// licensedUntil is "never" when liveUntil is empty. ended is the release kind only for released
// seats. The state member is left out when `state` is empty.
std::string seatJson(const Seat& seat, const std::string& state) {
  std::string components;
  for (const auto& [name, value] : seat.components) {
    components += (components.empty() ? "" : ",") + jsonString(name) + ":" + jsonString(value);
  }
  return "{\"seat\":" + num(seat.number) + ",\"entitlement\":" + jsonString(seat.entitlement) +
         ",\"machine\":" + (seat.machine ? machineJson(*seat.machine) : "null") +
         ",\"components\":{" + components + "},\"taken\":" + jsonTime(seat.taken) +
         ",\"released\":" + jsonTime(seat.released) +
         ",\"ended\":" + (seat.released ? jsonString(seat.releaseKind) : "null") +
         ",\"licensedUntil\":" + (seat.liveUntil ? jsonTime(seat.liveUntil) : "\"never\"") +
         ",\"licenses\":" + num(seat.licenses) + (state.empty() ? "" : ",\"state\":" + jsonString(state)) + "}";
}
