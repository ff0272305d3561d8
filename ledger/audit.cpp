// SPDX-License-Identifier: Apache-2.0
// Whether the ledger is what its chain says: the chain's links, its recorded end, and every row
// of the tables against the state its events replay into. The whole ledger for log --verify; the
// rows a decision rests on, from the last event verified, before a grant or a sign-in.
#include <algorithm>
#include <cstdlib>
#include <set>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "ledger/ledger.h"
#include "ledger/rows.h"
#include "ledger/state.h"

using namespace ledgerrows;

namespace {

// A table as the state gives it: the rows by their key, each the columns after the key.
struct Table {
  const char* what;  // how a sentence names a row: "seat 3"
  const char* sql;   // its key, then the columns
  const char* insert;  // a row of them, in that order
  std::vector<const char*> columns;
  int hashed = -1;  // a column compared by its SHA-256 and never shown (a license, a password)
};

const Table kEntitlements = {"entitlement",
                             "SELECT code, licensee, seats, features, bind, match_count, ends, lease, suspended,"
                             " terms_version, created FROM entitlements",
                             "INSERT INTO entitlements (code, licensee, seats, features, bind, match_count, ends, lease,"
                             " suspended, terms_version, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             {"licensee", "seats", "features", "bind", "match_count", "ends", "lease", "suspended",
                              "terms_version", "created"}};
const Table kSeats = {"seat",
                      "SELECT id, entitlement, device, first_finger, disk, taken, released FROM seats",
                      "INSERT INTO seats (id, entitlement, device, first_finger, disk, taken, released)"
                      " VALUES (?, ?, ?, ?, ?, ?, ?)",
                      {"entitlement", "device", "first_finger", "disk", "taken", "released"}};
const Table kLicenses = {"license",
                         "SELECT serial, entitlement, seat, request_sha256, terms_version, license, issued,"
                         " expires, operator_name, event FROM licenses",
                         "INSERT INTO licenses (serial, entitlement, seat, request_sha256, terms_version, license,"
                         " issued, expires, operator_name, event) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         {"entitlement", "seat", "request_sha256", "terms_version", "license", "issued",
                          "expires", "operator_name", "event"},
                         4};
const Table kUsers = {"user", "SELECT name, role, password_hash, disabled, created FROM users",
                      "INSERT INTO users (name, role, password_hash, disabled, created) VALUES (?, ?, ?, ?, ?)",
                      {"role", "password", "disabled", "created"}, 1};
