// SPDX-License-Identifier: Apache-2.0
// Whether the ledger is what its chain says: the chain's links, its recorded end, and every row
// of the tables against the state its events replay into. The whole ledger for log --verify; the
// rows a decision rests on, from the last event verified, before a grant or a sign-in.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "ledger/ledger.h"
#include "ledger/rows.h"
#include "ledger/state.h"

using namespace ledgerrows;

namespace {

// A table as the state gives it: the rows by their key, each the columns after the key.
struct Table {
  const char* what;  // how a sentence names a row: "seat 3"
  const char* sql;   // its key, then the columns, ordered by the key
  std::vector<const char*> columns;
  int hashed = -1;  // a column compared by its SHA-256 and never shown (a license, a password)
};

const Table kEntitlements = {"entitlement",
                             "SELECT code, licensee, seats, features, bind, match_count, ends, lease, suspended,"
                             " terms_version, created FROM entitlements",
                             {"licensee", "seats", "features", "bind", "match_count", "ends", "lease", "suspended",
                              "terms_version", "created"}};
const Table kSeats = {"seat",
                      "SELECT id, entitlement, device, first_finger, disk, taken, released FROM seats",
                      {"entitlement", "device", "first_finger", "disk", "taken", "released"}};
const Table kLicenses = {"license",
                         "SELECT serial, entitlement, seat, request_sha256, terms_version, license, issued,"
                         " expires, operator_name, event FROM licenses",
                         {"entitlement", "seat", "request_sha256", "terms_version", "license", "issued",
                          "expires", "operator_name", "event"},
                         4};
const Table kUsers = {"user", "SELECT name, role, password_hash, disabled, created FROM users",
                      {"role", "password", "disabled", "created"}, 1};
const Table kTokens = {"token", "SELECT id, name, role, secret_sha256, created, revoked FROM api_tokens",
                       {"name", "role", "secret_sha256", "created", "revoked"}};

DbValue text(const std::optional<std::string>& value) { return value ? DbValue(*value) : DbValue(); }

DbRow entitlementRow(const StateEntitlement& e) {
  const EntitlementTerms& t = e.terms;
  return {t.licensee, num(t.seats), joined(t.features), joined(t.bind), num(t.match), optNum(t.ends),
          optNum(t.lease), num(e.suspended ? 1 : 0), num(e.termsVersion), num(e.created)};
}
DbRow seatRow(const StateSeat& s) {
  return {s.entitlement, s.device, text(s.first), text(s.disk), num(s.taken), optNum(s.released)};
}
DbRow licenseRow(const StateLicense& l) {
  return {l.entitlement,  num(l.seat), l.requestSha256,  num(l.termsVersion), l.textSha256,
          num(l.issued), optNum(l.expires), l.operatorName, num(l.event)};
}
DbRow userRow(const StateUser& u) {
  return {u.role, text(u.credential), num(u.disabled ? 1 : 0), num(u.created)};
}
DbRow tokenRow(const StateToken& t) {
  return {t.name, t.role, text(t.secretSha256), num(t.created), optNum(t.revoked)};
}

std::string shown(const DbValue& value) { return value ? shownString(*value) : "NULL"; }

// Where `actual` (key, then the columns, the hashed one as it is stored) differs from `expected`
// (the columns, the hashed one as its SHA-256): a sentence naming the row, or "".
std::string rowDifference(const Table& table, const DbRow& actual, const DbRow* expected) {
  const std::string row = std::string(table.what) + " " + shownName(str(actual[0]));
  if (expected == nullptr) return row + " is in the table, but no event records it";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const bool hashed = static_cast<int>(i) == table.hashed;
    const DbValue& value = actual[i + 1];
    const DbValue stored = hashed && value ? DbValue(sha256Hex(*value)) : value;
    if (stored == (*expected)[i]) continue;
    if (hashed) return row + ": its " + table.columns[i] + " is not the one its events record";
    return row + " has " + table.columns[i] + " " + shown(value) + " in the table, where its events record " +
           shown((*expected)[i]);
  }
  return "";
}

template <typename Key, typename Value>
std::string tableDifference(const Table& table, const DbRows& rows, const std::map<Key, Value>& state,
                            DbRow (*rowOf)(const Value&)) {
  std::map<std::string, DbRow> expected;
  for (const auto& [key, value] : state) {
    if constexpr (std::is_same_v<Key, std::string>) {
      expected.emplace(key, rowOf(value));
    } else {
      expected.emplace(num(key), rowOf(value));
    }
  }
  for (const DbRow& row : rows) {
    const auto it = expected.find(str(row[0]));
    const std::string difference = rowDifference(table, row, it == expected.end() || !row[0] ? nullptr : &it->second);
    if (!difference.empty()) return difference;
    expected.erase(it);
  }
  if (!expected.empty()) {
    return std::string(table.what) + " " + shownName(expected.begin()->first) +
           ", recorded by the events, is missing from the table";
  }
  return "";
}

