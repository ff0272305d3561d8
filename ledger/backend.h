// SPDX-License-Identifier: Apache-2.0
// Where a ledger is kept: the few things the ledger asks of a database, so that SQLite (one file)
// and PostgreSQL (a server several desks share) sit side by side behind one schema.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

// What a command does with the ledger: makes or migrates it (init), changes it, or only reads it
// (then it is opened read-only and nothing, not even its journal mode, is changed); kCopy reads
// it to copy it whole, an older schema's too (a backup before init migrates it).
enum class LedgerAccess { kCreate, kWrite, kRead, kCopy };

using DbValue = std::optional<std::string>;  // none: SQL NULL; numbers as decimal text
using DbRow = std::vector<DbValue>;
using DbRows = std::vector<DbRow>;

class LedgerBackend {
 public:
  virtual ~LedgerBackend() = default;

  // How sentences name the ledger: its file, or the server's address without a password.
  virtual const std::string& name() const = 0;
  virtual const char* kind() const = 0;  // "sqlite" or "postgresql"

  // A transaction that will write: it holds the ledger's one writer lock from its first
  // statement (SQLite: BEGIN IMMEDIATE; PostgreSQL: the chain head row locked FOR UPDATE), so
  // that every decision inside it sees the ledger as no one else can change it. A lock held by
  // another writer past the backend's timeout is an error naming the ledger.
  virtual bool beginWrite(std::string& error) = 0;
  // A transaction that only reads, seeing one consistent state.
  virtual bool beginRead(std::string& error) = 0;
  virtual bool commit(std::string& error) = 0;
  virtual void rollback() = 0;

  // Runs one statement with ? placeholders bound to `params` in order, its rows into `rows` when
  // given. False with `error` (a sentence naming the ledger) on any failure.
  virtual bool run(const std::string& sql, const std::vector<DbValue>& params, DbRows* rows,
                   std::string& error) = 0;
  // A statement that writes and reads nothing back, run in its order before the transaction's
  // next statement or its commit, whose failure is then that statement's or the commit's (the
  // transaction is to be rolled back). A server's backend sends those waiting together, in one
  // round trip.
  virtual bool runLater(const std::string& sql, const std::vector<DbValue>& params, std::string& error) {
    return run(sql, params, nullptr, error);
  }
  // A number that changes whenever another connection commits a change to the ledger, and stays
  // as it is through this connection's own: unset where the backend cannot tell (PostgreSQL), or
  // where this connection's own writes may change more than they record (a trigger in the ledger).
  virtual bool othersChanges(std::optional<std::int64_t>& count, std::string&) {
    count.reset();
    return true;
  }
  // Whether this connection's writes change no more than the statements it runs: false where
  // the ledger holds a trigger or a rule (planted behind the desk's back), which may change any
  // row as the desk writes, or where the backend cannot tell.
  virtual bool writesAlone(bool& alone, std::string&) {
    alone = false;
    return true;
  }
  // Whether the table `table` exists.
  virtual bool hasTable(const std::string& table, bool& exists, std::string& error) = 0;
  // Appended to a SELECT that reads a row the transaction will decide on: " FOR UPDATE" where
  // rows are locked one by one, "" where the writer lock covers the whole ledger.
  virtual const char* lockClause() const = 0;
  // Copies the whole ledger, consistent while others write, into the new file `path`. False with
  // `error` set where the backend has no such copy (PostgreSQL: pg_dump makes it).
  virtual bool backupTo(const std::string& path, std::string& error) = 0;
  // Sets up what writing needs (SQLite: WAL, synchronous FULL), once the database is known to be
  // a ledger or to be made one.
  virtual bool prepareWriting(std::string& error) = 0;
  // Whether the database holds nothing (in PostgreSQL, no relation or function outside the
  // system's schemas):
  // init builds a ledger only there or over a ledger.
  virtual bool holdsNothing(bool& empty, std::string& error) = 0;
};

// The SQLite ledger at `path`: foreign keys on, and a wait of `busyMs` for another writer.
// kCreate makes a new file (only its owner may read it) when there is none; otherwise a missing
// file is an error. kRead opens it read-only. A ledger is refused in a folder that others than
// its owner may write (they could plant its -wal or -shm file), or beside such a file owned by
// another user; and for kCreate, an existing file owned by another user.
std::unique_ptr<LedgerBackend> openSqliteBackend(const std::string& path, LedgerAccess access,
                                                 int busyMs, std::string& error);

// The PostgreSQL ledger at the connection URI `uri`; connecting gives up after 10 seconds and a
// lock waits at most `busyMs`. Null with `error` set when PostgreSQL support is not built or the
// server cannot be reached.
// kRead makes every transaction of the session read-only.
std::unique_ptr<LedgerBackend> openPostgresBackend(const std::string& uri, LedgerAccess access,
                                                   int busyMs, std::string& error);