const Table kTokens = {"token", "SELECT id, name, role, secret_sha256, created, revoked FROM api_tokens",
                       "INSERT INTO api_tokens (id, name, role, secret_sha256, created, revoked) VALUES (?, ?, ?, ?, ?, ?)",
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
  if (event.seq < 1) {
    problem = "an event numbered by other than a whole number stands where event " + num(expectedSeq) + " belongs";
  } else if (event.seq != expectedSeq) {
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

// Replays `all` from the first event, checking each one's place, link and hash. False with
// `seq` and `problem` at the first event that does not fit.
bool replayChain(const std::vector<LedgerEvent>& all, LedgerState& state, std::int64_t& seq, std::string& problem) {
  for (std::size_t i = 0; i < all.size(); ++i) {
    const LedgerEvent& event = all[i];
    if (chainLinkProblem(event, static_cast<std::int64_t>(i) + 1, state.head, problem) ||
        !applyEvent(state, event, problem)) {
      seq = event.seq;
      return false;
    }
  }
  return true;
}

}  // namespace

Ledger::Ledger(std::unique_ptr<LedgerBackend> backend) : backend_(std::move(backend)) {}
Ledger::~Ledger() = default;

bool Ledger::chainStandsAt(int version, std::string& error) {
  std::vector<LedgerEvent> all;
  if (!events(all, error)) return false;
  LedgerState state;
  std::int64_t seq = 0;
  std::string problem;
  if (!replayChain(all, state, seq, problem)) {
    return fail(error, name() + ": the chain does not verify (" + problem + "); it is not migrated");
  }
  if (state.schema != version) {
    return fail(error, name() + ": the ledger says schema version " + num(version) + ", its chain " +
                           num(state.schema) + "; it is not migrated");
  }
  return true;
}

bool Ledger::verify(ChainCheck& check, const std::optional<std::string>& expect, std::string& error) {
  if (!backend_->beginRead(error)) return false;
  const bool ok = verifyHere(check, expect, error);
  backend_->rollback();
  return ok;
}

bool Ledger::verifyHere(ChainCheck& check, const std::optional<std::string>& expect, std::string& error) {
  check = ChainCheck();
  std::vector<LedgerEvent> all;
  DbRows head, schema, granted, entitlementRows, seatRows, licenseRows, userRows, tokenRows;
  const auto read = [&](const Table& table, DbRows& rows) {
    return backend_->run(std::string(table.sql) + " ORDER BY 1", {}, &rows, error);
  };
  if (!events(all, error) ||
      !backend_->run("SELECT value FROM meta WHERE key = 'chain_head'", {}, &head, error) ||
      !backend_->run("SELECT value FROM meta WHERE key = 'schema_version'", {}, &schema, error) ||
      !backend_->run("SELECT serial, event FROM licenses ORDER BY event", {}, &granted, error) ||
      !read(kEntitlements, entitlementRows) || !read(kSeats, seatRows) || !read(kLicenses, licenseRows) ||
      !read(kUsers, userRows) || !read(kTokens, tokenRows)) {
    return false;
  }
  check.events = static_cast<std::int64_t>(all.size());
  const auto bad = [&](std::optional<std::int64_t> seq, const std::string& problem) {
    check.intact = false;
    check.firstBad = seq;
    check.problem = problem;
    return true;
  };
  LedgerState state;
  std::string problem;
  std::int64_t badSeq = 0;
  if (!replayChain(all, state, badSeq, problem)) return bad(badSeq, problem);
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

// A decision rests on one part of the ledger: an entitlement's row, seats and licenses, the
// users, or the tokens. Before it is taken:
// - the part's events are replayed into the state they make, each against its hash; a desk keeps
//   that state and later reads only the part's events recorded since;
// - the whole chain is walked (each event in its place, following the one before, fitting its
//   hash) from the last event verified to its recorded end;
// - a desk holding the check secret keeps in the ledger, for each part, a mark of what it verified:
//   the event the chain was walked to, its hash, and a digest of the part's events up to it, made
//   with the secret. A new desk process trusts the chain up to a mark only when the part's events
//   up to it are still those digested and the marked event is still there as it was; it then walks
//   from the mark, not from the first event. Without a mark (or the secret) it walks the whole chain.
namespace {

const char kScopedEvents[] =
    "SELECT seq, at_time, operator_name, kind, entitlement, seat, serial, details, prev_hash, hash"
    " FROM events WHERE ";

std::string scopeDigest(const std::string& digest, const std::string& hash) { return sha256Hex(digest + hash); }

}  // namespace

std::string Ledger::checkMark(const std::string& scope, std::int64_t seq, const std::string& hash,
                              const std::string& digest) const {
  const std::string marked = num(seq) + " " + hash + " " + digest;
  const std::string message = "activation-desk checked " + scope + " " + marked;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (checkSecret_.empty() ||
      HMAC(EVP_sha256(), checkSecret_.data(), static_cast<int>(checkSecret_.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length) == nullptr) {
    return "";
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out = marked + " ";
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

bool Ledger::hashAt(std::int64_t seq, DbValue& hash, std::string& error) {
  DbRows rows;
  if (!backend_->run("SELECT hash FROM events WHERE seq = ?", {num(seq)}, &rows, error)) return false;
  hash = rows.empty() ? DbValue() : rows[0][0];
  return true;
}

// Walks the chain from event `from` (whose hash is `fromHash`, trusted) to its recorded end,
// unless this desk walked that stretch already.
bool Ledger::walkFrom(std::int64_t from, const std::string& fromHash, std::string& error) {
  VerifiedScopes& v = *verified_;
  if (v.walked && from >= v.walkedFrom && from <= v.walkedTo) {
    from = v.walkedTo;  // the stretch before is walked; the events since are not
  } else {
    v.walked = false;
  }
  std::string prev = v.walked ? v.walkedHash : fromHash;
  if (v.walked) {
    DbValue hash;
    if (!hashAt(from, hash, error)) return false;
    if (hash != DbValue(prev)) {  // rolled back, or rewritten: walked again from `from` as given
      v.walked = false;
      return walkFrom(v.walkedFrom, v.walkedFromHash, error);
    }
  }
  std::vector<LedgerEvent> recent;
  DbRows head;
  if (!eventsAfter(from, recent, error) ||
      !backend_->run("SELECT value FROM meta WHERE key = 'chain_head'", {}, &head, error)) {
    return false;
  }
  std::string problem;
  std::int64_t seq = from;
  for (const LedgerEvent& event : recent) {
    if (chainLinkProblem(event, seq + 1, prev, problem)) {
      v.walked = false;
      return unfit("", problem, error);
    }
    seq = event.seq;
    prev = event.hash;
  }
  if (head.empty() || str(head[0][0]) != num(seq) + " " + prev) {
    v.walked = false;
    return unfit("", "the chain's recorded end does not fit its last event", error);
  }
  if (!v.walked) {
    v.walkedFrom = from;
    v.walkedFromHash = fromHash;
  }
  v.walked = true;
  v.walkedTo = seq;
  v.walkedHash = prev;
  return true;
}

LedgerState* Ledger::caughtUp(const std::string& scope, const std::string& code, std::string& error) {
  if (!verified_) verified_ = std::make_unique<VerifiedScopes>();
  const std::string key = scope + code;
  LedgerState& state = verified_->scopes[key];
  if (state.seq > 0) {
    DbValue hash;
    if (!hashAt(state.seq, hash, error)) return nullptr;
    if (hash != DbValue(state.head)) state = LedgerState();  // rolled back, or rewritten
  }
  const bool fresh = state.seq == 0;
  state.partial = true;
  // A fresh replay may start the walk at the part's mark.
  std::int64_t markSeq = 0;
  std::string markHash = kChainStart, markDigest;
  if (fresh && !checkSecret_.empty()) {
    DbRows rows;
    if (!backend_->run("SELECT value FROM meta WHERE key = ?", {"checked " + key}, &rows, error)) return nullptr;
    const std::string mark = rows.empty() ? "" : str(rows[0][0]);
    const std::size_t space = mark.find(' ');
    const std::int64_t seq = space == std::string::npos ? 0 : std::strtoll(mark.c_str(), nullptr, 10);
    if (seq > 0 && mark.size() > space + 130) {
      const std::string hash = mark.substr(space + 1, 64), digest = mark.substr(space + 66, 64);
      if (checkMark(key, seq, hash, digest) == mark) {
        DbValue now;
        if (!hashAt(seq, now, error)) return nullptr;
        if (now != DbValue(hash)) {
          unfit(key, "event " + num(seq) + " is not the one a desk verified: the chain was rewritten", error);
          return nullptr;
        }
        markSeq = seq;
        markHash = hash;
        markDigest = digest;
      }
    }
  }
  std::string where;
  std::vector<DbValue> params;
  if (scope == "entitlement ") {
    where = "entitlement = ? AND seq > ?";
    params = {code, num(state.seq)};
  } else {
    where = scope == "users" ? "kind IN ('user-added', 'password-changed', 'user-disabled') AND seq > ?"
                             : "kind IN ('token-added', 'token-revoked') AND seq > ?";
    params = {num(state.seq)};
  }
  // The ledger's making and migrations: the schema each event was recorded under, and the values
  // older events left out.
  params.push_back(num(state.seq));
  DbRows rows;
  if (!backend_->run(std::string(kScopedEvents) + where + " UNION ALL " + kScopedEvents +
                         "kind IN ('ledger-created', 'ledger-migrated') AND seq > ? ORDER BY 1",
                     params, &rows, error)) {
    return nullptr;
  }
  std::string problem, digestAtMark = markSeq > 0 ? "" : markDigest;
  for (const DbRow& row : rows) {
    LedgerEvent event;
    const std::string seqText = str(row[0]);
    event.seq = !seqText.empty() && seqText.find_first_not_of("0123456789") == std::string::npos ? toInt(row[0]) : -1;
    event.at = toInt(row[1]);
    event.operatorName = str(row[2]);
    event.kind = str(row[3]);
    event.entitlement = row[4];
    event.seat = toOptInt(row[5]);
    event.serial = row[6];
    event.details = str(row[7]);
    event.prev = str(row[8]);
    event.hash = str(row[9]);
    if (event.seq < 1) {
      problem = "an event numbered by other than a whole number is among the events of " + key;
    } else if (sha256Hex(canonicalEvent(event)) != event.hash) {
      problem = "event " + num(event.seq) + " does not fit its hash: it was changed after it was recorded";
    }
    if (!problem.empty() || !applyEvent(state, event, problem)) {
      unfit(key, problem, error);
      return nullptr;
    }
    state.digest = scopeDigest(state.digest, event.hash);
    if (markSeq > 0 && event.seq <= markSeq) digestAtMark = state.digest;
  }
  if (markSeq > 0 && digestAtMark != markDigest) {
    unfit(key, "the events of " + key + " up to event " + num(markSeq) + " are not those a desk verified", error);
    return nullptr;
  }
  // The whole chain from where this desk can trust it: what it walked before, the part's mark, or
  // the first event.
  const bool walked = verified_->walked;
  if (!walkFrom(fresh ? markSeq : (walked ? verified_->walkedTo : 0), fresh ? markHash : (walked ? verified_->walkedHash : kChainStart), error)) {
    state = LedgerState();
    return nullptr;
  }
  return &state;
}

// After a check in a transaction that writes: the part's mark moves to the chain's end.
bool Ledger::keepMark(const std::string& key, const LedgerState& state, std::string& error) {
  if (checkSecret_.empty() || !verified_->walked) return true;
  const std::string mark = checkMark(key, verified_->walkedTo, verified_->walkedHash, state.digest);
  return !mark.empty() &&
         backend_->run("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                       {"checked " + key, mark}, nullptr, error);
}

bool Ledger::unfit(const std::string& scope, const std::string& problem, std::string& error) {
  if (verified_) verified_->scopes.erase(scope);
  return fail(error, name() + ": the ledger does not fit its chain (" + problem +
                         "); nothing is decided on it until it is mended: activation-desk log --verify names the fault");
}

bool Ledger::entitlementFitsChain(const std::string& code, std::string& error, const std::string* device,
                                  std::optional<std::int64_t> seat) {
  const LedgerState* state = caughtUp("entitlement ", code, error);
  if (state == nullptr) return false;
  const std::string key = "entitlement " + code;
  std::map<std::string, DbRow> entitlement, held, byId;
  std::size_t holds = 0;
  if (const auto e = state->entitlements.find(code); e != state->entitlements.end()) {
    entitlement.emplace(code, entitlementRow(e->second));
    holds = e->second.held.size();
    for (const std::int64_t id : e->second.held) {
      if (device != nullptr && state->seats.at(id).device == *device) held.emplace(num(id), seatRow(state->seats.at(id)));
    }
  }
  if (seat) {
    const auto s = state->seats.find(*seat);
    if (s != state->seats.end() && s->second.entitlement == code) byId.emplace(num(*seat), seatRow(s->second));
  }
  for (const auto* rows : {&held, &byId}) {
    for (const auto& [id, columns] : *rows) {
      if (!state->seats.at(std::strtoll(id.c_str(), nullptr, 10)).componentsKnown) {
        return unfit(key, "no event records the components of seat " + id, error);
      }
    }
  }
  // What the decision reads: the entitlement's row, how many seats it holds, the seat the
  // machine holds, and the seat it names.
  std::string difference;
  DbRows count;
  if (!rowsDiffer(*backend_, kEntitlements, "code = ?", {code}, entitlement, difference, error) ||
      !backend_->run("SELECT COUNT(*) FROM seats WHERE entitlement = ? AND released IS NULL", {code}, &count, error)) {
    return false;
  }
  if (difference.empty() && (count.empty() || toInt(count[0][0]) != static_cast<std::int64_t>(holds))) {
    difference = "entitlement " + code + " holds " + (count.empty() ? std::string("?") : str(count[0][0])) +
                 " seats in the table, where its events record " + num(static_cast<std::int64_t>(holds));
  }
  if (difference.empty() && device != nullptr &&
      !rowsDiffer(*backend_, kSeats, "entitlement = ? AND device = ? AND released IS NULL", {code, *device}, held,
                  difference, error)) {
    return false;
  }
  if (difference.empty() && seat &&
      !rowsDiffer(*backend_, kSeats, "id = ? AND entitlement = ?", {num(*seat), code}, byId, difference, error)) {
    return false;
  }
  if (!difference.empty()) return unfit(key, difference, error);
  return keepMark(key, *state, error);
}

bool Ledger::licenseFitsChain(const std::string& code, const std::string& serial, std::string& error) {
  const LedgerState* state = caughtUp("entitlement ", code, error);
  if (state == nullptr) return false;
  std::map<std::string, DbRow> license;
  if (const auto l = state->licenses.find(serial); l != state->licenses.end()) {
    license.emplace(serial, licenseRow(l->second));
  }
  std::string difference;
  if (!rowsDiffer(*backend_, kLicenses, "serial = ?", {serial}, license, difference, error)) return false;
  return difference.empty() || unfit("entitlement " + code, difference, error);
}

bool Ledger::userFitsChain(const std::string& userName, std::string& error, bool keep) {
  const LedgerState* state = caughtUp("users", "", error);
  if (state == nullptr) return false;
  std::map<std::string, DbRow> user;
  if (const auto u = state->users.find(userName); u != state->users.end()) {
    user.emplace(userName, userRow(u->second));
  }
  std::string difference;
  if (!rowsDiffer(*backend_, kUsers, "name = ?", {userName}, user, difference, error)) return false;
  if (difference.empty() && state->users.count(userName) != 0 && !state->users.at(userName).credential) {
    difference = "no event records the password of user " + shownName(userName);
  }
  if (!difference.empty()) return unfit("users", difference, error);
  return !keep || keepMark("users", *state, error);
}

bool Ledger::tokenFitsChain(const std::string& secretSha256, std::string& error) {
  const LedgerState* state = caughtUp("tokens", "", error);
  if (state == nullptr) return false;
  std::map<std::string, DbRow> tokens;
  for (const auto& [id, token] : state->tokens) {
    if (token.secretSha256 == secretSha256 && !token.revoked) tokens.emplace(num(id), tokenRow(token));
  }
  std::string difference;
  if (!rowsDiffer(*backend_, kTokens, "secret_sha256 = ? AND revoked IS NULL", {secretSha256}, tokens, difference,
                  error)) {
    return false;
  }
  return difference.empty() || unfit("tokens", difference, error);
}

bool Ledger::tokensFitChain(std::string& error) {
  const LedgerState* state = caughtUp("tokens", "", error);
  if (state == nullptr) return false;
  std::map<std::string, DbRow> tokens;
  for (const auto& [id, token] : state->tokens) tokens.emplace(num(id), tokenRow(token));
  std::string difference;
  for (const auto& [id, token] : state->tokens) {
    if (!token.secretSha256) return unfit("tokens", "no event records the secret of token " + num(id), error);
  }
  if (!rowsDiffer(*backend_, kTokens, "1 = 1", {}, tokens, difference, error)) return false;
  if (!difference.empty()) return unfit("tokens", difference, error);
  return keepMark("tokens", *state, error);
}

bool Ledger::importLedger(const LedgerImport& in, const std::function<bool(std::string& error)>& agrees,
                          ChainCheck& check, std::string& error) {
  LedgerState state;
  std::int64_t seq = 0;
  std::string problem;
  if (in.events.empty()) return fail(error, "the export holds no events");
  if (!replayChain(in.events, state, seq, problem) || !stateComplete(state, problem)) {
    return fail(error, "the export's chain does not verify: " + problem);
  }
  if (state.schema != kLedgerSchemaVersion) {
    return fail(error, "the export is of schema version " + num(state.schema) + ", this activation-desk's is " +
                           num(kLedgerSchemaVersion) + ": export it with this version");
  }
  // Each text the export holds is the one its event records, and each one recorded is there.
  for (const auto& [serial, license] : state.licenses) {
    const auto text = in.licenses.find(serial);
    if (text == in.licenses.end()) return fail(error, "license " + shownName(serial) + ": the export holds no text for it");
    if (sha256Hex(text->second) != license.textSha256) {
      return fail(error, "license " + shownName(serial) + ": its text is not the one its event records");
    }
  }
  for (const auto& [name, user] : state.users) {
    const auto hash = in.passwords.find(name);
    if (hash == in.passwords.end()) return fail(error, "user " + shownName(name) + ": the export holds no password for them");
    if (sha256Hex(hash->second) != user.credential) {
      return fail(error, "user " + shownName(name) + ": their password is not the one the events record");
    }
  }
  if (in.licenses.size() != state.licenses.size() || in.passwords.size() != state.users.size()) {
    return fail(error, "the export holds a license or a user that no event recorded");
  }

  int from = 0;
  if (!mayBuildHere(from, error) || !backend_->prepareWriting(error)) return false;
  const std::string taken = name() + ": a ledger already; import builds only in a new file or an empty database";
  if (from != 0) return fail(error, taken);
  if (!backend_->beginWrite(error)) return false;
  bool ok = mayBuildHere(from, error) && (from == 0 || fail(error, taken)) && buildSchema(0, error) &&
            backend_->run("INSERT INTO meta (key, value) VALUES ('schema_version', ?), ('chain_head', ?)",
                          {num(kLedgerSchemaVersion), num(state.seq) + " " + state.head}, nullptr, error);
  for (std::size_t i = 0; ok && i < in.events.size(); ++i) {
    const LedgerEvent& e = in.events[i];
    ok = backend_->run("INSERT INTO events (seq, at_time, operator_name, kind, entitlement, seat, serial, details,"
                       " prev_hash, hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       {num(e.seq), num(e.at), e.operatorName, e.kind, e.entitlement, optNum(e.seat), e.serial,
                        e.details, e.prev, e.hash},
                       nullptr, error);
  }
  const auto insert = [&](const Table& table, const std::string& key, DbRow row) {
    row.insert(row.begin(), key);
    return backend_->run(table.insert, row, nullptr, error);
  };
  for (auto it = state.entitlements.begin(); ok && it != state.entitlements.end(); ++it) {
    ok = insert(kEntitlements, it->first, entitlementRow(it->second));
  }
  for (auto it = state.seats.begin(); ok && it != state.seats.end(); ++it) {
    ok = insert(kSeats, num(it->first), seatRow(it->second));
  }
  for (auto it = state.licenses.begin(); ok && it != state.licenses.end(); ++it) {
    DbRow row = licenseRow(it->second);
    row[static_cast<std::size_t>(kLicenses.hashed)] = in.licenses.at(it->first);
    ok = insert(kLicenses, it->first, row);
  }
  for (auto it = state.users.begin(); ok && it != state.users.end(); ++it) {
    DbRow row = userRow(it->second);
    row[static_cast<std::size_t>(kUsers.hashed)] = in.passwords.at(it->first);
    ok = insert(kUsers, it->first, row);
  }
  for (auto it = state.tokens.begin(); ok && it != state.tokens.end(); ++it) {
    ok = insert(kTokens, num(it->first), tokenRow(it->second));
  }
  // What was built is checked as log --verify checks it, before it is kept.
  ok = ok && verifyHere(check, std::nullopt, error) &&
       (check.intact || fail(error, name() + ": the imported ledger does not verify: " + check.problem)) &&
       agrees(error);
  if (ok && backend_->commit(error)) return true;
  backend_->rollback();
  return false;
}
