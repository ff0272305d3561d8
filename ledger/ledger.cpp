// SPDX-License-Identifier: Apache-2.0
#include "ledger/ledger.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "keyholder/grant_terms.h"
#include "ledger/code.h"
#include "license/license_body.h"
#include "license/utc_time.h"
#include "text/text_escape.h"

namespace {

// The schema of version 1. Column names avoid words either database reserves.
const char* const kSchema1[] = {
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE entitlements (code TEXT PRIMARY KEY, licensee TEXT NOT NULL,"
    " seats INTEGER NOT NULL CHECK (seats >= 1), features TEXT NOT NULL, bind TEXT NOT NULL,"
    " match_count INTEGER NOT NULL, ends BIGINT, lease BIGINT,"
    " suspended INTEGER NOT NULL CHECK (suspended IN (0, 1)),"
    " terms_version INTEGER NOT NULL, created BIGINT NOT NULL)",
    "CREATE TABLE seats (id BIGINT PRIMARY KEY,"
    " entitlement TEXT NOT NULL REFERENCES entitlements (code), device TEXT NOT NULL,"
    " first_finger TEXT, disk TEXT, taken BIGINT NOT NULL, released BIGINT)",
    // One held seat per machine and entitlement, whatever a desk decides.
    "CREATE UNIQUE INDEX seats_held ON seats (entitlement, device) WHERE released IS NULL",
    "CREATE TABLE licenses (serial TEXT PRIMARY KEY,"
    " entitlement TEXT NOT NULL REFERENCES entitlements (code),"
    " seat BIGINT NOT NULL REFERENCES seats (id), request_sha256 TEXT NOT NULL,"
    " terms_version INTEGER NOT NULL, license TEXT NOT NULL, issued BIGINT NOT NULL,"
    " expires BIGINT, operator_name TEXT NOT NULL, event BIGINT NOT NULL UNIQUE)",
    "CREATE INDEX licenses_seat ON licenses (seat, event)",
    "CREATE TABLE events (seq BIGINT PRIMARY KEY, at_time BIGINT NOT NULL,"
    " operator_name TEXT NOT NULL, kind TEXT NOT NULL, entitlement TEXT, seat BIGINT,"
    " serial TEXT, details TEXT NOT NULL, prev_hash TEXT NOT NULL, hash TEXT NOT NULL)",
};

// Version 2: who signs in to the web desk, and the API's tokens (only their secrets' SHA-256).
const char* const kSchema2[] = {
    "CREATE TABLE users (name TEXT PRIMARY KEY,"
    " role TEXT NOT NULL CHECK (role IN ('admin', 'staff', 'viewer')),"
    " password_hash TEXT NOT NULL, disabled INTEGER NOT NULL CHECK (disabled IN (0, 1)),"
    " created BIGINT NOT NULL)",
    "CREATE TABLE api_tokens (id BIGINT PRIMARY KEY, name TEXT NOT NULL,"
    " role TEXT NOT NULL CHECK (role IN ('staff', 'viewer')), secret_sha256 TEXT NOT NULL UNIQUE,"
    " created BIGINT NOT NULL, revoked BIGINT)",
};

// Each migration takes a ledger from the version before it to its own; migrations[0] makes
// version 1 from nothing. A newer schema appends its statements here.
struct Migration {
  const char* const* statements;
  std::size_t count;
};
const Migration kMigrations[] = {{kSchema1, sizeof kSchema1 / sizeof kSchema1[0]},
                                 {kSchema2, sizeof kSchema2 / sizeof kSchema2[0]}};
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kLedgerSchemaVersion,
              "one migration for each schema version");

bool fail(std::string& error, const std::string& message) {
  error = message;
  return false;
}

std::string num(std::int64_t value) { return std::to_string(value); }
DbValue optNum(const std::optional<std::int64_t>& value) {
  return value ? DbValue(num(*value)) : DbValue();
}
std::int64_t toInt(const DbValue& value) {
  return value ? std::strtoll(value->c_str(), nullptr, 10) : 0;
}
// A text column: a NULL written behind the desk's back reads as empty, never as a crash.
std::string str(const DbValue& value) { return value.value_or(""); }
std::optional<std::int64_t> toOptInt(const DbValue& value) {
  return value ? std::optional<std::int64_t>(toInt(value)) : std::nullopt;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : ",") + word;
  return out;
}
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    words.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return words;
}

