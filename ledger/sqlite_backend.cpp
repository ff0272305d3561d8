// SPDX-License-Identifier: Apache-2.0
// The SQLite ledger: one file, written ahead (WAL) and synced fully at each commit.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "ledger/backend.h"
#include "ledger/ledger.h"
#include "text/text_escape.h"

namespace {

class SqliteBackend : public LedgerBackend {
 public:
  SqliteBackend(sqlite3* db, std::string name, int busyMs)
      : db_(db), name_(std::move(name)), busyMs_(busyMs) {}
  ~SqliteBackend() override {
    for (const auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close_v2(db_);
  }

  const std::string& name() const override { return name_; }
  const char* kind() const override { return "sqlite"; }
  const char* lockClause() const override { return ""; }

  bool beginWrite(std::string& error) override { return run("BEGIN IMMEDIATE", {}, nullptr, error); }
  bool beginRead(std::string& error) override {
    // A deferred transaction reads one snapshot of the WAL from its first read on.
    return run("BEGIN", {}, nullptr, error);
  }
  bool commit(std::string& error) override { return run("COMMIT", {}, nullptr, error); }
  void rollback() override {
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  bool run(const std::string& sql, const std::vector<DbValue>& params, DbRows* rows,
           std::string& error) override {
    sqlite3_stmt* statement = nullptr;
    int status = prepared(sql, statement);
    if (status != SQLITE_OK) return fail(status, error);
    for (std::size_t i = 0; i < params.size() && status == SQLITE_OK; ++i) {
      const int index = static_cast<int>(i + 1);
      status = params[i] ? sqlite3_bind_text(statement, index, params[i]->data(),
                                             static_cast<int>(params[i]->size()), SQLITE_TRANSIENT)
                         : sqlite3_bind_null(statement, index);
    }
    while (status == SQLITE_OK || status == SQLITE_ROW) {
      status = sqlite3_step(statement);
      if (status != SQLITE_ROW || rows == nullptr) continue;
      DbRow row;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
          row.emplace_back();
        } else {
          const unsigned char* text = sqlite3_column_text(statement, column);
          row.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                       static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
        }
      }
      rows->push_back(std::move(row));
    }
    const bool ok = status == SQLITE_DONE || fail(status, error);
    done(sql, statement);
    return ok;
  }

  bool writesAlone(bool& alone, std::string& error) override {
    alone = false;
    DbRows rows;
    if (!run("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'", {}, &rows, error)) return false;
    alone = !rows.empty() && rows[0][0] && *rows[0][0] == "0";
    return true;
  }

  // The data version tells only others' commits from this connection's own. This connection's
  // writes change no more than the events they record only while the schema adds nothing to
  // them: a trigger (planted behind the desk's back) may change any row as the desk writes, so
  // with one in the ledger the count is unset and the rows are read every time.
  bool othersChanges(std::optional<std::int64_t>& count, std::string& error) override {
    count.reset();
    DbRows rows;
    if (!run("SELECT data_version, (SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger')"
             " FROM pragma_data_version",
             {}, &rows, error)) {
      return false;
    }
    if (rows.empty() || !rows[0][0] || !rows[0][1]) {
      error = name_ + ": SQLite gives no data version";
      return false;
    }
    if (*rows[0][1] == "0") count = std::strtoll(rows[0][0]->c_str(), nullptr, 10);
    return true;
  }

  bool hasTable(const std::string& table, bool& exists, std::string& error) override {
    DbRows rows;
    if (!run("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table}, &rows,
             error)) {
      return false;
    }
    exists = !rows.empty();
    return true;
  }

  // The copy is made in a folder of its own beside `path` (made now, only this user's), and linked
  // to `path` once whole: nothing another user does in a shared folder reaches the copy, and an
  // existing `path` is never replaced.
  bool backupTo(const std::string& path, std::string& error) override {
    std::string work = folderOf(path) + "/.activation-desk-backup-XXXXXX";
    if (mkdtemp(work.data()) == nullptr) {
      error = shownName(path) + ": cannot be created: " + std::strerror(errno);
      return false;
    }
    const std::string copyPath = work + "/ledger.sqlite";
    const bool ok = copyInto(copyPath, error) && linkCopy(copyPath, path, error);
    unlink(copyPath.c_str());
    unlink((copyPath + "-wal").c_str());
    unlink((copyPath + "-shm").c_str());
    rmdir(work.c_str());
    return ok;
  }