bool chainLinkProblem(const LedgerEvent& event, std::int64_t expectedSeq, const std::string& prev,
                      std::string& problem) {
  if (event.seq != expectedSeq) {
    problem = "event " + num(event.seq) + " stands where event " + num(expectedSeq) +
              " belongs: an event before it was removed or renumbered";
  } else if (event.prev != prev) {
    problem = "event " + num(event.seq) + " does not follow the event before it"
              " (its previous hash differs): an event was changed, removed or moved";
  } else if (sha256Hex(canonicalEvent(event)) != event.hash) {
    problem = "event " + num(event.seq) + " does not fit its hash: it was changed after it was recorded";
  } else {
    return false;
  }
  return true;
}

// Reads the rows of `table` that `where` selects and compares each with the one `expected` gives
// for its key; `count` rows are expected. False only for a fault; `difference` names the first
// row that does not fit.
bool rowsDiffer(LedgerBackend& backend, const Table& table, const std::string& where,
                const std::vector<DbValue>& params, const std::map<std::string, DbRow>& expected,
                std::string& difference, std::string& error) {
  DbRows rows;
  if (!backend.run(std::string(table.sql) + " WHERE " + where, params, &rows, error)) return false;
  std::set<std::string> seen;
  for (const DbRow& row : rows) {
    const auto it = row[0] ? expected.find(*row[0]) : expected.end();
    difference = rowDifference(table, row, it == expected.end() ? nullptr : &it->second);
    if (!difference.empty()) return true;
    seen.insert(it->first);
  }
  for (const auto& [key, columns] : expected) {
    if (seen.count(key) == 0) {
      difference = std::string(table.what) + " " + shownName(key) + ", as its events record it, is not in the table";
      break;
    }
  }
  return true;
}

}  // namespace

Ledger::Ledger(std::unique_ptr<LedgerBackend> backend) : backend_(std::move(backend)) {}
Ledger::~Ledger() = default;

bool Ledger::verify(ChainCheck& check, const std::optional<std::string>& expect, std::string& error) {
  check = ChainCheck();
  if (!backend_->beginRead(error)) return false;
  std::vector<LedgerEvent> all;
  DbRows head, schema, granted, entitlementRows, seatRows, licenseRows, userRows, tokenRows;
  const auto read = [&](const Table& table, DbRows& rows) {
    return backend_->run(std::string(table.sql) + " ORDER BY 1", {}, &rows, error);
  };
  const bool ok = eventsAfter(0, all, error) &&
                  backend_->run("SELECT value FROM meta WHERE key = 'chain_head'", {}, &head, error) &&
                  backend_->run("SELECT value FROM meta WHERE key = 'schema_version'", {}, &schema, error) &&
                  backend_->run("SELECT serial, event FROM licenses ORDER BY event", {}, &granted, error) &&
                  read(kEntitlements, entitlementRows) && read(kSeats, seatRows) && read(kLicenses, licenseRows) &&
                  read(kUsers, userRows) && read(kTokens, tokenRows);
  backend_->rollback();
  if (!ok) return false;
  check.events = static_cast<std::int64_t>(all.size());
  const auto bad = [&](std::optional<std::int64_t> seq, const std::string& problem) {
    check.intact = false;
    check.firstBad = seq;
    check.problem = problem;
    return true;
  };
  LedgerState state;
  std::string problem;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const LedgerEvent& event = all[i];
    if (chainLinkProblem(event, static_cast<std::int64_t>(i) + 1, state.head, problem) ||
        !applyEvent(state, event, problem)) {
      return bad(event.seq, problem);
    }
  }
  const std::string recorded = head.empty() || !head[0][0] ? "" : *head[0][0];
  const std::string end = num(check.events) + " " + state.head;
  if (recorded != end) {
    const std::int64_t headSeq = std::strtoll(recorded.c_str(), nullptr, 10);
    return bad(check.events + 1,
               headSeq > check.events
                   ? "event " + num(check.events + 1) + " is missing: the ledger recorded " +
                         num(headSeq) + " events, the chain ends at " + num(check.events)
                   : "the chain's recorded end (" + recorded + ") does not fit its last event");
  }
  // Every license was recorded by a grant event of its own: one whose event is gone went with the
  // events cut from the chain's end.
  for (const DbRow& row : granted) {
    const std::string serial = str(row[0]);
    const std::int64_t seq = toInt(row[1]);
    const LedgerEvent* event = seq >= 1 && seq <= check.events ? &all[static_cast<std::size_t>(seq - 1)] : nullptr;
    if (event == nullptr || event->serial != serial) {
      return bad(seq, "event " + num(seq) + (event == nullptr ? " is missing" : " records another license") +
                          ": license " + shownString(serial) + " was granted by it");
    }
  }
  if (expect && std::none_of(all.begin(), all.end(), [&](const LedgerEvent& e) { return e.hash == *expect; })) {
    return bad(check.events + 1, "event " + num(check.events + 1) + " on may be missing: the chain no longer holds "
                                     "the event whose hash was kept (" + *expect +
                                     "); events were cut from its end, or it was rewritten");
  }
  // The tables hold what the events say, and nothing else.
  std::string difference;
  if (!stateComplete(state, difference)) return bad(std::nullopt, "the tables do not fit the chain: " + difference);
  const DbValue version = schema.empty() ? DbValue() : schema[0][0];
  if (version != DbValue(num(state.schema))) {
    difference = "the schema version is " + shown(version) + ", where the events record " + num(state.schema);
  }
  if (difference.empty()) difference = tableDifference(kEntitlements, entitlementRows, state.entitlements, entitlementRow);
  if (difference.empty()) difference = tableDifference(kSeats, seatRows, state.seats, seatRow);
  if (difference.empty()) difference = tableDifference(kLicenses, licenseRows, state.licenses, licenseRow);
  if (difference.empty()) difference = tableDifference(kUsers, userRows, state.users, userRow);
  if (difference.empty()) difference = tableDifference(kTokens, tokenRows, state.tokens, tokenRow);
  if (!difference.empty()) return bad(std::nullopt, "the tables do not fit the chain: " + difference);
  check.head = state.head;
  return true;
}