std::string jsonList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? "," : "") + jsonString(words[i]);
  return out + "]";
}
std::string jsonTime(const std::optional<std::int64_t>& time) {
  return time ? jsonString(formatUtcTime(*time)) : "null";
}
std::string jsonOpt(const std::optional<std::string>& text) {
  return text ? jsonString(*text) : "null";
}

const char kEntitlementColumns[] =
    "code, licensee, seats, features, bind, match_count, ends, lease, suspended, terms_version,"
    " created, (SELECT COUNT(*) FROM seats s WHERE s.entitlement = e.code AND s.released IS NULL)";

Entitlement entitlementOf(const DbRow& row) {
  Entitlement e;
  e.code = str(row[0]);
  e.terms.licensee = str(row[1]);
  e.terms.seats = static_cast<int>(toInt(row[2]));
  e.terms.features = split(str(row[3]));
  e.terms.bind = split(str(row[4]));
  e.terms.match = static_cast<int>(toInt(row[5]));
  e.terms.ends = toOptInt(row[6]);
  e.terms.lease = toOptInt(row[7]);
  e.suspended = toInt(row[8]) != 0;
  e.termsVersion = static_cast<int>(toInt(row[9]));
  e.created = toInt(row[10]);
  e.held = static_cast<int>(toInt(row[11]));
  return e;
}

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

const char kLicenseColumns[] =
    "serial, entitlement, seat, request_sha256, license, issued, expires, operator_name";

LicenseRecord licenseOf(const DbRow& row) {
  LicenseRecord license;
  license.serial = str(row[0]);
  license.entitlement = str(row[1]);
  license.seat = toInt(row[2]);
  license.requestSha256 = str(row[3]);
  license.text = str(row[4]);
  license.issued = toInt(row[5]);
  license.expires = toOptInt(row[6]);
  license.operatorName = str(row[7]);
  return license;
}

