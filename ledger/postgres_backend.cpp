// SPDX-License-Identifier: Apache-2.0
// The PostgreSQL ledger: one server several desks share. Writers take one transaction-scoped
// advisory lock, so that grants are decided one at a time as SQLite's writer lock decides them;
// each statement of a write transaction then reads everything committed before it.
#include "ledger/backend.h"

#ifdef ACTIVATION_DESK_POSTGRESQL
#include <dlfcn.h>
#include <libpq-fe.h>

#include <algorithm>
#include <type_traits>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "text/text_escape.h"

namespace {

// The client library is loaded when a PostgreSQL ledger is first opened, not when the program
// starts: it and the libraries it needs (Kerberos, LDAP, TLS) cost every command some
// milliseconds of loading, and only a PostgreSQL ledger uses them.
struct LibPq {
  decltype(&::PQclear) PQclear;
  decltype(&::PQconnectdbParams) PQconnectdbParams;
  decltype(&::PQconninfoFree) PQconninfoFree;
  decltype(&::PQconninfoParse) PQconninfoParse;
  decltype(&::PQerrorMessage) PQerrorMessage;
  decltype(&::PQexec) PQexec;
  decltype(&::PQexecParams) PQexecParams;
  decltype(&::PQexecPrepared) PQexecPrepared;
  decltype(&::PQfinish) PQfinish;
  decltype(&::PQfreemem) PQfreemem;
  decltype(&::PQgetisnull) PQgetisnull;
  decltype(&::PQgetlength) PQgetlength;
  decltype(&::PQgetvalue) PQgetvalue;
  decltype(&::PQnfields) PQnfields;
  decltype(&::PQntuples) PQntuples;
  decltype(&::PQprepare) PQprepare;
  decltype(&::PQresultErrorField) PQresultErrorField;
  decltype(&::PQresultErrorMessage) PQresultErrorMessage;
  decltype(&::PQresultStatus) PQresultStatus;
  decltype(&::PQstatus) PQstatus;
  decltype(&::PQtransactionStatus) PQtransactionStatus;
  // Pipelines (client library 14 on): null where the library has none.
  decltype(&::PQenterPipelineMode) PQenterPipelineMode;
  decltype(&::PQexitPipelineMode) PQexitPipelineMode;
  decltype(&::PQpipelineSync) PQpipelineSync;
  decltype(&::PQsendQueryPrepared) PQsendQueryPrepared;
  decltype(&::PQsendQueryParams) PQsendQueryParams;
  decltype(&::PQgetResult) PQgetResult;
  bool pipelines = false;  // all six found
};

const LibPq* pq = nullptr;  // set once, before any connection is made

// Loads the client library once; false with `error` set when it cannot be.
bool loadLibPq(std::string& error) {
  static std::string problem;
  static const LibPq* const loaded = []() -> const LibPq* {
    void* library = dlopen(ACTIVATION_LIBPQ_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = dlerror();
      problem = std::string("PostgreSQL's client library ") + ACTIVATION_LIBPQ_SONAME + " cannot be loaded" +
                (why != nullptr ? std::string(": ") + why : std::string());
      return nullptr;
    }
    auto* table = new LibPq;
    bool whole = true;
    const auto find = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name));
      if (slot == nullptr && whole) {
        whole = false;
        problem = std::string("PostgreSQL's client library ") + ACTIVATION_LIBPQ_SONAME + " has no " + name;
      }
    };
    find(table->PQclear, "PQclear");
    find(table->PQconnectdbParams, "PQconnectdbParams");
    find(table->PQconninfoFree, "PQconninfoFree");
    find(table->PQconninfoParse, "PQconninfoParse");
    find(table->PQerrorMessage, "PQerrorMessage");
    find(table->PQexec, "PQexec");
    find(table->PQexecParams, "PQexecParams");
    find(table->PQexecPrepared, "PQexecPrepared");
    find(table->PQfinish, "PQfinish");
    find(table->PQfreemem, "PQfreemem");
    find(table->PQgetisnull, "PQgetisnull");
    find(table->PQgetlength, "PQgetlength");
    find(table->PQgetvalue, "PQgetvalue");
    find(table->PQnfields, "PQnfields");
    find(table->PQntuples, "PQntuples");
    find(table->PQprepare, "PQprepare");
    find(table->PQresultErrorField, "PQresultErrorField");
    find(table->PQresultErrorMessage, "PQresultErrorMessage");
    find(table->PQresultStatus, "PQresultStatus");
    find(table->PQstatus, "PQstatus");
    find(table->PQtransactionStatus, "PQtransactionStatus");
    const auto optional = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name));
    };
    optional(table->PQenterPipelineMode, "PQenterPipelineMode");
    optional(table->PQexitPipelineMode, "PQexitPipelineMode");
    optional(table->PQpipelineSync, "PQpipelineSync");
    optional(table->PQsendQueryPrepared, "PQsendQueryPrepared");
    optional(table->PQsendQueryParams, "PQsendQueryParams");
    optional(table->PQgetResult, "PQgetResult");
    table->pipelines = table->PQenterPipelineMode != nullptr && table->PQexitPipelineMode != nullptr &&
                       table->PQpipelineSync != nullptr && table->PQsendQueryPrepared != nullptr &&
                       table->PQsendQueryParams != nullptr && table->PQgetResult != nullptr;
    if (!whole) {
      delete table;
      return nullptr;
    }
    return table;
  }();
  if (loaded == nullptr) {
    error = problem;
    return false;
  }
  pq = loaded;
  return true;
}

