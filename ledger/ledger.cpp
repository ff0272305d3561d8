// SPDX-License-Identifier: Apache-2.0
// The ledger's frame: opening it, its schema and their migrations, the event chain every change
// is appended to and verified by, consistent reads. Entitlements, grants and seats, and the
// records read back live in entitlements.cpp, grants.cpp and records.cpp.
#include "ledger/ledger.h"

#include <algorithm>
#include <cstdlib>

#include "ledger/rows.h"
#include "ledger/state.h"
#include "ledger/tables.h"

using namespace ledgerrows;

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
// Most statements are both databases'; those in which they differ are each database's own, run
// after the common ones.
struct Statements {
  const char* const* list = nullptr;
  std::size_t count = 0;
};
struct Migration {
  Statements both, sqlite, postgres;
};
// Version 3: events record everything they change (a seat's components, a password's and a
// token's hashes), and the migration event records those of the rows made before. The events of
// one entitlement, and those of one kind, are found without reading the whole chain: a desk
// checks the rows it decides on against them.
const char* const kSchema3[] = {
    "CREATE INDEX events_entitlement ON events (entitlement, seq)",
    "CREATE INDEX events_kind ON events (kind, seq)",
    "CREATE INDEX events_seat ON events (seat)",
};

// Version 4: a seat is a machine as its entitlement binds it, so two held seats may share a
// device; a released seat says how it ended; an entitlement has an allowance of moves and a
// grace after which a seat whose licenses ended lapses. The ledger's older entitlements get the
// defaults, as their events replay into, and its released seats the kind their events give
// (filled in by the migration, from the chain).
const char* const kSchema4[] = {
    "DROP INDEX IF EXISTS seats_held",
    "CREATE INDEX seats_entitlement ON seats (entitlement, released)",
    "ALTER TABLE seats ADD COLUMN release_kind TEXT",
    "ALTER TABLE entitlements ADD COLUMN moves INTEGER NOT NULL DEFAULT 3",
    "ALTER TABLE entitlements ADD COLUMN moves_period BIGINT NOT NULL DEFAULT 31536000",
    "ALTER TABLE entitlements ADD COLUMN grace BIGINT NOT NULL DEFAULT 604800",
};

// Version 5: the lists the desk shows a page at a time, each page read from an index in the
// list's order: entitlements by when they were made, by licensee and by end (those that never
// end last), events by who made them and by time, an entitlement's seats and licenses.
const char* const kSchema5[] = {
    "CREATE INDEX entitlements_created ON entitlements (created, code)",
    "CREATE INDEX entitlements_licensee ON entitlements (licensee, code)",
    "CREATE INDEX entitlements_ends ON entitlements ((COALESCE(ends, 9223372036854775807)), code)",
    "CREATE INDEX events_operator ON events (operator_name, seq)",
    "CREATE INDEX events_at ON events (at_time, seq)",
    "CREATE INDEX licenses_entitlement ON licenses (entitlement, event)",
    "CREATE INDEX seats_entitlement_id ON seats (entitlement, id)",
};

// Version 6: the keys API clients give a creation they may send again (Idempotency-Key), each
// token's own, with the SHA-256 of the body sent and the entitlement it made; the event that
// made it records the same.
const char* const kSchema6[] = {
    "CREATE TABLE idempotency_keys (token BIGINT NOT NULL REFERENCES api_tokens (id),"
    " idem_key TEXT NOT NULL, body_sha256 TEXT NOT NULL,"
    " entitlement TEXT NOT NULL REFERENCES entitlements (code), PRIMARY KEY (token, idem_key))",
};

// Version 7: a seat keeps its machine as the request gave it (its hardware addresses and its
// disk), as JSON, beside the fingerprints it is bound by; the event that takes or moves the seat
// records the same. Seats taken before have none. What staff keep about an entitlement's sale
// (its notes, contact and order), none for the entitlements made before. And each seat's number
// within its entitlement, the one people name it by (1, 2, 3, ... in the order its seats were
// taken, never given again): the migration gives the ledger's seats theirs as the chain's replay
// numbers them.
const char* const kSchema7[] = {
    "ALTER TABLE seats ADD COLUMN machine TEXT",
    "ALTER TABLE entitlements ADD COLUMN notes TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE entitlements ADD COLUMN contact TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE entitlements ADD COLUMN order_ref TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE seats ADD COLUMN number BIGINT CHECK (number >= 1)",
    "CREATE UNIQUE INDEX seats_number ON seats (entitlement, number)",
};