// The entitlement's terms as JSON members, for events.
std::string termsDetails(const EntitlementTerms& terms) {
  return "{\"bind\":" + jsonList(terms.bind) + ",\"ends\":" + jsonTime(terms.ends) +
         ",\"features\":" + jsonList(terms.features) + ",\"lease\":" +
         (terms.lease ? jsonString(leaseText(terms.lease)) : "null") +
         ",\"licensee\":" + jsonString(terms.licensee) + ",\"match\":" + num(terms.match) +
         ",\"seats\":" + num(terms.seats) + "}";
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

bool parseLease(const std::string& text, std::optional<std::int64_t>& lease, std::string& error) {
  if (text == "none") {
    lease.reset();
    return true;
  }
  if (text.size() < 2 || text.size() > 6 || text.back() != 'd' ||
      text.find_first_not_of("0123456789") != text.size() - 1 || text[0] == '0') {
    return fail(error, "--lease '" + text + "' is not a number of days (like 30d) or none");
  }
  const std::int64_t days = std::stoll(text.substr(0, text.size() - 1));
  if (days > 36500) return fail(error, "--lease '" + text + "' is more than 36500 days");
  lease = days * 86400;
  return true;
}

std::string leaseText(const std::optional<std::int64_t>& lease) {
  return lease ? num(*lease / 86400) + "d" : "none";
}

bool checkEntitlementTerms(EntitlementTerms& terms, std::int64_t now, std::string& error) {
  if (terms.seats < 1 || terms.seats > 1000000) {
    return fail(error, "--seats must be a whole number from 1 to 1000000");
  }
  GrantTerms grant;
  grant.licensee = terms.licensee;
  grant.features = terms.features;
  grant.bind = terms.bind;
  if (terms.match > 0) grant.match = terms.match;
  grant.expires = terms.ends;
  if (!checkTerms(grant, now, error)) {
    // The grant's options are named as this tool names them.
    if (error.rfind("--expires", 0) == 0) error.replace(0, 9, "--ends");
    return false;
  }
  terms.features = grant.features;
  // The license of these terms at its largest (every component bound, an expiry) must fit in a
  // license, or each grant would seat a machine with a license no checker reads.
  LicensePayload largest;
  largest.serial = std::string(32, '0');
  largest.licensee = terms.licensee;
  largest.expires = largest.issued = largest.notBefore = 253402300799;  // 9999-12-31T23:59:59Z
  largest.features = terms.features;
  for (const char* name : {"device", "disk", "first"}) largest.components[name] = std::string(32, '0');
  const std::size_t size = renderLicensePayload(largest).size();
  if (size > kMaxLicensePayload) {
    return fail(error, "the features and licensee make a license of " + num(static_cast<std::int64_t>(size)) +
                           " bytes, more than the " + num(static_cast<std::int64_t>(kMaxLicensePayload)) +
                           " a license holds");
  }
  return true;
}

std::unique_ptr<Ledger> Ledger::open(const std::string& address, bool creating, int busyMs,
                                     std::string& error) {
  std::unique_ptr<LedgerBackend> backend;
  if (address.rfind("postgresql://", 0) == 0 || address.rfind("postgres://", 0) == 0) {
    backend = openPostgresBackend(address, busyMs, error);
  } else {
    const std::string path = address.rfind("sqlite:", 0) == 0 ? address.substr(7) : address;
    if (path.empty()) {
      error = "sqlite: names no file";
      return nullptr;
    }
    backend = openSqliteBackend(path, creating, busyMs, error);
  }
  if (!backend) return nullptr;
  std::unique_ptr<Ledger> ledger(new Ledger(std::move(backend)));
  if (!creating && !ledger->checkSchema(error)) return nullptr;
  return ledger;
}

bool Ledger::schemaVersion(int& version, std::string& error) {
  bool exists = false;
  if (!backend_->hasTable("meta", exists, error)) return false;
  version = 0;
  if (!exists) return true;
  DbRows rows;
  if (!backend_->run("SELECT value FROM meta WHERE key = 'schema_version'", {}, &rows, error)) {
    return false;
  }
  if (rows.empty() || !rows[0][0]) return fail(error, name() + ": not a ledger (no schema version)");
  version = static_cast<int>(toInt(rows[0][0]));
  if (version < 1) return fail(error, name() + ": not a ledger (a schema version of " + *rows[0][0] + ")");
  return true;
}

bool Ledger::checkSchema(std::string& error) {
  int version = 0;
  if (!schemaVersion(version, error)) return false;
  if (version == 0) {
    return fail(error, name() + ": not a ledger (no schema version; activation-desk init makes one)");
  }
  if (version > kLedgerSchemaVersion) {
    return fail(error, name() + ": the ledger has schema version " + num(version) +
                           ", newer than this activation-desk knows (" +
                           num(kLedgerSchemaVersion) + "); use a newer activation-desk");
  }
  if (version < kLedgerSchemaVersion) {
    int from = 0;
    return init("activation-desk", static_cast<std::int64_t>(std::time(nullptr)), from, error);
  }
  return true;
}

bool Ledger::init(const std::string& operatorName, std::int64_t now, int& from,
                  std::string& error) {
  if (!backend_->beginWrite(error)) return false;
  bool ok = schemaVersion(from, error);
  if (ok && from > kLedgerSchemaVersion) {
    ok = fail(error, name() + ": the ledger has schema version " + num(from) +
                         ", newer than this activation-desk knows (" +
                         num(kLedgerSchemaVersion) + "); use a newer activation-desk");
  }
  // A database that holds a ledger's tables but no version is someone's damaged ledger, not an
  // empty one: init never builds over it.
  for (const char* table : {"entitlements", "seats", "licenses", "events"}) {
    bool exists = false;
    if (!ok || from != 0) break;
    if (!backend_->hasTable(table, exists, error)) {
      ok = false;
    } else if (exists) {
      ok = fail(error, name() + ": not a ledger (a table '" + table +
                           "' but no schema version); init makes a ledger only where there is none");
    }
  }
  for (int version = from + 1; ok && version <= kLedgerSchemaVersion; ++version) {
    const Migration& migration = kMigrations[version - 1];
    for (std::size_t i = 0; ok && i < migration.count; ++i) {
      ok = backend_->run(migration.statements[i], {}, nullptr, error);
    }
  }
  if (ok && from == 0) {
    ok = backend_->run("INSERT INTO meta (key, value) VALUES ('schema_version', ?),"
                       " ('chain_head', ?)",
                       {num(kLedgerSchemaVersion), std::string("0 ") + kChainStart}, nullptr,
                       error);
  } else if (ok && from < kLedgerSchemaVersion) {
    ok = backend_->run("UPDATE meta SET value = ? WHERE key = 'schema_version'",
                       {num(kLedgerSchemaVersion)}, nullptr, error);
  }
  if (ok && from < kLedgerSchemaVersion) {
    LedgerEvent event;
    event.at = now;
    event.operatorName = operatorName;
    event.kind = from == 0 ? "ledger-created" : "ledger-migrated";
    event.details = "{\"from\":" + num(from) + ",\"to\":" + num(kLedgerSchemaVersion) + "}";
    ok = appendEvent(event, error);
  }
  if (ok && backend_->commit(error)) return true;
  backend_->rollback();
  return false;
}

bool Ledger::appendEvent(LedgerEvent event, std::string& error) {
  DbRows rows;
  if (!backend_->run(std::string("SELECT value FROM meta WHERE key = 'chain_head'") +
                         backend_->lockClause(),
                     {}, &rows, error)) {
    return false;
  }
  if (rows.empty() || !rows[0][0]) return fail(error, name() + ": the ledger has no chain head");
  const std::string& head = *rows[0][0];
  const std::size_t space = head.find(' ');
  if (space == std::string::npos) return fail(error, name() + ": the chain head is damaged");
  event.seq = std::strtoll(head.c_str(), nullptr, 10) + 1;
  event.prev = head.substr(space + 1);
  event.hash = sha256Hex(canonicalEvent(event));
  if (event.hash.empty()) return fail(error, "SHA-256 cannot be computed");
  return backend_->run("INSERT INTO events (seq, at_time, operator_name, kind, entitlement, seat,"
                       " serial, details, prev_hash, hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       {num(event.seq), num(event.at), event.operatorName, event.kind,
                        event.entitlement, optNum(event.seat), event.serial, event.details,
                        event.prev, event.hash},
                       nullptr, error) &&
         backend_->run("UPDATE meta SET value = ? WHERE key = 'chain_head'",
                       {num(event.seq) + " " + event.hash}, nullptr, error);
}

