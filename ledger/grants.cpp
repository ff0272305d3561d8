// SPDX-License-Identifier: Apache-2.0
// Grants and seats: deciding in one transaction whether a machine gets a license and which seat
// it holds, how a machine resembles those seated, and the seats listed and released.
#include <algorithm>

#include "ledger/ledger.h"
#include "ledger/rows.h"
#include "license/license_body.h"
#include "license/utc_time.h"
#include "signing/grant_terms.h"
#include "text/text_escape.h"

using namespace ledgerrows;

namespace {

const char kSeatColumns[] =
    "id, entitlement, device, first_finger, disk, taken, released,"
    " (SELECT COUNT(*) FROM licenses l WHERE l.seat = s.id)";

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
  return seat;
}

// Every component a request offers: the device always, first and disk when it has them.
std::map<std::string, std::string> offeredComponents(const RequestMembers& members) {
  std::map<std::string, std::string> all;
  for (const char* name : {"device", "first", "disk"}) {
    std::map<std::string, std::string> one;
    std::string ignored;
    if (boundComponents(members, {name}, one, ignored)) all.insert(one.begin(), one.end());
  }
  return all;
}

// What a seat's components shared with a request suggest.
std::string likelyFrom(const std::vector<std::string>& bind,
                       const std::map<std::string, std::string>& offered, const Seat& seat,
                       int& matching) {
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

// The payload inside the armoured license `text`.
bool parseLicensePayloadOf(const std::string& text, LicensePayload& payload, std::string& problem) {
  std::string body;
  LicenseBody parts;
  return unarmourLicense(text, body, problem) && splitLicenseBody(body, parts, problem) &&
         parseLicensePayload(parts.payload, payload, problem);
}

}  // namespace

bool Ledger::heldSeats(const std::string& code, std::vector<Seat>& out, std::string& error) {
  DbRows rows;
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
  outcomes.assign(requests.size(), GrantOutcome());
  if (!backend_->beginWrite(error)) return false;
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
  if (changes && !backend_->commit(error)) {
    backend_->rollback();
    outcomes.assign(requests.size(), GrantOutcome());
    return false;
  }
  if (!changes) backend_->rollback();
  return true;
}