  // Sets the connection up; false with `error` set.
  bool setUp(std::string& error) {
    sqlite3_extended_result_codes(db_, 1);
    if (sqlite3_busy_timeout(db_, busyMs_) != SQLITE_OK) return fail(sqlite3_errcode(db_), error);
    return run("PRAGMA foreign_keys = ON", {}, nullptr, error);
  }

  bool holdsNothing(bool& empty, std::string& error) override {
    DbRows rows;
    if (!run("SELECT count(*) FROM sqlite_master", {}, &rows, error)) return false;
    empty = !rows.empty() && rows[0][0] && *rows[0][0] == "0";
    return true;
  }

  bool prepareWriting(std::string& error) override {
    DbRows mode;
    if (!run("PRAGMA journal_mode = WAL", {}, &mode, error)) return false;
    if (mode.empty() || !mode[0][0] || *mode[0][0] != "wal") {
      error = name_ + ": cannot be kept in WAL mode";
      return false;
    }
    return run("PRAGMA synchronous = FULL", {}, nullptr, error);
  }

 private:
  // The ledger's statements are few and each is run many times: each is compiled once per
  // connection and kept (SQLite compiles it again itself when the schema changes). Statements
  // beyond the first kMaxKept are compiled for one run.
  static constexpr std::size_t kMaxKept = 128;

  int prepared(const std::string& sql, sqlite3_stmt*& statement) {
    if (const auto kept = statements_.find(sql); kept != statements_.end()) {
      statement = kept->second;
      statements_.erase(kept);  // taken while it runs: a statement run inside its own run compiles anew
      return SQLITE_OK;
    }
    return sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &statement, nullptr);
  }
  void done(const std::string& sql, sqlite3_stmt* statement) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (statements_.size() < kMaxKept && statements_.emplace(sql, statement).second) return;
    sqlite3_finalize(statement);
  }

  bool fail(int status, std::string& error) const {
    const int primary = status & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
      error = name_ + ": the ledger is locked by another process (waited " +
              std::to_string(busyMs_ / 1000) + " s)";
    } else if (primary == SQLITE_NOTADB) {
      error = name_ + ": not a ledger (not an SQLite database)";
    } else {
      error = name_ + ": " + sqlite3_errmsg(db_);
    }
    return false;
  }

  // Copies the ledger into the new file `copyPath`, in WAL mode as a ledger is kept.
  bool copyInto(const std::string& copyPath, std::string& error) {
    sqlite3* copy = nullptr;
    int status = sqlite3_open_v2(copyPath.c_str(), &copy,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (status == SQLITE_OK) {
      // One step copies every page under one read transaction: a snapshot no writer disturbs.
      sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db_, "main");
      if (backup == nullptr) {
        status = sqlite3_errcode(copy);
      } else {
        do {
          status = sqlite3_backup_step(backup, -1);
          if (status == SQLITE_BUSY || status == SQLITE_LOCKED) sqlite3_sleep(50);
        } while (status == SQLITE_BUSY || status == SQLITE_LOCKED);
        const int finished = sqlite3_backup_finish(backup);
        if (status == SQLITE_DONE) status = finished;
      }
    }
    if (status == SQLITE_OK) {
      status = sqlite3_exec(copy, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    }
    const std::string message = copy ? sqlite3_errmsg(copy) : sqlite3_errstr(status);
    if (sqlite3_close(copy) != SQLITE_OK && status == SQLITE_OK) status = SQLITE_IOERR;
    if (status == SQLITE_OK && chmod(copyPath.c_str(), 0600) != 0) status = SQLITE_IOERR;
    if (status != SQLITE_OK) {
      error = name_ + ": the copy failed: " + message;
      return false;
    }
    return true;
  }

  // Gives the whole copy its name: refused, not replaced, when something is there already.
  static bool linkCopy(const std::string& copyPath, const std::string& path, std::string& error) {
    if (link(copyPath.c_str(), path.c_str()) == 0) return true;
    error = shownName(path) + (errno == EEXIST ? std::string(": exists already")
                                               : std::string(": cannot be created: ") + std::strerror(errno));
    return false;
  }

  sqlite3* db_;
  std::string name_;
  int busyMs_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

// `path` as the path of a file: URI, its reserved bytes %-escaped.
std::string uriPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '%' || byte == '?' || byte == '#' || byte < 0x21 || byte > 0x7e) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string ownerName(uid_t uid) {
  const passwd* user = getpwuid(uid);
  return user != nullptr ? shownName(user->pw_name) : "user " + std::to_string(uid);
}