bool Ledger::readEntitlement(const std::string& code, bool lock, std::optional<Entitlement>& out,
                             std::string& error) {
  DbRows rows;
  if (!backend_->run(std::string("SELECT ") + kEntitlementColumns +
                         " FROM entitlements e WHERE code = ?" + (lock ? backend_->lockClause() : ""),
                     {code}, &rows, error)) {
    return false;
  }
  out.reset();
  if (!rows.empty()) out = entitlementOf(rows[0]);
  return true;
}

bool Ledger::addEntitlement(const EntitlementTerms& terms, const std::string& operatorName,
                            std::int64_t now, Entitlement& added, std::string& error) {
  added = Entitlement();
  added.code = newEntitlementCode(error);
  if (added.code.empty()) return false;
  added.terms = terms;
  added.created = now;
  if (!backend_->beginWrite(error)) return false;
  LedgerEvent event;
  event.at = now;
  event.operatorName = operatorName;
  event.kind = "entitlement-added";
  event.entitlement = added.code;
  event.details = termsDetails(terms);
  const bool ok =
      backend_->run("INSERT INTO entitlements (code, licensee, seats, features, bind, match_count,"
                    " ends, lease, suspended, terms_version, created)"
                    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 1, ?)",
                    {added.code, terms.licensee, num(terms.seats), joined(terms.features),
                     joined(terms.bind), num(terms.match), optNum(terms.ends), optNum(terms.lease),
                     num(now)},
                    nullptr, error) &&
      appendEvent(event, error);
  if (ok && backend_->commit(error)) return true;
  backend_->rollback();
  return false;
}

