// SPDX-License-Identifier: Apache-2.0
// A network namespace for tests that run installed tools against the real kernel ("ip netns exec"
// gives a tool the namespace's /proc/net/dev, /sys/class/net and interface queries).
#pragma once

#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"

// Why network namespaces cannot be made here (not root, no `ip`), or "" when they can.
std::string netnsUnavailable();

// A network namespace that lives as long as the object.
class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Creates the namespace; on failure returns what `ip` said.
  std::string create();

  // Runs `ip` commands ("link add br0 type bridge", ...) inside the namespace, in order, through
  // a batch file in `scratch`. Fails the calling test when any of them fails.
  void configure(const std::vector<std::string>& commands, const TempDir& scratch) const;

  ProcessRun exec(const std::vector<std::string>& argv, Stderr stderrMode = Stderr::kInherit) const;
  // `argv` as it is started inside the namespace ("ip netns exec NAME ..."), to start it otherwise
  // than exec() does.
  std::vector<std::string> inside(const std::vector<std::string>& argv) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool created_ = false;
};