bool Ledger::decideGrant(const GrantRequest& request, const LicenseSigner& sign,
                         GrantOutcome& outcome, std::string& error) {
  const std::string& code = request.code;
  const std::int64_t now = request.now;
  std::optional<Entitlement> found;
  const std::map<std::string, std::string> offered = offeredComponents(request.members);
  if (!readEntitlement(code, true, found, error) ||
      !entitlementFitsChain(code, error, &offered.at("device"), request.replaceSeat)) {
    return false;
  }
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
  LicensePayload& payload = outcome.payload;
  std::string refusal;
  if (!boundComponents(request.members, e.terms.bind, payload.components, refusal)) {
    outcome.why = GrantOutcome::kComponentsMissing;
    outcome.refusal = "the request " + refusal + " (entitlement " + code + " binds " +
                      joined(e.terms.bind) + ")";
    return true;
  }
  const std::string& device = offered.at("device");

  DbRows rows;
  if (!backend_->run(std::string("SELECT ") + kSeatColumns +
                         " FROM seats s WHERE entitlement = ? AND device = ? AND released IS NULL",
                     {code, device}, &rows, error)) {
    return false;
  }
  std::optional<Seat> seat;
  if (!rows.empty()) seat = seatOf(rows[0]);
  std::string kind;
  if (seat) {
    // The machine holds a seat: the same request under the same terms gets its license again.
    rows.clear();
    if (!backend_->run(std::string("SELECT ") + kLicenseColumns + ", terms_version FROM licenses"
                           " WHERE seat = ? ORDER BY event DESC LIMIT 1",
                       {num(seat->id)}, &rows, error)) {
      return false;
    }
    if (!rows.empty()) {
      const LicenseRecord last = licenseOf(rows[0]);
      if (last.requestSha256 == request.requestSha256 &&
          toInt(rows[0][8]) == e.termsVersion && (!last.expires || *last.expires > now)) {
        if (!licenseFitsChain(code, last.serial, error)) return false;
        outcome.kind = GrantOutcome::kSameAgain;
        outcome.license = last;
        std::string problem;
        if (!parseLicensePayloadOf(last.text, outcome.payload, problem)) {
          return fail(error, name() + ": license " + last.serial + " is damaged: " + problem);
        }
        return true;
      }
    }
    outcome.kind = GrantOutcome::kRenewed;
    kind = "re-grant";
  } else {
    std::vector<Seat> held;
    if (!heldSeats(code, held, error)) return false;
    if (request.replaceSeat) {
      const auto replaced = std::find_if(held.begin(), held.end(), [&](const Seat& s) {
        return s.id == *request.replaceSeat;
      });
      if (replaced == held.end()) {
        outcome.why = GrantOutcome::kSeatNotHeld;
        outcome.refusal = "seat " + num(*request.replaceSeat) + " is not held under entitlement " + code;
        return true;
      }
      if (!backend_->run("UPDATE seats SET released = ? WHERE id = ?", {num(now), num(replaced->id)},
                         nullptr, error)) {
        return false;
      }
      outcome.kind = GrantOutcome::kReplaced;
      outcome.replacedSeat = replaced->id;
      kind = "seat-replaced";
    } else if (static_cast<int>(held.size()) < e.terms.seats) {
      outcome.kind = GrantOutcome::kSeated;
      kind = "grant";
    } else {
      outcome.why = GrantOutcome::kNoFreeSeat;
      outcome.refusal = "entitlement " + code + " has no free seat (" + num(e.terms.seats) +
                        " of " + num(e.terms.seats) + " held)";
      outcome.seated = matchesOf(e.terms.bind, offered, held);
      return true;
    }
    rows.clear();
    // Past every seat the chain has taken too: a released seat's row deleted behind the desk's
    // back would otherwise give its number to a second seat.
    if (!backend_->run("SELECT MAX(n) + 1 FROM (SELECT COALESCE(MAX(id), 0) AS n FROM seats"
                       " UNION ALL SELECT COALESCE(MAX(seat), 0) FROM events) AS taken",
                       {}, &rows, error)) {
      return false;
    }
    seat = Seat();
    seat->id = toInt(rows[0][0]);
    seat->entitlement = code;
    seat->components = offered;
    seat->taken = now;
    const auto component = [&](const char* name) {
      const auto it = offered.find(name);
      return it == offered.end() ? DbValue() : DbValue(it->second);
    };
    if (!backend_->run("INSERT INTO seats (id, entitlement, device, first_finger, disk, taken)"
                       " VALUES (?, ?, ?, ?, ?, ?)",
                       {num(seat->id), code, device, component("first"), component("disk"), num(now)},
                       nullptr, error)) {
      return false;
    }
  }

  payload.serial = randomSerial(error);
  if (payload.serial.empty()) return false;
  payload.licensee = e.terms.licensee;
  payload.issued = now;
  payload.notBefore = now;
  payload.expires = e.terms.ends;
  if (e.terms.lease && (!payload.expires || now + *e.terms.lease < *payload.expires)) {
    payload.expires = now + *e.terms.lease;
  }
  payload.features = e.terms.features;
  payload.match = e.terms.match > 0 ? e.terms.match : static_cast<int>(payload.components.size());
  if (renderLicensePayload(payload).size() > kMaxLicensePayload) {
    return fail(error, "entitlement " + code + ": its terms make a license larger than a license holds");
  }
  const std::string text = sign(payload);
  if (text.empty()) return fail(error, "the license cannot be signed");

  LicenseRecord& license = outcome.license;
  license.serial = payload.serial;
  license.entitlement = code;
  license.seat = seat->id;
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
  // A seat taken records every component it holds; first and disk are null when not offered.
  const auto seatComponent = [&](const char* member) {
    const auto it = offered.find(member);
    return std::string(",\"") + member + "\":" + (it == offered.end() ? "null" : jsonString(it->second));
  };
  const bool taken = kind != "re-grant";
  event.details = "{\"device\":" + jsonString(device) + (taken ? seatComponent("disk") : "") + ",\"expires\":" +
                  jsonTime(payload.expires) + (taken ? seatComponent("first") : "") + ",\"license\":" +
                  jsonString(sha256Hex(text)) +
                  (outcome.replacedSeat ? ",\"replaced\":" + num(*outcome.replacedSeat) : "") +
                  ",\"request\":" + jsonString(request.requestSha256) + ",\"terms\":" +
                  num(e.termsVersion) + "}";
  if (!appendEvent(event, error)) return false;
  rows.clear();
  if (!backend_->run("SELECT value FROM meta WHERE key = 'chain_head'", {}, &rows, error)) return false;
  return backend_->run("INSERT INTO licenses (serial, entitlement, seat, request_sha256,"
                       " terms_version, license, issued, expires, operator_name, event)"
                       " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       {payload.serial, code, num(seat->id), request.requestSha256,
                        num(e.termsVersion), text, num(now), optNum(payload.expires),
                        request.operatorName, num(toInt(rows[0][0]))},
                       nullptr, error);
}

bool Ledger::seats(const std::string& code, bool all, std::vector<Seat>& out, std::string& error) {
  Entitlement e;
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

bool Ledger::release(std::int64_t id, const std::string& operatorName, std::int64_t now,
                     Seat& released, std::string& error, bool* refused) {
  bool refusal = false;
  if (refused != nullptr) *refused = false;
  if (!backend_->beginWrite(error)) return false;
  DbRows rows;
  bool ok = backend_->run(std::string("SELECT ") + kSeatColumns + " FROM seats s WHERE id = ?",
                          {num(id)}, &rows, error);
  if (ok && rows.empty()) {
    refusal = true;
    ok = fail(error, "no seat " + num(id) + " in " + name());
  }
  if (ok) {
    released = seatOf(rows[0]);
    ok = entitlementFitsChain(released.entitlement, error, nullptr, id);
    if (ok && released.released) {
      refusal = true;
      ok = fail(error, "seat " + num(id) + " was released already");
    }
  }
  if (refused != nullptr) *refused = refusal;
  if (ok) {
    released.released = now;
    LedgerEvent event;
    event.at = now;
    event.operatorName = operatorName;
    event.kind = "seat-released";
    event.entitlement = released.entitlement;
    event.seat = id;
    event.details = "{\"device\":" + jsonString(released.components["device"]) + "}";
    ok = backend_->run("UPDATE seats SET released = ? WHERE id = ?", {num(now), num(id)}, nullptr,
                       error) &&
         appendEvent(event, error);
  }
  if (ok && backend_->commit(error)) return true;
  backend_->rollback();
  return false;
}

std::string seatJson(const Seat& seat) {
  std::string components;
  for (const auto& [name, value] : seat.components) {
    components += (components.empty() ? "" : ",") + jsonString(name) + ":" + jsonString(value);
  }
  return "{\"seat\":" + num(seat.id) + ",\"entitlement\":" + jsonString(seat.entitlement) +
         ",\"components\":{" + components + "},\"taken\":" + jsonTime(seat.taken) +
         ",\"released\":" + jsonTime(seat.released) + ",\"licenses\":" + num(seat.licenses) + "}";
}