// Version 8: API tokens of the role admin, which manage users and tokens through the API too.
// A CHECK is changed in place by PostgreSQL; SQLite cannot alter one, so the table is built anew
// under the wider CHECK and its rows copied. Its foreign keys on, SQLite would refuse to drop the
// old table while idempotency keys name its rows: they are set aside meanwhile and put back.
const char* const kSchema8Sqlite[] = {
    "CREATE TEMP TABLE idempotency_keys_kept AS SELECT token, idem_key, body_sha256, entitlement FROM idempotency_keys",
    "DELETE FROM idempotency_keys",
    "CREATE TABLE api_tokens_widened (id BIGINT PRIMARY KEY, name TEXT NOT NULL,"
    " role TEXT NOT NULL CHECK (role IN ('admin', 'staff', 'viewer')), secret_sha256 TEXT NOT NULL UNIQUE,"
    " created BIGINT NOT NULL, revoked BIGINT)",
    "INSERT INTO api_tokens_widened (id, name, role, secret_sha256, created, revoked)"
    " SELECT id, name, role, secret_sha256, created, revoked FROM api_tokens",
    "DROP TABLE api_tokens",
    "ALTER TABLE api_tokens_widened RENAME TO api_tokens",
    "INSERT INTO idempotency_keys (token, idem_key, body_sha256, entitlement)"
    " SELECT token, idem_key, body_sha256, entitlement FROM idempotency_keys_kept",
    "DROP TABLE idempotency_keys_kept",
};
const char* const kSchema8Postgres[] = {
    "ALTER TABLE api_tokens DROP CONSTRAINT api_tokens_role_check",
    "ALTER TABLE api_tokens ADD CONSTRAINT api_tokens_role_check CHECK (role IN ('admin', 'staff', 'viewer'))",
};

template <std::size_t N>
constexpr Statements statementsOf(const char* const (&list)[N]) {
  return {list, N};
}

const Migration kMigrations[] = {{statementsOf(kSchema1), {}, {}},
                                 {statementsOf(kSchema2), {}, {}},
                                 {statementsOf(kSchema3), {}, {}},
                                 {statementsOf(kSchema4), {}, {}},
                                 {statementsOf(kSchema5), {}, {}},
                                 {statementsOf(kSchema6), {}, {}},
                                 {statementsOf(kSchema7), {}, {}},
                                 {{}, statementsOf(kSchema8Sqlite), statementsOf(kSchema8Postgres)}};
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kLedgerSchemaVersion,
              "one migration for each schema version");

}  // namespace

Ledger::Ledger(std::unique_ptr<LedgerBackend> backend) : backend_(std::move(backend)) {}
Ledger::~Ledger() = default;

bool isPostgresAddress(const std::string& address) {
  return address.rfind("postgresql://", 0) == 0 || address.rfind("postgres://", 0) == 0;
}

bool checkLedgerAddress(const std::string& address, std::string& error) {
  // A mistyped server address would be taken for a file's name, and repeated with its password:
  // anything with "://", a "postgres..." with a user or port in it, or a password setting.
  std::string lower;
  for (const char c : address) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  const std::size_t start = lower.find_first_not_of(" \t");
  const bool serverLike = lower.find("://") != std::string::npos ||
                          (start != std::string::npos && lower.compare(start, 8, "postgres") == 0 &&
                           lower.find_first_of(":@") != std::string::npos);
  bool passwordSetting = false;
  for (std::size_t at = lower.find("password"); at != std::string::npos && !passwordSetting;
       at = lower.find("password", at + 1)) {
    const std::size_t next = lower.find_first_not_of(" \t", at + 8);
    passwordSetting = next != std::string::npos && lower[next] == '=';
  }
  if (!isPostgresAddress(address) && (serverLike || passwordSetting)) {
    error = "the ledger's address is neither sqlite:PATH, a path, nor postgresql://...; it is not repeated, as "
            "it may hold a password";
    return false;
  }
  return true;
}

std::string sqlitePath(const std::string& address) {
  return address.rfind("sqlite:", 0) == 0 ? address.substr(7) : address;
}