bool Ledger::entitlements(std::vector<Entitlement>& out, std::string& error) {
  DbRows rows;
  if (!backend_->run(std::string("SELECT ") + kEntitlementColumns +
                         " FROM entitlements e ORDER BY created, code",
                     {}, &rows, error)) {
    return false;
  }
  out.clear();
  for (const DbRow& row : rows) out.push_back(entitlementOf(row));
  return true;
}

bool Ledger::entitlement(const std::string& code, Entitlement& out, std::string& error) {
  std::optional<Entitlement> found;
  if (!readEntitlement(code, false, found, error)) return false;
  if (!found) return fail(error, "no entitlement " + code + " in " + name());
  out = *found;
  return true;
}

bool Ledger::changeEntitlement(const std::string& code, const EntitlementTerms& terms,
                               const std::string& operatorName, std::int64_t now,
                               Entitlement& changed, std::string& error) {
  const TermsEdit replace = [&terms](EntitlementTerms& edited, std::string&) {
    edited = terms;
    return true;
  };
  return changeEntitlement(code, replace, operatorName, now, changed, error);
}

bool Ledger::changeEntitlement(const std::string& code, const TermsEdit& edit,
                               const std::string& operatorName, std::int64_t now,
                               Entitlement& changed, std::string& error) {
  if (!backend_->beginWrite(error)) return false;
  std::optional<Entitlement> found;
  bool ok = readEntitlement(code, true, found, error);
  if (ok && !found) ok = fail(error, "no entitlement " + code + " in " + name());
  EntitlementTerms terms;
  if (ok) {
    terms = found->terms;
    ok = edit(terms, error);
  }
  if (ok) {
    changed = *found;
    changed.terms = terms;
    const bool differs = termsDetails(terms) != termsDetails(found->terms);
    if (differs) ++changed.termsVersion;
    LedgerEvent event;
    event.at = now;
    event.operatorName = operatorName;
    event.kind = "entitlement-changed";
    event.entitlement = code;
    event.details = termsDetails(terms);
    ok = !differs ||
         (backend_->run("UPDATE entitlements SET licensee = ?, seats = ?, features = ?, bind = ?,"
                        " match_count = ?, ends = ?, lease = ?, terms_version = ? WHERE code = ?",
                        {terms.licensee, num(terms.seats), joined(terms.features),
                         joined(terms.bind), num(terms.match), optNum(terms.ends),
                         optNum(terms.lease), num(changed.termsVersion), code},
                        nullptr, error) &&
          appendEvent(event, error));
  }
  if (ok && backend_->commit(error)) return true;
  backend_->rollback();
  return false;
}

