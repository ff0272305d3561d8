// SPDX-License-Identifier: Apache-2.0
// The ledger's tables as the state its events replay into gives them, and what the checks of the
// tables against the chain share: log --verify (audit.cpp), the checks before a decision
// (checks.cpp) and import (import.cpp).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ledger/backend.h"
#include "ledger/chain.h"
#include "ledger/rows.h"
#include "ledger/state.h"

namespace ledgertables {

using namespace ledgerrows;

// A table as the state gives it: the rows by their key, each the columns after the key.
struct Table {
  const char* what;  // how a sentence names a row: "seat 3"
  const char* sql;   // its key, then the columns
  const char* insert;  // a row of them, in that order
  std::vector<const char*> columns;
  int hashed = -1;  // a column compared by its SHA-256 and never shown (a license, a password)
};

inline const Table kEntitlements = {"entitlement",
                             "SELECT code, licensee, seats, features, bind, match_count, ends, lease, suspended,"
                             " terms_version, created, moves, moves_period, grace, notes, contact, order_ref"
                             " FROM entitlements",
                             "INSERT INTO entitlements (code, licensee, seats, features, bind, match_count, ends, lease,"
                             " suspended, terms_version, created, moves, moves_period, grace, notes, contact, order_ref)"
                             " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             {"licensee", "seats", "features", "bind", "match_count", "ends", "lease", "suspended",
                              "terms_version", "created", "moves", "moves_period", "grace", "notes", "contact",
                              "order_ref"}};
inline const Table kSeats = {"seat",
                      "SELECT id, entitlement, device, first_finger, disk, taken, released, release_kind, machine,"
                      " number FROM seats",
                      "INSERT INTO seats (id, entitlement, device, first_finger, disk, taken, released, release_kind,"
                      " machine, number) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      {"entitlement", "device", "first_finger", "disk", "taken", "released", "release_kind",
                       "machine", "number"}};
inline const Table kLicenses = {"license",
                         "SELECT serial, entitlement, seat, request_sha256, terms_version, license, issued,"
                         " expires, operator_name, event FROM licenses",
                         "INSERT INTO licenses (serial, entitlement, seat, request_sha256, terms_version, license,"
                         " issued, expires, operator_name, event) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         {"entitlement", "seat", "request_sha256", "terms_version", "license", "issued",
                          "expires", "operator_name", "event"},
                         4};
inline const Table kUsers = {"user", "SELECT name, role, password_hash, disabled, created FROM users",
                      "INSERT INTO users (name, role, password_hash, disabled, created) VALUES (?, ?, ?, ?, ?)",
                      {"role", "password", "disabled", "created"}, 1};
inline const Table kTokens = {"token", "SELECT id, name, role, secret_sha256, created, revoked FROM api_tokens",
                       "INSERT INTO api_tokens (id, name, role, secret_sha256, created, revoked) VALUES (?, ?, ?, ?, ?, ?)",
                       {"name", "role", "secret_sha256", "created", "revoked"}};

inline DbValue text(const std::optional<std::string>& value) { return value ? DbValue(*value) : DbValue(); }

inline DbRow entitlementRow(const StateEntitlement& e) {
  const EntitlementTerms& t = e.terms;
  return {t.licensee, num(t.seats), joined(t.features), joined(t.bind), num(t.match), optNum(t.ends),
          optNum(t.lease), num(e.suspended ? 1 : 0), num(e.termsVersion), num(e.created),
          num(t.moves), num(t.movesPeriod), num(t.grace), t.notes, t.contact, t.orderRef};
}
inline DbRow seatRow(const StateSeat& s) {
  return {s.entitlement, s.device, text(s.first), text(s.disk), num(s.taken), optNum(s.released),
          s.released ? DbValue(s.releaseKind) : DbValue(), text(s.machine), num(s.number)};
}
inline DbRow licenseRow(const StateLicense& l) {
  return {l.entitlement,  num(l.seat), l.requestSha256,  num(l.termsVersion), l.textSha256,
          num(l.issued), optNum(l.expires), l.operatorName, num(l.event)};
}
inline DbRow userRow(const StateUser& u) {
  return {u.role, text(u.credential), num(u.disabled ? 1 : 0), num(u.created)};
}
inline DbRow tokenRow(const StateToken& t) {
  return {t.name, t.role, text(t.secretSha256), num(t.created), optNum(t.revoked)};
}

// A value for a sentence: the text escaped and quoted, or NULL.
std::string shown(const DbValue& value);
// Where `actual` (key, then the columns, the hashed one as it is stored) differs from `expected`
// (the columns, the hashed one as its SHA-256): a sentence naming the row, or "".
std::string rowDifference(const Table& table, const DbRow& actual, const DbRow* expected);
// Whether `event` does not fit where event `expectedSeq` belongs after the hash `prev`: `problem`
// says why.
bool chainLinkProblem(const LedgerEvent& event, std::int64_t expectedSeq, const std::string& prev,
                      std::string& problem);
// Replays `all` from the first event, checking each one's place, link and hash. False with `seq`
// and `problem` at the first event that does not fit.
bool replayChain(const std::vector<LedgerEvent>& all, LedgerState& state, std::int64_t& seq, std::string& problem);
// Reads the rows of `table` that `where` selects and compares each with the one `expected` gives
// for its key; `expected.size()` rows are expected. False only for a fault; `difference` names the
// first row that does not fit. The rows read are left in `read` when it is given.
bool rowsDiffer(LedgerBackend& backend, const Table& table, const std::string& where,
                const std::vector<DbValue>& params, const std::map<std::string, DbRow>& expected,
                std::string& difference, std::string& error, DbRows* read = nullptr);

}  // namespace ledgertables