std::unique_ptr<Ledger> Ledger::open(const std::string& address, LedgerAccess access, int busyMs,
                                     std::string& error) {
  std::unique_ptr<LedgerBackend> backend;
  if (!checkLedgerAddress(address, error)) return nullptr;
  if (isPostgresAddress(address)) {
    backend = openPostgresBackend(address, access, busyMs, error);
  } else {
    const std::string path = sqlitePath(address);
    if (path.empty()) {
      error = "sqlite: names no file";
      return nullptr;
    }
    backend = openSqliteBackend(path, access, busyMs, error);
  }
  if (!backend) return nullptr;
  std::unique_ptr<Ledger> ledger(new Ledger(std::move(backend)));
  if (access == LedgerAccess::kCreate) return ledger;
  if (!ledger->checkSchema(error, access == LedgerAccess::kCopy)) return nullptr;
  if (access == LedgerAccess::kWrite && !ledger->backend_->prepareWriting(error)) return nullptr;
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

bool Ledger::checkSchema(std::string& error, bool olderToo) {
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
  if (version < kLedgerSchemaVersion && !olderToo) {
    return fail(error, name() + ": the ledger has schema version " + num(version) + ", older than this activation-desk's (" +
                           num(kLedgerSchemaVersion) + "); activation-desk init migrates it");
  }
  return true;
}

// Whether a ledger can be built here: in a ledger (to migrate it) or in a database that holds
// nothing. A database with a ledger's tables but no version is someone's damaged ledger, and
// one with other tables another application's: init never builds over either.
bool Ledger::mayBuildHere(int& from, std::string& error) {
  if (!schemaVersion(from, error)) return false;
  if (from > kLedgerSchemaVersion) {
    return fail(error, name() + ": the ledger has schema version " + num(from) + ", newer than this activation-desk knows (" +
                           num(kLedgerSchemaVersion) + "); use a newer activation-desk");
  }
  if (from != 0) return true;
  for (const char* table : {"entitlements", "seats", "licenses", "events"}) {
    bool exists = false;
    if (!backend_->hasTable(table, exists, error)) return false;
    if (exists) {
      return fail(error, name() + ": not a ledger (a table '" + table +
                             "' but no schema version); init makes a ledger only where there is none");
    }
  }
  bool empty = false;
  if (!backend_->holdsNothing(empty, error)) return false;
  if (!empty) {
    return fail(error, name() + ": not a ledger, and not empty: activation-desk init builds a ledger only in a "
                                "new file or an empty database");
  }
  return true;
}

bool Ledger::init(const std::string& operatorName, std::int64_t now, int& from,
                  std::string& error) {
  // Checked before the journal mode is set (which changes the file), and again under the lock.
  if (!mayBuildHere(from, error) || !backend_->prepareWriting(error)) return false;
  if (!backend_->beginWrite(error)) return false;
  // An older ledger is migrated only as its chain stands: one whose version was set back behind
  // its chain would have its rows recorded as what older events left out.
  bool ok = mayBuildHere(from, error) && (from == 0 || from == kLedgerSchemaVersion || chainStandsAt(from, error)) &&
            buildSchema(from, error);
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
    std::string records;
    ok = from == 0 || olderRecords(records, error);
    event.details = "{\"from\":" + num(from) + records + ",\"to\":" + num(kLedgerSchemaVersion) + "}";
    ok = ok && appendEvent(event, error);
  }
  // A migrated ledger is kept only when it verifies: rows older events do not explain would
  // otherwise be recorded in the migration event, and the ledger never verify again.
  if (ok && from > 0 && from < kLedgerSchemaVersion) {
    ChainCheck check;
    ok = verifyHere(check, std::nullopt, error) &&
         (check.intact || fail(error, name() + ": migrated, it would not verify (" + check.problem +
                                          "); it is not migrated: mend it first"));
  }
  if (ok && backend_->commit(error)) return true;
  backend_->rollback();
  return false;
}

bool Ledger::buildSchema(int from, std::string& error) {
  for (int version = from + 1; version <= kLedgerSchemaVersion; ++version) {
    const Migration& migration = kMigrations[version - 1];
    const Statements& own = std::string(backend_->kind()) == "sqlite" ? migration.sqlite : migration.postgres;
    for (const Statements& statements : {migration.both, own}) {
      for (std::size_t i = 0; i < statements.count; ++i) {
        if (!backend_->run(statements.list[i], {}, nullptr, error)) return false;
      }
    }
  }
  if (from == 0 || from >= 7) return true;
  // How each released seat ended (before version 4) and its number (before 7), as the chain
  // records them.
  std::vector<LedgerEvent> all;
  LedgerState state;
  std::int64_t seq = 0;
  std::string problem;
  if (!eventsAfter(0, all, error)) return false;
  if (!ledgertables::replayChain(all, state, seq, problem)) return fail(error, name() + ": event " + num(seq) + ": " + problem);
  for (const auto& [id, seat] : state.seats) {
    if (from < 4 && seat.released &&
        !backend_->run("UPDATE seats SET release_kind = ? WHERE id = ?", {seat.releaseKind, num(id)}, nullptr, error)) {
      return false;
    }
    if (!backend_->run("UPDATE seats SET number = ? WHERE id = ? AND entitlement = ?", {num(seat.number), num(id), seat.entitlement},
                       nullptr, error)) {
      return false;
    }
  }
  return true;
}