bool Ledger::setSuspended(const std::string& code, bool suspended, const std::string& operatorName,
                          std::int64_t now, Entitlement& changed, std::string& error) {
  if (!backend_->beginWrite(error)) return false;
  std::optional<Entitlement> found;
  bool ok = readEntitlement(code, true, found, error);
  if (ok && !found) ok = fail(error, "no entitlement " + code + " in " + name());
  if (ok && found->suspended == suspended) {
    ok = fail(error, "entitlement " + code + (suspended ? " is suspended already" : " is not suspended"));
  }
  if (ok) {
    changed = *found;
    changed.suspended = suspended;
    LedgerEvent event;
    event.at = now;
    event.operatorName = operatorName;
    event.kind = suspended ? "entitlement-suspended" : "entitlement-resumed";
    event.entitlement = code;
    event.details = "{}";
    ok = backend_->run("UPDATE entitlements SET suspended = ? WHERE code = ?",
                       {num(suspended ? 1 : 0), code}, nullptr, error) &&
         appendEvent(event, error);
  }
  if (ok && backend_->commit(error)) return true;
  backend_->rollback();
  return false;
}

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

bool Ledger::decideGrant(const GrantRequest& request, const LicenseSigner& sign,
                         GrantOutcome& outcome, std::string& error) {
  const std::string& code = request.code;
  const std::int64_t now = request.now;
  std::optional<Entitlement> found;
  if (!readEntitlement(code, true, found, error)) return false;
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
  const std::map<std::string, std::string> offered = offeredComponents(request.members);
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
    if (!backend_->run("SELECT COALESCE(MAX(id), 0) + 1 FROM seats", {}, &rows, error)) return false;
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
  event.details = "{\"device\":" + jsonString(device) + ",\"expires\":" +
                  jsonTime(payload.expires) + ",\"license\":" + jsonString(sha256Hex(text)) +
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
                     Seat& released, std::string& error) {
  if (!backend_->beginWrite(error)) return false;
  DbRows rows;
  bool ok = backend_->run(std::string("SELECT ") + kSeatColumns + " FROM seats s WHERE id = ?",
                          {num(id)}, &rows, error);
  if (ok && rows.empty()) ok = fail(error, "no seat " + num(id) + " in " + name());
  if (ok) {
    released = seatOf(rows[0]);
    if (released.released) ok = fail(error, "seat " + num(id) + " was released already");
  }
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

bool Ledger::license(const std::string& serial, LicenseRecord& out, std::string& error) {
  DbRows rows;
  if (!backend_->run(std::string("SELECT ") + kLicenseColumns + " FROM licenses WHERE serial = ?",
                     {serial}, &rows, error)) {
    return false;
  }
  if (rows.empty()) return fail(error, "no license " + serial + " in " + name());
  out = licenseOf(rows[0]);
  return true;
}

bool Ledger::licenses(std::vector<LicenseRecord>& out, std::string& error) {
  DbRows rows;
  if (!backend_->run(std::string("SELECT ") + kLicenseColumns + " FROM licenses ORDER BY event", {},
                     &rows, error)) {
    return false;
  }
  out.clear();
  for (const DbRow& row : rows) out.push_back(licenseOf(row));
  return true;
}

bool Ledger::events(std::vector<LedgerEvent>& out, std::string& error) {
  DbRows rows;
  if (!backend_->run("SELECT seq, at_time, operator_name, kind, entitlement, seat, serial, details,"
                     " prev_hash, hash FROM events ORDER BY seq",
                     {}, &rows, error)) {
    return false;
  }
  out.clear();
  for (const DbRow& row : rows) {
    LedgerEvent event;
    event.seq = toInt(row[0]);
    event.at = toInt(row[1]);
    event.operatorName = row[2].value_or("");
    event.kind = row[3].value_or("");
    event.entitlement = row[4];
    event.seat = toOptInt(row[5]);
    event.serial = row[6];
    event.details = row[7].value_or("");
    event.prev = row[8].value_or("");
    event.hash = row[9].value_or("");
    out.push_back(std::move(event));
  }
  return true;
}

bool Ledger::readConsistently(const std::function<bool(std::string& error)>& reads,
                              std::string& error) {
  if (!backend_->beginRead(error)) return false;
  const bool ok = reads(error);
  backend_->rollback();
  return ok;
}

bool Ledger::verify(ChainCheck& check, std::string& error) {
  check = ChainCheck();
  if (!backend_->beginRead(error)) return false;
  std::vector<LedgerEvent> all;
  DbRows head;
  const bool ok = events(all, error) &&
                  backend_->run("SELECT value FROM meta WHERE key = 'chain_head'", {}, &head, error);
  backend_->rollback();
  if (!ok) return false;
  check.events = static_cast<std::int64_t>(all.size());
  const auto bad = [&](std::int64_t seq, const std::string& problem) {
    check.intact = false;
    check.firstBad = seq;
    check.problem = problem;
    return true;
  };
  std::string prev = kChainStart;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const LedgerEvent& event = all[i];
    const std::int64_t expected = static_cast<std::int64_t>(i) + 1;
    if (event.seq != expected) {
      return bad(event.seq, "event " + num(event.seq) + " stands where event " + num(expected) +
                                " belongs: an event before it was removed or renumbered");
    }
    if (event.prev != prev) {
      return bad(event.seq, "event " + num(event.seq) + " does not follow the event before it"
                                " (its previous hash differs): an event was changed, removed or"
                                " moved");
    }
    if (sha256Hex(canonicalEvent(event)) != event.hash) {
      return bad(event.seq, "event " + num(event.seq) +
                                " does not fit its hash: it was changed after it was recorded");
    }
    prev = event.hash;
  }
  const std::string recorded = head.empty() || !head[0][0] ? "" : *head[0][0];
  const std::string end = num(check.events) + " " + prev;
  if (recorded != end) {
    const std::int64_t headSeq = std::strtoll(recorded.c_str(), nullptr, 10);
    return bad(check.events + 1,
               headSeq > check.events
                   ? "event " + num(check.events + 1) + " is missing: the ledger recorded " +
                         num(headSeq) + " events, the chain ends at " + num(check.events)
                   : "the chain's recorded end (" + recorded + ") does not fit its last event");
  }
  return true;
}