// `path` with its folder, and the file itself where it exists, resolved to what they are: SQLite
// keeps its journal files beside the file it opens, not beside a link to it. "" when the folder
// cannot be resolved.
std::string resolvedPath(const std::string& path, int links = 0) {
  if (char* whole = realpath(path.c_str(), nullptr)) {
    const std::string out = whole;
    std::free(whole);
    return out;
  }
  const std::string folder = folderOf(path);
  // A link to a file not made yet: where the file would be made.
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && links < 8) {
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length <= 0) return "";
    target.resize(static_cast<std::size_t>(length));
    return resolvedPath(target[0] == '/' ? target : folder + "/" + target, links + 1);
  }
  char* resolved = realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string out = resolved;
  std::free(resolved);
  return (out == "/" ? "" : out) + "/" + path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Whether the ledger at `path` (resolved) sits where no one but this user, root, or the ledger
// file's owner could put or replace a file: its folder theirs and writable by no one else, every
// folder above it theirs or writable by no one else but sticky, the file writable by no one
// else, and its journal files, where they exist, theirs. False with `error` naming the file or
// folder and who could write or owns it.
bool trustedPlace(const std::string& path, std::string& error) {
  struct stat info {};
  const bool exists = stat(path.c_str(), &info) == 0;
  const uid_t fileOwner = exists ? info.st_uid : geteuid();
  const auto trusted = [&](uid_t uid) { return uid == geteuid() || uid == 0 || uid == fileOwner; };
  if (exists && S_ISREG(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = shownName(path) + ": others than its owner may write the ledger (mode " + modeText(info.st_mode) + ")";
    return false;
  }
  std::string folder = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
  for (bool ledgerFolder = true;; ledgerFolder = false) {
    if (stat(folder.c_str(), &info) != 0) {
      error = shownName(folder) + ": cannot be read: " + std::strerror(errno);
      return false;
    }
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!trusted(info.st_uid) || (othersWrite && (ledgerFolder || (info.st_mode & S_ISVTX) == 0))) {
      error = shownName(folder) + ": " + (ledgerFolder ? "the ledger's folder" : "a folder above the ledger") +
              " is owned by " + ownerName(info.st_uid) + " with mode " + modeText(info.st_mode) +
              ": others could put or replace the ledger's files there; keep the ledger in a folder only "
              "its owner writes";
      return false;
    }
    if (folder == "/") break;
    folder = folder.substr(0, std::max<std::size_t>(folder.rfind('/'), 1));
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string journal = path + suffix;
    if (lstat(journal.c_str(), &info) != 0) continue;
    if (!S_ISREG(info.st_mode) || !trusted(info.st_uid)) {
      error = shownName(journal) + ": " +
              (S_ISREG(info.st_mode) ? "owned by " + ownerName(info.st_uid) + ", not by this user or the ledger's owner"
                                     : std::string("not a regular file")) +
              "; the ledger is not opened beside it";
      return false;
    }
  }
  return true;
}

