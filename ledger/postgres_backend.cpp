// The PostgreSQL ledger: one server several desks share. Writers take one transaction-scoped
// advisory lock, so that grants are decided one at a time as SQLite's writer lock decides them;
// each statement of a write transaction then reads everything committed before it.
#include "ledger/backend.h"

#ifdef ACTIVATION_DESK_POSTGRESQL
#include <libpq-fe.h>

#include <cstdlib>

#include "text/text_escape.h"

namespace {

// The advisory lock every writer of a ledger takes: any number that other users of the database
// do not take.
constexpr char kWriterLock[] = "SELECT pg_advisory_xact_lock(7419316421)";

// The URI without its password, for sentences.
std::string withoutPassword(const std::string& uri) {
  const std::size_t scheme = uri.find("://");
  const std::size_t at = uri.find('@', scheme == std::string::npos ? 0 : scheme + 3);
  if (scheme == std::string::npos || at == std::string::npos) return uri;
  const std::size_t colon = uri.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return uri;
  return uri.substr(0, colon) + ":***" + uri.substr(at);
}

class PostgresBackend : public LedgerBackend {
 public:
  PostgresBackend(PGconn* connection, std::string name)
      : connection_(connection), name_(std::move(name)) {}
  ~PostgresBackend() override { PQfinish(connection_); }

  const std::string& name() const override { return name_; }
  const char* kind() const override { return "postgresql"; }
  const char* lockClause() const override { return " FOR UPDATE"; }

  bool beginWrite(std::string& error) override {
    if (!run("BEGIN ISOLATION LEVEL READ COMMITTED", {}, nullptr, error)) return false;
    if (run(kWriterLock, {}, nullptr, error)) return true;
    rollback();
    return false;
  }
  bool beginRead(std::string& error) override {
    return run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, nullptr, error);
  }
  bool commit(std::string& error) override { return run("COMMIT", {}, nullptr, error); }
  void rollback() override {
    if (PQtransactionStatus(connection_) != PQTRANS_IDLE) PQclear(PQexec(connection_, "ROLLBACK"));
  }

  bool run(const std::string& sql, const std::vector<DbValue>& params, DbRows* rows,
           std::string& error) override {
    // ? placeholders become $1, $2, ...: no statement of the ledger holds a ? of its own.
    std::string statement;
    int index = 0;
    for (char c : sql) {
      if (c == '?') {
        statement += "$" + std::to_string(++index);
      } else {
        statement += c;
      }
    }
    std::vector<const char*> values;
    for (const DbValue& value : params) values.push_back(value ? value->c_str() : nullptr);
    PGresult* result = PQexecParams(connection_, statement.c_str(), static_cast<int>(values.size()),
                                    nullptr, values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
      const std::string code = state ? state : "";
      if (code == "55P03" || code == "57014") {
        error = name_ + ": the ledger is locked by another desk (waited past the lock timeout)";
      } else {
        std::string message = PQerrorMessage(connection_);
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        error = name_ + ": " + message;
      }
      PQclear(result);
      return false;
    }
    if (rows != nullptr) {
      for (int row = 0; row < PQntuples(result); ++row) {
        DbRow out;
        for (int column = 0; column < PQnfields(result); ++column) {
          if (PQgetisnull(result, row, column)) {
            out.emplace_back();
          } else {
            out.emplace_back(std::string(PQgetvalue(result, row, column),
                                         static_cast<std::size_t>(PQgetlength(result, row, column))));
          }
        }
        rows->push_back(std::move(out));
      }
    }
    PQclear(result);
    return true;
  }

  bool hasTable(const std::string& table, bool& exists, std::string& error) override {
    DbRows rows;
    if (!run("SELECT to_regclass(?) IS NOT NULL", {table}, &rows, error)) return false;
    exists = !rows.empty() && rows[0][0] && *rows[0][0] == "t";
    return true;
  }

  bool backupTo(const std::string&, std::string& error) override {
    error = name_ + ": a PostgreSQL ledger is copied with pg_dump, not with activation-desk backup";
    return false;
  }

 private:
  PGconn* connection_;
  std::string name_;
};

}  // namespace

std::unique_ptr<LedgerBackend> openPostgresBackend(const std::string& uri, int busyMs,
                                                   std::string& error) {
  const std::string name = shownName(withoutPassword(uri));
  // The URI's own settings first; a connection that cannot be made gives up after 10 seconds.
  const std::string timeout = std::to_string(busyMs / 1000 > 0 ? busyMs / 1000 : 1);
  const char* keywords[] = {"dbname", "connect_timeout", nullptr};
  const char* values[] = {uri.c_str(), "10", nullptr};
  PGconn* connection = PQconnectdbParams(keywords, values, 1);
  if (connection == nullptr) {
    error = name + ": cannot connect: out of memory";
    return nullptr;
  }
  if (PQstatus(connection) != CONNECTION_OK) {
    std::string message = PQerrorMessage(connection);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    error = name + ": cannot connect: " + message;
    PQfinish(connection);
    return nullptr;
  }
  auto backend = std::make_unique<PostgresBackend>(connection, name);
  if (!backend->run("SET lock_timeout = '" + timeout + "s'", {}, nullptr, error) ||
      !backend->run("SET client_min_messages = warning", {}, nullptr, error)) {
    return nullptr;
  }
  return backend;
}

#else

std::unique_ptr<LedgerBackend> openPostgresBackend(const std::string& uri, int, std::string& error) {
  error = uri.substr(0, uri.find(':')) + ": this activation-desk was built without PostgreSQL";
  return nullptr;
}

#endif