std::string entitlementJson(const Entitlement& e) {
  return "{\"code\":" + jsonString(e.code) + ",\"licensee\":" + jsonString(e.terms.licensee) +
         ",\"status\":" + (e.suspended ? "\"suspended\"" : "\"active\"") +
         ",\"seats\":" + num(e.terms.seats) + ",\"held\":" + num(e.held) +
         ",\"features\":" + jsonList(e.terms.features) + ",\"bind\":" + jsonList(e.terms.bind) +
         ",\"match\":" + num(e.terms.match > 0 ? e.terms.match : static_cast<int>(e.terms.bind.size())) +
         ",\"ends\":" + jsonTime(e.terms.ends) + ",\"lease\":" +
         (e.terms.lease ? jsonString(leaseText(e.terms.lease)) : "null") +
         ",\"termsVersion\":" + num(e.termsVersion) + ",\"created\":" + jsonTime(e.created) + "}";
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

std::string licenseJson(const LicenseRecord& l, bool withText) {
  return "{\"serial\":" + jsonString(l.serial) + ",\"entitlement\":" + jsonString(l.entitlement) +
         ",\"seat\":" + num(l.seat) + ",\"request\":" + jsonString(l.requestSha256) +
         ",\"issued\":" + jsonTime(l.issued) + ",\"expires\":" + jsonTime(l.expires) +
         ",\"operator\":" + jsonString(l.operatorName) +
         (withText ? ",\"license\":" + jsonString(l.text) : "") + "}";
}

std::string eventJson(const LedgerEvent& e) {
  return "{\"seq\":" + num(e.seq) + ",\"at\":" + jsonTime(e.at) + ",\"operator\":" +
         jsonString(e.operatorName) + ",\"kind\":" + jsonString(e.kind) +
         ",\"entitlement\":" + jsonOpt(e.entitlement) + ",\"seat\":" +
         (e.seat ? num(*e.seat) : "null") + ",\"serial\":" + jsonOpt(e.serial) +
         ",\"details\":" + jsonString(e.details) + ",\"prev\":" + jsonString(e.prev) +
         ",\"hash\":" + jsonString(e.hash) + "}";
}