// Whether every symbolic link met on the way to `path` is this user's or root's, in a folder no
// one else may write (or a sticky one): another user who could replace a link could point the desk
// at another file. False with `error` naming the link.
bool linksTrusted(const std::string& path, std::string& error) {
  std::deque<std::string> todo;
  const auto push = [&](const std::string& where) {
    std::deque<std::string> parts;
    for (std::size_t start = 0; start <= where.size();) {
      const std::size_t slash = std::min(where.find('/', start), where.size());
      if (slash > start) parts.push_back(where.substr(start, slash - start));
      start = slash + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  std::string at;  // the folders resolved so far; "" for the root
  if (path.empty() || path[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return true;  // resolving the path will fail and say so
    at = std::strcmp(cwd, "/") == 0 ? "" : cwd;
    std::free(cwd);
  }
  push(path);
  const auto trusted = [](uid_t uid) { return uid == geteuid() || uid == 0; };
  for (int links = 0; !todo.empty();) {
    const std::string part = todo.front();
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      at = at.substr(0, at.rfind('/') == std::string::npos ? 0 : at.rfind('/'));
      continue;
    }
    const std::string next = at + "/" + part;
    struct stat link {}, folder {};
    if (lstat(next.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
      at = next;
      continue;
    }
    if (++links > 40 || stat(at.empty() ? "/" : at.c_str(), &folder) != 0) return true;  // resolving says why
    const bool othersWrite = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!trusted(link.st_uid) || !trusted(folder.st_uid) || (othersWrite && (folder.st_mode & S_ISVTX) == 0)) {
      error = shownName(next) + ": a link on the way to the ledger, owned by " + ownerName(link.st_uid) +
              " in a folder of " + ownerName(folder.st_uid) + " with mode " + modeText(folder.st_mode) +
              ": another user could point it at another file; name the ledger by a path only its owner controls";
      return false;
    }
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t length = readlink(next.c_str(), target.data(), target.size());
    if (length <= 0) return true;
    target.resize(static_cast<std::size_t>(length));
    if (target[0] == '/') at.clear();
    push(target);
  }
  return true;
}

}  // namespace

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string sqliteFile(const std::string& address) {
  return isPostgresAddress(address) ? "" : resolvedPath(sqlitePath(address));
}

std::unique_ptr<LedgerBackend> openSqliteBackend(const std::string& given, LedgerAccess access,
                                                 int busyMs, std::string& error) {
  if (!linksTrusted(given, error)) return nullptr;
  const std::string path = resolvedPath(given);
  if (path.empty()) {
    error = shownName(given) + ": its folder cannot be found: " + std::strerror(errno);
    return nullptr;
  }
  if (!trustedPlace(path, error)) return nullptr;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT || access != LedgerAccess::kCreate) {
      error = shownName(given) + (errno == ENOENT ? ": no ledger here (activation-desk init makes one)"
                                      : std::string(": cannot be opened: ") + std::strerror(errno));
      return nullptr;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      error = shownName(given) + ": cannot be created: " + std::strerror(errno);
      return nullptr;
    }
    close(fd);
  } else if (!S_ISREG(info.st_mode)) {
    error = shownName(given) + ": not a ledger (not a regular file)";
    return nullptr;
  } else if (access == LedgerAccess::kCreate && info.st_uid != geteuid()) {
    error = shownName(given) + ": owned by " + ownerName(info.st_uid) +
            ", not by this user; activation-desk init builds a ledger only in a file of its own";
    return nullptr;
  } else if (access == LedgerAccess::kCreate && info.st_size == 0 && chmod(path.c_str(), 0600) != 0) {
    error = shownName(given) + ": cannot be made private: " + std::strerror(errno);
    return nullptr;
  }
  sqlite3* db = nullptr;
  const bool reading = access == LedgerAccess::kRead || access == LedgerAccess::kCopy;
  int flags = (reading ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  std::string name = path;
  // A reader who may not write in the ledger's folder cannot make the shared-memory file a WAL
  // database is read through. Where there is none, no desk has the ledger open and every change is
  // in the file itself: it is read as it stands.
  if (reading && ::access(folderOf(path).c_str(), W_OK) != 0 &&
      ::access((path + "-shm").c_str(), F_OK) != 0 && ::access((path + "-wal").c_str(), F_OK) != 0) {
    name = "file:" + uriPath(path) + "?immutable=1";
    flags |= SQLITE_OPEN_URI;
  }
  const int status = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (status != SQLITE_OK) {
    error = shownName(given) + ": cannot be opened: " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(status));
    sqlite3_close_v2(db);
    return nullptr;
  }
  auto backend = std::make_unique<SqliteBackend>(db, shownName(given), busyMs);
  if (!backend->setUp(error)) return nullptr;
  return backend;
}