// The advisory lock every writer of a ledger takes: any number that other users of the database
// do not take.
constexpr char kWriterLock[] = "SELECT pg_advisory_xact_lock(7419316421)";

// The passwords a URI carries: the one of its user part (to the last '@' before the host, as
// a password may hold an '@' of its own) and the value of every "password" parameter.
std::vector<std::string> passwordsIn(const std::string& uri) {
  std::vector<std::string> found;
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return found;
  const std::size_t start = scheme + 3;
  const std::size_t hostEnd = std::min(uri.find_first_of("/?", start), uri.size());
  const std::size_t at = uri.rfind('@', hostEnd == 0 ? 0 : hostEnd - 1);
  if (at != std::string::npos && at >= start) {
    const std::size_t colon = uri.find(':', start);
    if (colon != std::string::npos && colon < at) found.push_back(uri.substr(colon + 1, at - colon - 1));
  }
  const std::size_t query = uri.find('?', start);
  for (std::size_t from = query; from != std::string::npos && from < uri.size();) {
    const std::size_t end = std::min(uri.find('&', from + 1), uri.size());
    const std::string parameter = uri.substr(from + 1, end - from - 1);
    const std::size_t equals = parameter.find('=');
    std::string key;  // percent-decoded, as the client library reads it
    for (std::size_t i = 0; i < std::min(equals, parameter.size()); ++i) {
      if (parameter[i] == '%' && i + 2 < parameter.size()) {
        key += static_cast<char>(std::strtol(parameter.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
      } else {
        key += parameter[i];
      }
    }
    if (equals != std::string::npos && key == "password") found.push_back(parameter.substr(equals + 1));
    from = end < uri.size() ? end : std::string::npos;
  }
  return found;
}

// `text` with every password of `uri` (and each piece of one split at '@', as the client
// library may read part of it as the host) replaced by ***.
std::string withoutPassword(std::string text, const std::string& uri) {
  std::vector<std::string> secrets = passwordsIn(uri);
  for (std::size_t i = 0, n = secrets.size(); i < n; ++i) {
    if (secrets[i].find('@') == std::string::npos) continue;
    for (std::size_t from = 0;;) {
      const std::size_t at = secrets[i].find('@', from);
      secrets.push_back(secrets[i].substr(from, at == std::string::npos ? at : at - from));
      if (at == std::string::npos) break;
      from = at + 1;
    }
  }
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
  }
  return text;
}

// A message of the client library for the terminal: its lines (it ends some with a hint on a
// line of its own, indented by a tab) as they are, but for one holding a byte a terminal would
// act on (it may quote the host or user of the URI), which is written as shownString writes it.
std::string shownMessage(const std::string& message) {
  std::string out;
  for (std::size_t from = 0; from <= message.size();) {
    std::size_t end = message.find('\n', from);
    if (end == std::string::npos) end = message.size();
    const std::string line = message.substr(from, end - from);
    const std::size_t indent = line.rfind('\t', 0) == 0 ? 1 : 0;
    std::string plain = line.substr(indent);  // the library's own quotes and backslashes aside
    plain.erase(std::remove_if(plain.begin(), plain.end(), [](char c) { return c == '"' || c == '\\'; }),
                plain.end());
    out += (from == 0 ? "" : "\n") +
           (shownString(plain) == "\"" + plain + "\"" ? line
                                                       : line.substr(0, indent) + shownString(line.substr(indent)));
    from = end + 1;
  }
  return out;
}

class PostgresBackend : public LedgerBackend {
 public:
  PostgresBackend(PGconn* connection, std::string name)
      : connection_(connection), name_(std::move(name)) {}
  ~PostgresBackend() override { pq->PQfinish(connection_); }

  const std::string& name() const override { return name_; }
  const char* kind() const override { return "postgresql"; }
  const char* lockClause() const override { return " FOR UPDATE"; }

  bool beginWrite(std::string& error) override {
    // The transaction, the writers' lock and whether the ledger holds a trigger or a rule (see
    // writesAlone), in one round trip: a lock not taken in time leaves the transaction failed, and
    // rolled back here.
    static const std::string begin = std::string("BEGIN ISOLATION LEVEL READ COMMITTED; ") + kWriterLock +
                                     "; SELECT (SELECT COUNT(*) FROM pg_trigger WHERE NOT tgisinternal) +"
                                     " (SELECT COUNT(*) FROM pg_rules"
                                     " WHERE schemaname NOT IN ('pg_catalog', 'information_schema'))";
    writesAlone_ = false;
    PGresult* result = pq->PQexec(connection_, begin.c_str());
    if (pq->PQresultStatus(result) == PGRES_TUPLES_OK && pq->PQntuples(result) == 1) {
      writesAlone_ = !pq->PQgetisnull(result, 0, 0) && std::string(pq->PQgetvalue(result, 0, 0)) == "0";
      pq->PQclear(result);
      return true;
    }
    error = failure(result);
    pq->PQclear(result);
    rollback();
    return false;
  }
  // As the write transaction under way found it when it began.
  bool writesAlone(bool& alone, std::string&) override {
    alone = writesAlone_ && pq->PQtransactionStatus(connection_) == PQTRANS_INTRANS;
    return true;
  }
  bool beginRead(std::string& error) override {
    return run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, nullptr, error);
  }
  bool commit(std::string& error) override {
    // Writes still waiting go to the server with the commit, which they fail if one is refused.
    if (later_.empty()) return run("COMMIT", {}, nullptr, error);
    later_.push_back({"", {}});
    return sendLater(error);
  }
  void rollback() override {
    later_.clear();
    if (pq->PQtransactionStatus(connection_) != PQTRANS_IDLE) pq->PQclear(pq->PQexec(connection_, "ROLLBACK"));
  }

  bool runLater(const std::string& sql, const std::vector<DbValue>& params, std::string& error) override {
    // Only inside a transaction, whose commit comes after: alone, a statement runs at once.
    const bool later = pq->pipelines && pq->PQtransactionStatus(connection_) == PQTRANS_INTRANS;
    const std::string* name = later ? preparedName(numbered(sql), error) : nullptr;
    if (name != nullptr && name->empty()) return false;
    if (name == nullptr) return run(sql, params, nullptr, error);
    later_.push_back({*name, params});
    return true;
  }

  bool run(const std::string& sql, const std::vector<DbValue>& params, DbRows* rows,
           std::string& error) override {
    if (!sendLater(error)) return false;
    const std::string statement = numbered(sql);
    std::vector<const char*> values;
    for (const DbValue& value : params) values.push_back(value ? value->c_str() : nullptr);
    const std::string* name = preparedName(statement, error);
    if (name != nullptr && name->empty()) return false;
    PGresult* result =
        name != nullptr ? pq->PQexecPrepared(connection_, name->c_str(), static_cast<int>(values.size()), values.data(),
                                         nullptr, nullptr, 0)
                        : pq->PQexecParams(connection_, statement.c_str(), static_cast<int>(values.size()), nullptr,
                                       values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = pq->PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      error = failure(result);
      pq->PQclear(result);
      return false;
    }
    if (rows != nullptr) {
      for (int row = 0; row < pq->PQntuples(result); ++row) {
        DbRow out;
        for (int column = 0; column < pq->PQnfields(result); ++column) {
          if (pq->PQgetisnull(result, row, column)) {
            out.emplace_back();
          } else {
            out.emplace_back(std::string(pq->PQgetvalue(result, row, column),
                                         static_cast<std::size_t>(pq->PQgetlength(result, row, column))));
          }
        }
        rows->push_back(std::move(out));
      }
    }
    pq->PQclear(result);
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
  bool prepareWriting(std::string&) override { return true; }
  bool holdsNothing(bool& empty, std::string& error) override {
    DbRows rows;
    // Relations (tables, views, sequences, ...) and functions in any schema but the system's.
    if (!run("SELECT (SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
             " WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\\_%')"
             " + (SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace"
             " WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\\_%')",
             {}, &rows, error)) {
      return false;
    }
    empty = !rows.empty() && rows[0][0] && *rows[0][0] == "0";
    return true;
  }

 private:
  // The ledger's reads and writes are few statements run many times: each is prepared on the
  // server once per connection, so that it is parsed and planned once. Others (the schema's, the
  // transactions') and those beyond the first kMaxPrepared run as they come. Null when `statement`
  // runs unprepared; an empty name, with `error` set, when preparing it failed.
  static constexpr std::size_t kMaxPrepared = 128;

  // ? placeholders become $1, $2, ...: no statement of the ledger holds a ? of its own.
  static std::string numbered(const std::string& sql) {
    std::string statement;
    int index = 0;
    for (char c : sql) {
      if (c == '?') {
        statement += "$" + std::to_string(++index);
      } else {
        statement += c;
      }
    }
    return statement;
  }

  // The sentence for a statement's failed `result`.
  std::string failure(const PGresult* result) const {
    const char* state = pq->PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const std::string code = state ? state : "";
    if (code == "55P03" || code == "57014") {
      return name_ + ": the ledger is locked by another desk (waited past the lock timeout)";
    }
    // The result's own message: in a pipeline the connection's may be a later statement's.
    std::string message = result != nullptr ? pq->PQresultErrorMessage(result) : "";
    if (message.empty()) message = pq->PQerrorMessage(connection_);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return name_ + ": " + message;
  }

  // Sends the statements runLater queued, in one pipeline, and reads their results: false with
  // `error` naming the first that failed (those after it are not run).
  bool sendLater(std::string& error) {
    if (later_.empty()) return true;
    std::vector<Later> queued;
    queued.swap(later_);
    if (pq->PQenterPipelineMode(connection_) != 1) {
      error = failure(nullptr);
      return false;
    }
    std::size_t sent = 0;
    for (const Later& statement : queued) {
      std::vector<const char*> values;
      for (const DbValue& value : statement.params) values.push_back(value ? value->c_str() : nullptr);
      const int queued = statement.name.empty()
                             ? pq->PQsendQueryParams(connection_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0)
                             : pq->PQsendQueryPrepared(connection_, statement.name.c_str(),
                                                       static_cast<int>(values.size()), values.data(), nullptr,
                                                       nullptr, 0);
      if (queued != 1) break;
      ++sent;
    }
    const bool synced = pq->PQpipelineSync(connection_) == 1;
    std::string first;
    // Each statement's results end with a null, the pipeline's with its sync.
    for (std::size_t i = 0; i < sent; ++i) {
      while (PGresult* result = pq->PQgetResult(connection_)) {
        const ExecStatusType status = pq->PQresultStatus(result);
        if (first.empty() && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) first = failure(result);
        pq->PQclear(result);
      }
    }
    while (synced) {
      PGresult* result = pq->PQgetResult(connection_);
      if (result == nullptr) break;
      const bool end = pq->PQresultStatus(result) == PGRES_PIPELINE_SYNC;
      pq->PQclear(result);
      if (end) break;
    }
    if (first.empty() && (sent < queued.size() || !synced)) first = failure(nullptr);
    if (pq->PQexitPipelineMode(connection_) != 1 && first.empty()) first = failure(nullptr);
    error = first;
    return first.empty();
  }

  const std::string* preparedName(const std::string& statement, std::string& error) {
    static const std::string kFailed;
    if (const auto it = prepared_.find(statement); it != prepared_.end()) return &it->second;
    const bool repeated = statement.rfind("SELECT ", 0) == 0 || statement.rfind("INSERT ", 0) == 0 ||
                          statement.rfind("UPDATE ", 0) == 0 || statement.rfind("DELETE ", 0) == 0;
    if (!repeated || prepared_.size() >= kMaxPrepared) return nullptr;
    const std::string name = "ledger_" + std::to_string(prepared_.size() + 1);
    PGresult* result = pq->PQprepare(connection_, name.c_str(), statement.c_str(), 0, nullptr);
    const bool ok = pq->PQresultStatus(result) == PGRES_COMMAND_OK;
    pq->PQclear(result);
    if (!ok) {
      std::string message = pq->PQerrorMessage(connection_);
      while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
      error = name_ + ": " + message;
      return &kFailed;
    }
    return &prepared_.emplace(statement, name).first->second;
  }

  PGconn* connection_;
  std::string name_;
  std::unordered_map<std::string, std::string> prepared_;
  struct Later {
    std::string name;  // prepared; empty for the transaction's COMMIT
    std::vector<DbValue> params;
  };
  bool writesAlone_ = false;  // the write transaction under way began with no trigger or rule in the ledger
  std::vector<Later> later_;  // statements runLater queued, sent before the next one
};

// Whether a URI's user part carries a password the client library would read as something else:
// one holding a '/' or '?' ends its host part early, and the password becomes a port, a path or
// parameters. The user part reaches to the last '@'; a ':' in it followed by anything but a port
// number (a bracketed IPv6 address aside) starts a password.
bool passwordMisread(const std::string& uri) {
  const std::size_t scheme = uri.find("://");
  const std::size_t at = uri.rfind('@');
  if (scheme == std::string::npos || at == std::string::npos || at < scheme + 3) return false;
  std::size_t from = scheme + 3;
  if (uri[from] == '[') from = std::min(uri.find(']', from), at);
  const std::size_t colon = uri.find(':', from);
  if (colon == std::string::npos || colon > at) return false;
  const std::size_t end = std::min({uri.find_first_of("/?", colon), at});
  for (std::size_t i = colon + 1; i < end; ++i) {
    if (uri[i] < '0' || uri[i] > '9') return true;
  }
  return end == colon + 1 && end == at;  // "user:@host", an empty password
}

// Whether the connection address holds a password, as the client library reads it (a URI's
// user part or parameter, or a key=value setting); true too for an address it cannot read, which
// is then refused without being repeated.
bool givesPassword(const std::string& uri, bool& readable) {
  char* problem = nullptr;
  PQconninfoOption* options = pq->PQconninfoParse(uri.c_str(), &problem);
  pq->PQfreemem(problem);
  readable = options != nullptr;
  bool found = false;
  for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    found = found || (std::string(o->keyword) == "password" && o->val != nullptr && *o->val != '\0');
  }
  pq->PQconninfoFree(options);
  return found || !readable || passwordMisread(uri);
}

}  // namespace

