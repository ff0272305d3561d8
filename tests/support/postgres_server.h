// SPDX-License-Identifier: Apache-2.0
// A PostgreSQL server of a test's own: initdb and pg_ctl in a temporary folder, listening only on
// a Unix socket there, run as an unprivileged user (PostgreSQL refuses root), stopped and removed
// with the object.
#pragma once

#include <string>

class PostgresServer {
 public:
  // Starts a server when Debian's PostgreSQL programs are installed; otherwise `skipReason()`
  // says why there is none.
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  bool running() const { return running_; }
  const std::string& skipReason() const { return skipReason_; }
  // A libpq URI of a new empty database `name` on the server.
  std::string createDatabase(const std::string& name) const;
  // The URI of a server that is not running (its socket folder has none).
  std::string downUri() const;
  // Runs `sql` through psql on the database `name`; psql's output.
  std::string psql(const std::string& name, const std::string& sql, int* status = nullptr) const;

 private:
  std::string asServerUser(const std::string& command) const;
  std::string bin_, folder_, skipReason_;
  bool asRoot_ = false, running_ = false;
};