// The state at the last event verified is kept: each check reads only the events recorded since.
// When the last one verified is gone or changed (a transaction of this desk's that read its own
// events was rolled back, or the chain was rewritten), the chain is replayed from its start.
bool Ledger::catchUp(std::string& error) {
  if (verified_ && verified_->seq > 0) {
    DbRows rows;
    if (!backend_->run("SELECT hash FROM events WHERE seq = ?", {num(verified_->seq)}, &rows, error)) return false;
    if (rows.empty() || rows[0][0] != DbValue(verified_->head)) verified_.reset();
  }
  if (!verified_) verified_ = std::make_unique<LedgerState>();
  std::vector<LedgerEvent> recent;
  if (!eventsAfter(verified_->seq, recent, error)) return false;
  std::string problem;
  for (const LedgerEvent& event : recent) {
    if (chainLinkProblem(event, verified_->seq + 1, verified_->head, problem) ||
        !applyEvent(*verified_, event, problem)) {
      return unfit(problem, error);
    }
  }
  return true;
}

bool Ledger::unfit(const std::string& problem, std::string& error) {
  verified_.reset();
  return fail(error, name() + ": the ledger does not fit its chain (" + problem +
                         "); nothing is decided on it until it is mended: activation-desk log --verify names the fault");
}

bool Ledger::entitlementFitsChain(const std::string& code, std::string& error) {
  if (!catchUp(error)) return false;
  std::map<std::string, DbRow> entitlement, seats;
  if (const auto e = verified_->entitlements.find(code); e != verified_->entitlements.end()) {
    entitlement.emplace(code, entitlementRow(e->second));
    for (const std::int64_t id : e->second.held) seats.emplace(num(id), seatRow(verified_->seats.at(id)));
  }
  std::string difference;
  if (!rowsDiffer(*backend_, kEntitlements, "code = ?", {code}, entitlement, difference, error)) return false;
  if (difference.empty() &&
      !rowsDiffer(*backend_, kSeats, "entitlement = ? AND released IS NULL", {code}, seats, difference, error)) {
    return false;
  }
  return difference.empty() || unfit(difference, error);
}

bool Ledger::licenseFitsChain(const std::string& serial, std::string& error) {
  if (!catchUp(error)) return false;
  std::map<std::string, DbRow> license;
  if (const auto l = verified_->licenses.find(serial); l != verified_->licenses.end()) {
    license.emplace(serial, licenseRow(l->second));
  }
  std::string difference;
  if (!rowsDiffer(*backend_, kLicenses, "serial = ?", {serial}, license, difference, error)) return false;
  return difference.empty() || unfit(difference, error);
}

bool Ledger::userFitsChain(const std::string& userName, std::string& error) {
  if (!catchUp(error)) return false;
  std::map<std::string, DbRow> user;
  if (const auto u = verified_->users.find(userName); u != verified_->users.end()) {
    user.emplace(userName, userRow(u->second));
  }
  std::string difference;
  if (!rowsDiffer(*backend_, kUsers, "name = ?", {userName}, user, difference, error)) return false;
  return difference.empty() || unfit(difference, error);
}

bool Ledger::tokenFitsChain(const std::string& secretSha256, std::string& error) {
  if (!catchUp(error)) return false;
  std::map<std::string, DbRow> tokens;
  for (const auto& [id, token] : verified_->tokens) {
    if (token.secretSha256 == secretSha256 && !token.revoked) tokens.emplace(num(id), tokenRow(token));
  }
  std::string difference;
  if (!rowsDiffer(*backend_, kTokens, "secret_sha256 = ? AND revoked IS NULL", {secretSha256}, tokens, difference,
                  error)) {
    return false;
  }
  return difference.empty() || unfit(difference, error);
}
