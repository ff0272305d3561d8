// SPDX-License-Identifier: Apache-2.0
#include "support/postgres_server.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/run_process.h"

namespace {

// The newest Debian PostgreSQL's programs folder, "" when none is installed.
std::string postgresBin() {
  // The greatest folder by string comparison wins; errors while listing are ignored, keeping what
  // was found so far.
  std::string best;
  std::error_code ignored;
  if (!std::filesystem::is_directory("/usr/lib/postgresql", ignored)) return best;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ignored)) {
    const std::string bin = entry.path().string() + "/bin";
    if (access((bin + "/pg_ctl").c_str(), X_OK) == 0 && access((bin + "/initdb").c_str(), X_OK) == 0 &&
        bin > best) {
      best = bin;
    }
  }
  return best;
}

std::string quoted(const std::string& word) {
  std::string out = "'";
  // Wraps the word in single quotes for sh, each quote inside becoming '\'' (close, escaped quote,
  // reopen): it's becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

PostgresServer::PostgresServer() {
  bin_ = postgresBin();
  if (bin_.empty()) {
    skipReason_ = "PostgreSQL's programs are not installed (/usr/lib/postgresql/*/bin; on Debian: "
                  "apt-get install postgresql)";
    return;
  }
  asRoot_ = geteuid() == 0;
  // initdb and the server refuse to run as root, so as root they run as nobody through runuser.
  if (asRoot_ && getpwnam("nobody") == nullptr) {
    skipReason_ = "running as root and there is no user 'nobody' to run PostgreSQL as";
    return;
  }
  if (asRoot_ && !programInPath("runuser")) {
    skipReason_ = "running as root and there is no `runuser` to run PostgreSQL as 'nobody'";
    return;
  }
  // mkdtemp fills in the XXXXXX in place, so the name must be a writable array.
  char folder[] = "/tmp/desk-pg-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    skipReason_ = "cannot make a temporary folder";
    return;
  }
  folder_ = folder;
  if (asRoot_) {
    const passwd* nobody = getpwnam("nobody");
    // The folder belongs to nobody so that the server can write its data, log and socket there.
    EXPECT_EQ(chown(folder, nobody->pw_uid, nobody->pw_gid), 0);
  }
  const ProcessRun init = runProcess(
      {"sh", "-c",
       asServerUser(bin_ + "/initdb -D " + quoted(folder_ + "/data") +
                    " -A trust -U desk --no-sync -E UTF8 --locale C")},
      Stderr::kMerge);
  if (init.status != 0) {
    skipReason_ = "initdb failed: " + init.out;
    return;
  }
  const ProcessRun start = runProcess(
      {"sh", "-c",
       asServerUser(bin_ + "/pg_ctl -D " + quoted(folder_ + "/data") + " -l " +
                    quoted(folder_ + "/log") + " -w -o " +
                    quoted("-k " + folder_ + " -c listen_addresses= -c fsync=off -c max_connections=40") +
                    " start")},
      Stderr::kMerge);
  if (start.status != 0) {
    skipReason_ = "pg_ctl start failed: " + start.out;
    return;
  }
  // Set only after a successful start, so the destructor stops only a server that started; every
  // earlier return leaves skipReason_ set.
  running_ = true;
}

PostgresServer::~PostgresServer() {
  if (running_) {
    // Immediate mode stops without a clean shutdown, as the folder and its data are removed right
    // after.
    runProcess({"sh", "-c",
                asServerUser(bin_ + "/pg_ctl -D " + quoted(folder_ + "/data") + " -m immediate -w stop")},
               Stderr::kMerge);
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::string PostgresServer::asServerUser(const std::string& command) const {
  // The command runs from / so the shell does not start in the caller's current folder, which
  // nobody may be unable to enter.
  return asRoot_ ? "cd / && runuser -u nobody -- sh -c " + quoted(command) : command;
}

std::string PostgresServer::createDatabase(const std::string& name) const {
  const ProcessRun run = runProcess(
      {bin_ + "/createdb", "-h", folder_, "-U", "desk", name}, Stderr::kMerge);
  EXPECT_EQ(run.status, 0) << run.out;
  // The socket folder goes in as host, so clients connect over the Unix socket as desk.
  return "postgresql:///" + name + "?host=" + folder_ + "&user=desk";
}

std::string PostgresServer::downUri() const {
  // A subfolder holding no socket: an address where no server answers.
  return "postgresql:///none?host=" + folder_ + "/nowhere&user=desk";
}

std::string PostgresServer::psql(const std::string& name, const std::string& sql, int* status) const {
  // -X skips psqlrc, -A and -t print bare unaligned rows, and ON_ERROR_STOP makes a failing
  // statement give a non-zero status.
  const ProcessRun run = runProcess({bin_ + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                                     "-h", folder_, "-U", "desk", "-d", name, "-c", sql},
                                    Stderr::kMerge);
  if (status) *status = run.status;
  return run.out;
}