std::unique_ptr<LedgerBackend> openPostgresBackend(const std::string& uri, LedgerAccess access,
                                                   int busyMs, std::string& error) {
  if (!loadLibPq(error)) return nullptr;
  // An address is an argument or an environment variable, which other users of the machine may
  // read (the process list, the unit's environment): a password has no place in it.
  bool readable = false;
  if (givesPassword(uri, readable)) {
    error = readable ? "the PostgreSQL address holds a password, which others can read where the address "
                       "is given; keep it in a password file (PGPASSFILE or ~/.pgpass) or a service file "
                       "(PGSERVICEFILE) instead"
                     : "the PostgreSQL address is not one the client library can read";
    return nullptr;
  }
  const std::string name = shownName(withoutPassword(uri, uri));
  // The URI's own settings first; a connection that cannot be made gives up after 10 seconds.
  const std::string timeout = std::to_string(busyMs / 1000 > 0 ? busyMs / 1000 : 1);
  const char* keywords[] = {"dbname", "connect_timeout", nullptr};
  const char* values[] = {uri.c_str(), "10", nullptr};
  PGconn* connection = pq->PQconnectdbParams(keywords, values, 1);
  if (connection == nullptr) {
    error = name + ": cannot connect: out of memory";
    return nullptr;
  }
  if (pq->PQstatus(connection) != CONNECTION_OK) {
    std::string message = shownMessage(withoutPassword(pq->PQerrorMessage(connection), uri));
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    error = name + ": cannot connect: " + message;
    pq->PQfinish(connection);
    return nullptr;
  }
  auto backend = std::make_unique<PostgresBackend>(connection, name);
  if (!backend->run("SET lock_timeout = '" + timeout + "s'", {}, nullptr, error) ||
      !backend->run("SET client_min_messages = warning", {}, nullptr, error) ||
      ((access == LedgerAccess::kRead || access == LedgerAccess::kCopy) &&
       !backend->run("SET default_transaction_read_only = on", {}, nullptr, error))) {
    return nullptr;
  }
  return backend;
}

#else

std::unique_ptr<LedgerBackend> openPostgresBackend(const std::string& uri, LedgerAccess, int,
                                                   std::string& error) {
  error = uri.substr(0, uri.find(':')) + ": this activation-desk was built without PostgreSQL";
  return nullptr;
}

#endif
