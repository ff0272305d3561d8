// SPDX-License-Identifier: Apache-2.0
// Running the installed activation-desk on a ledger of its own, with request files of as many
// machines as a test needs, and starting it as a background process to race or kill.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"

// The request file of machine `n` (1, 2, ...): its own network card, first card and disk.
// `sameBut` keeps machine n's facts but for the named component ("device", "first", "disk"),
// which becomes that of machine 1000 + n.
std::string machineRequest(int n, const std::string& sameBut = "");

// A started process whose standard output and error go to files.
struct Started {
  pid_t pid = -1;
  std::string out, err;  // the files
};
Started startProcess(const std::vector<std::string>& argv, const std::string& outFile,
                     const std::string& errFile);
// Waits for it; its exit status, or -1 when a signal ended it.
int waitProcess(const Started& process);

// The desk's keys copied where only their owner reads them, and a ledger address in a folder of
// its own.
class DeskFixture {
 public:
  explicit DeskFixture(std::string ledger = "");
  const TempDir& dir() const { return dir_; }
  const std::string& ledger() const { return ledger_; }
  std::string ledgerPath() const;  // of an SQLite ledger

  // activation-desk on the ledger, operator "tester", with `args`.
  std::vector<std::string> argv(const std::vector<std::string>& args) const;
  ProcessRun desk(const std::vector<std::string>& args) const;
  // The arguments of a grant of `request` under `code`, to `output` when not empty.
  std::vector<std::string> grantArgs(const std::string& code, const std::string& request,
                                     const std::string& output) const;
  // Writes machine n's request into the fixture's folder and returns its path.
  std::string writeRequest(int n, const std::string& sameBut = "") const;
  // Adds an entitlement of `seats` seats (with `extra` options) and returns its code; fails the
  // test when it cannot.
  std::string addEntitlement(int seats, const std::vector<std::string>& extra = {}) const;
  // The number of lines `args` print with --json.
  std::size_t jsonLines(const std::vector<std::string>& args) const;

 private:
  TempDir dir_;
  std::string ledger_;
  std::string requestKey_, signingKey_;
};

// One statement through SQLite's C API (the tests' own view of the file); its first column's
// values.
std::vector<std::string> sql(const std::string& path, const std::string& statement);
