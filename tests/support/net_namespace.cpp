// SPDX-License-Identifier: Apache-2.0
#include "support/net_namespace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

std::string netnsUnavailable() {
  // Root is checked first, so a run that lacks both root and ip reports root.
  if (geteuid() != 0) return "not running as root: creating network namespaces needs root";
  if (!programInPath("ip")) return "no `ip` command (iproute2) in PATH";
  return "";
}

NetNamespace::NetNamespace() {
  static std::atomic<int> counter{0};
  // The pid and a process-wide counter keep names apart across test processes running at once and
  // across objects within one.
  name_ = "actreq-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

NetNamespace::~NetNamespace() {
  // Only a namespace this object's create made is deleted; the output and status of the delete are
  // ignored.
  if (created_) runProcess({"ip", "netns", "delete", name_}, Stderr::kMerge);
}

std::string NetNamespace::create() {
  ProcessRun run = runProcess({"ip", "netns", "add", name_}, Stderr::kMerge);
  created_ = run.status == 0;
  return created_ ? "" : run.out;
}

void NetNamespace::configure(const std::vector<std::string>& commands,
                             const TempDir& scratch) const {
  std::string batch;
  for (const std::string& command : commands) batch += command + "\n";
  // The batch file is rewritten on every call, so one scratch folder serves repeated configure
  // calls.
  scratch.write("ip.batch", batch);
  ProcessRun run =
      runProcess({"ip", "-n", name_, "-batch", scratch.at("ip.batch")}, Stderr::kMerge);
  ASSERT_EQ(run.status, 0) << run.out;
}

std::vector<std::string> NetNamespace::inside(const std::vector<std::string>& argv) const {
  // ip is given by the path pathOfProgram returns, so the line also works where PATH is not
  // searched, as with startProcess.
  std::vector<std::string> full = {pathOfProgram("ip"), "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

ProcessRun NetNamespace::exec(const std::vector<std::string>& argv, Stderr stderrMode) const {
  return runProcess(inside(argv), stderrMode);
}