bool Ledger::changeTime(std::int64_t asked, std::int64_t& now, std::string& error) {
  now = clock_ != nullptr ? clock_() : asked;
  if (batch_ != nullptr && batch_->lastTime) {
    now = std::max(now, *batch_->lastTime);
    return true;
  }
  DbRows rows;
  if (!backend_->run("SELECT at_time FROM events ORDER BY seq DESC LIMIT 1", {}, &rows, error)) return false;
  if (!rows.empty()) now = std::max(now, toInt(rows[0][0]));
  if (batch_ != nullptr && !rows.empty()) batch_->lastTime = toInt(rows[0][0]);
  return true;
}

bool Ledger::olderRecords(std::string& records, std::string& error) {
  DbRows seatRows, userRows, tokenRows;
  if (!backend_->run("SELECT id, first_finger, disk FROM seats", {}, &seatRows, error) ||
      !backend_->run("SELECT name, password_hash FROM users", {}, &userRows, error) ||
      !backend_->run("SELECT id, secret_sha256 FROM api_tokens", {}, &tokenRows, error)) {
    return false;
  }
  std::map<std::int64_t, StateSeat> seats;
  std::map<std::string, StateUser> users;
  std::map<std::int64_t, StateToken> tokens;
  for (const DbRow& row : seatRows) {
    StateSeat& seat = seats[toInt(row[0])];
    seat.first = row[1];
    seat.disk = row[2];
  }
  for (const DbRow& row : userRows) users[str(row[0])].credential = sha256Hex(str(row[1]));
  for (const DbRow& row : tokenRows) tokens[toInt(row[0])].secretSha256 = row[1];
  records = migrationRecords(seats, users, tokens);
  return true;
}

bool Ledger::appendEvent(LedgerEvent event, std::string& error) {
  DbRows rows;
  if ((batch_ == nullptr || !batch_->head) &&
      !backend_->run(std::string("SELECT value FROM meta WHERE key = 'chain_head'") +
                         backend_->lockClause(),
                     {}, &rows, error)) {
    return false;
  }
  if (batch_ != nullptr && batch_->head) rows = {{batch_->head}};
  if (rows.empty() || !rows[0][0]) return fail(error, name() + ": the ledger has no chain head");
  const std::string head = *rows[0][0];
  const std::size_t space = head.find(' ');
  if (space == std::string::npos) return fail(error, name() + ": the chain head is damaged");
  event.seq = std::strtoll(head.c_str(), nullptr, 10) + 1;
  event.prev = head.substr(space + 1);
  event.hash = sha256Hex(canonicalEvent(event));
  if (event.hash.empty()) return fail(error, "SHA-256 cannot be computed");
  // In a batch the chain head's row is written once, before the batch reads it or commits.
  if (!backend_->runLater("INSERT INTO events (seq, at_time, operator_name, kind, entitlement, seat,"
                          " serial, details, prev_hash, hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          {num(event.seq), num(event.at), event.operatorName, event.kind,
                           event.entitlement, optNum(event.seat), event.serial, event.details,
                           event.prev, event.hash},
                          error) ||
      (batch_ == nullptr && !backend_->runLater("UPDATE meta SET value = ? WHERE key = 'chain_head'",
                                                {num(event.seq) + " " + event.hash}, error))) {
    return false;
  }
  lastAppended_ = event.seq;
  if (batch_ != nullptr) {
    batch_->head = num(event.seq) + " " + event.hash;
    batch_->headUnwritten = true;
    batch_->lastTime = event.at;
  }
  // A chain walked to the event before this one is walked to this one too (rolled back with the
  // transaction, the walk's end is found not to fit and walked again).
  if (verified_ && verified_->walked && verified_->walkedTo == event.seq - 1 && verified_->walkedHash == event.prev) {
    verified_->walkedTo = event.seq;
    verified_->walkedHash = event.hash;
    applyOwnEvent(event);
  }
  return true;
}

bool Ledger::writeBatchHead(std::string& error) {
  if (batch_ == nullptr || !batch_->headUnwritten) return true;
  if (!backend_->runLater("UPDATE meta SET value = ? WHERE key = 'chain_head'", {*batch_->head}, error)) return false;
  batch_->headUnwritten = false;
  return true;
}

bool Ledger::readConsistently(const std::function<bool(std::string& error)>& reads,
                              std::string& error) {
  if (!backend_->beginRead(error)) return false;
  const bool ok = reads(error);
  backend_->rollback();
  return ok;
}
