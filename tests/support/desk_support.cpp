// SPDX-License-Identifier: Apache-2.0
#include "support/desk_support.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "support/requests.h"

// Passed to posix_spawn so that a started process inherits the test's environment.
extern char** environ;

namespace {

// Two uppercase hex digits of the low byte only: 300 gives 2C, since 300 & 0xff is 44.
std::string hex2(int value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value & 0xff);
  return text;
}

// Three members are derived from n: for n = 300 the MAC is 00-1A-2B-01-2C-5E and the disk
// WD-1000300; the MAC bytes repeat only once n passes 65535.
StringMembers machine(int n) {
  StringMembers device = sampleDevice();
  device["macAddress"] = "00-1A-2B-" + hex2(n >> 8) + "-" + hex2(n) + "-5E";
  device["firstMacAddress"] = "00-1A-2C-" + hex2(n >> 8) + "-" + hex2(n) + "-5F";
  device["diskInfo"] = "     WD-" + std::to_string(1000000 + n);
  return device;
}

}  // namespace

std::string machineRequest(int n, const std::string& sameBut) {
  StringMembers device = machine(n);
  if (!sameBut.empty()) {
    // The substitute comes from machine 1000 + n, so only the named member differs from machine
    // n's; any name other than device or first replaces the disk.
    const StringMembers other = machine(1000 + n);
    const char* member = sameBut == "device" ? "macAddress"
                         : sameBut == "first" ? "firstMacAddress"
                                              : "diskInfo";
    device[member] = other.at(member);
  }
  return sealedUnder(requestDocument(device));
}

Started startProcess(const std::vector<std::string>& argv, const std::string& outFile,
                     const std::string& errFile) {
  Started started;
  started.out = outFile;
  started.err = errFile;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These file actions run in the child before exec: descriptors 1 and 2 are opened on the two
  // files and truncated, so each run starts with empty output.
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  // posix_spawn takes non-const char*; the pointers stay valid because argv outlives the call.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] must be a path to the program, not a bare name.
  const int status = posix_spawn(&started.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(status, 0) << "cannot start " << argv[0];
  // A pid of -1 marks a process that never started; waitProcess then returns -1 without waiting.
  if (status != 0) started.pid = -1;
  return started;
}

int waitProcess(const Started& process) {
  if (process.pid <= 0) return -1;
  int status = 0;
  // A wait interrupted by a signal is retried; any other error gives -1.
  while (waitpid(process.pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

DeskFixture::DeskFixture(std::string ledger) {
  // The default ledger is an SQLite file in a subfolder of the fixture's folder, addressed as
  // "sqlite:" plus its path, which ledgerPath relies on.
  ledger_ = ledger.empty() ? "sqlite:" + dir_.at("ledger/ledger.sqlite") : std::move(ledger);
  requestKey_ = dir_.at("request_key.pem");
  signingKey_ = dir_.at("signing_key.pem");
  std::filesystem::copy_file(std::string(TEST_KEYS_DIR) + "/development_private_key.pem",
                             requestKey_);
  std::filesystem::copy_file(std::string(LICENSE_TESTS_DIR) + "/keys/development_signing_key.pem",
                             signingKey_);
  // 0600 so that the signing key loads without the warning about group or others reading it.
  EXPECT_EQ(chmod(requestKey_.c_str(), 0600), 0);
  EXPECT_EQ(chmod(signingKey_.c_str(), 0600), 0);
}

// Drops the 7 characters of "sqlite:", so the result is a path only for an SQLite ledger address.
std::string DeskFixture::ledgerPath() const { return ledger_.substr(7); }

std::vector<std::string> DeskFixture::argv(const std::vector<std::string>& args) const {
  // The global options precede `args`, so they come before the subcommand; the whole line then
  // goes through onTarget.
  std::vector<std::string> argv = {INSTALLED_DESK, "--ledger", ledger_, "--operator", "tester"};
  argv.insert(argv.end(), args.begin(), args.end());
  return onTarget(argv);
}

ProcessRun DeskFixture::desk(const std::vector<std::string>& args) const {
  return runProcess(argv(args), Stderr::kCapture);
}

std::vector<std::string> DeskFixture::grantArgs(const std::string& code,
                                                const std::string& request,
                                                const std::string& output) const {
  std::vector<std::string> args = {"grant",         "--entitlement", code,       "--request-key",
                                   requestKey_,     "--signing-key", signingKey_};
  if (!output.empty()) {
    args.push_back("--output");
    args.push_back(output);
  }
  // The request file goes last, after any --output.
  args.push_back(request);
  return args;
}

std::string DeskFixture::writeRequest(int n, const std::string& sameBut) const {
  // sameBut is part of the name, so a variant does not overwrite machine n's plain request:
  // machine3-disk.dat beside machine3.dat.
  const std::string name = "machine" + std::to_string(n) + (sameBut.empty() ? "" : "-" + sameBut) + ".dat";
  dir_.write(name, machineRequest(n, sameBut));
  return dir_.at(name);
}

std::string DeskFixture::addEntitlement(int seats, const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"--json", "entitlement", "add", "--licensee", "Example GmbH",
                                   "--seats", std::to_string(seats)};
  args.insert(args.end(), extra.begin(), extra.end());
  const ProcessRun run = desk(args);
  EXPECT_EQ(run.status, 0) << run.err;
  Json::Value value;
  // When the output is not JSON, `value` stays null and the returned code is empty, on top of a
  // failed status check.
  std::istringstream(run.out) >> value;
  return value["code"].asString();
}

std::size_t DeskFixture::jsonLines(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"--json"};
  all.insert(all.end(), args.begin(), args.end());
  const ProcessRun run = desk(all);
  EXPECT_EQ(run.status, 0) << run.err;
  std::size_t lines = 0;
  // Counts newline characters, so a last line without a trailing newline is not counted.
  for (char c : run.out) lines += c == '\n';
  return lines;
}

// One statement through SQLite's C API (the tests' own view of the file); its first column's
// values.
std::vector<std::string> sql(const std::string& path, const std::string& statement) {
  sqlite3* db = nullptr;
  std::vector<std::string> values;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &s, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  // `s` stays null when preparing failed, so the loop never steps it; the failed expectation above
  // already reports the error.
  while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(s, 0);
    // SQL NULL comes back as the text NULL so tests can tell it from an empty string.
    values.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return values;
}
