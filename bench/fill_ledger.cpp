// SPDX-License-Identifier: Apache-2.0
// bench_fill_ledger LEDGER COUNT: appends COUNT licenses to an SQLite ledger under an entitlement
// of their own ("FILLER"), each with its seat and its grant event, the events chained and hashed
// as the desk chains them, so that a grant's walk of the chain reads them as it would real ones.
// Their entitlement has no event of its own: log --verify names it. For bench/run.sh ledger.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ledger/chain.h"

namespace {

// Runs SQL that returns no rows; on failure it prints SQLite's own message, or the connection's
// error when none was allocated, then frees the message (freeing null does nothing).
bool exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  std::fprintf(stderr, "bench_fill_ledger: %s\n", message ? message : sqlite3_errmsg(db));
  sqlite3_free(message);
  return false;
}

// Lowercase hex of `n`, zero-padded to at least `width` digits: hex(255, 32) gives thirty zeros
// then "ff". The 40-byte buffer holds 32 digits and the terminator.
std::string hex(long long n, int width) {
  char text[40];
  std::snprintf(text, sizeof text, "%0*llx", width, n);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_fill_ledger LEDGER COUNT\n");
    return 2;
  }
  // A COUNT that is not a number reads as 0: the loop then adds nothing, and only the FILLER
  // entitlement and an unchanged head are committed.
  const long long count = std::atoll(argv[2]);
  sqlite3* db = nullptr;
  // BEGIN IMMEDIATE takes the write lock before the chain head is read, so no other writer can
  // move the head between this read and the update at the end.
  if (sqlite3_open(argv[1], &db) != SQLITE_OK || !exec(db, "BEGIN IMMEDIATE") ||
      !exec(db, "INSERT INTO entitlements (code, licensee, seats, features, bind, match_count, ends, lease,"
                " suspended, terms_version, created) VALUES ('FILLER', 'filler', 1000000, '', 'device', 0, NULL,"
                " NULL, 0, 1, 0)")) {
    return 1;
  }
  sqlite3_stmt *head = nullptr, *seat = nullptr, *event = nullptr, *license = nullptr;
  sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = 'chain_head'", -1, &head, nullptr);
  if (sqlite3_step(head) != SQLITE_ROW) return 1;
  // chain_head holds "SEQ HASH": atoll reads the leading number and `prev` is the text after the
  // first space, so "42 ab12" gives seq 42 and prev "ab12".
  const std::string recorded = reinterpret_cast<const char*>(sqlite3_column_text(head, 0));
  sqlite3_finalize(head);
  long long seq = std::atoll(recorded.c_str());
  std::string prev = recorded.substr(recorded.find(' ') + 1);
  sqlite3_prepare_v2(db, "INSERT INTO seats (id, entitlement, device, taken) VALUES (?, 'FILLER', ?, 0)", -1, &seat,
                     nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO events (seq, at_time, operator_name, kind, entitlement, seat, serial, details,"
                     " prev_hash, hash) VALUES (?, 0, 'filler', 'grant', 'FILLER', ?, ?, '{}', ?, ?)",
                     -1, &event, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO licenses (serial, entitlement, seat, request_sha256, terms_version, license,"
                     " issued, expires, operator_name, event) VALUES (?, 'FILLER', ?, ?, 1, ?, 0, NULL, 'filler', ?)",
                     -1, &license, nullptr);
  for (long long i = 1; i <= count; ++i) {
    LedgerEvent e;
    // Each event takes the next seq and the previous event's hash as `prev`, and its own hash is
    // taken over canonicalEvent, so the chain runs on unbroken from the recorded head.
    e.seq = ++seq;
    e.operatorName = "filler";
    e.kind = "grant";
    e.entitlement = "FILLER";
    // Seats are numbered from 1000001. The serial and the device are the same 32-digit hex of i,
    // and the request hash is the SHA-256 of that device string.
    e.seat = 1000000 + i;
    e.serial = hex(i, 32);
    e.details = "{}";
    e.prev = prev;
    e.hash = sha256Hex(canonicalEvent(e));
    prev = e.hash;
    const std::string device = hex(i, 32), request = sha256Hex(device), text = std::string(400, 'x');
    sqlite3_bind_int64(seat, 1, *e.seat);
    sqlite3_bind_text(seat, 2, device.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(event, 1, e.seq);
    sqlite3_bind_int64(event, 2, *e.seat);
    sqlite3_bind_text(event, 3, e.serial->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(event, 4, e.prev.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(event, 5, e.hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(license, 1, e.serial->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(license, 2, *e.seat);
    sqlite3_bind_text(license, 3, request.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(license, 4, text.c_str(), -1, SQLITE_TRANSIENT);
    // The license's event column points at the seq of its own grant event.
    sqlite3_bind_int64(license, 5, e.seq);
    // Steps the seat, then the event, then the license. Each statement is reset after its step so
    // the next pass can bind it again, and every parameter is rebound each pass.
    for (sqlite3_stmt* s : {seat, event, license}) {
      if (sqlite3_step(s) != SQLITE_DONE) {
        std::fprintf(stderr, "bench_fill_ledger: %s\n", sqlite3_errmsg(db));
        return 1;
      }
      sqlite3_reset(s);
    }
  }
  for (sqlite3_stmt* s : {seat, event, license}) sqlite3_finalize(s);
  // The new head is written as "seq hash", the format it was read in, and commits in the same
  // transaction as the rows.
  const std::string end = "UPDATE meta SET value = '" + std::to_string(seq) + " " + prev +
                          "' WHERE key = 'chain_head'";
  const bool ok = exec(db, end.c_str()) && exec(db, "COMMIT");
  sqlite3_close(db);
  return ok ? 0 : 1;
}
