// SPDX-License-Identifier: Apache-2.0
// The installed activation-desk serving a ledger of a DeskFixture on a free loopback port, for as
// long as the object lives (SIGTERM at the end), or until a test kills it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/desk_support.h"

class DeskServer {
 public:
  // Starts `activation-desk serve` on `fixture`'s ledger with the fixture's keys and `extra`
  // options; waits for its "serving" line. port() is 0 when it did not start (its stderr says why).
  // `launch` turns the command into the one started (one run in a network namespace, say).
  DeskServer(const DeskFixture& fixture, const std::vector<std::string>& extra = {},
             const std::function<std::vector<std::string>(const std::vector<std::string>&)>& launch = {});
  ~DeskServer();
  DeskServer(const DeskServer&) = delete;
  DeskServer& operator=(const DeskServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return process_.pid; }
  // What it wrote to standard error so far.
  std::string log() const;
  // SIGKILL, and waits for it.
  void kill();
  // SIGTERM; its exit status (-1 for a signal).
  int stop();

 private:
  Started process_;
  int port_ = 0;
  bool running_ = false;
};

// Makes the user `name` with `role` and `password` on `fixture`'s ledger; fails the test when it
// cannot.
void addDeskUser(const DeskFixture& fixture, const std::string& name, const std::string& role,
                 const std::string& password);

// Signs `name` in on the server at `port`; the session's Cookie header value and (through
// `csrf`) its form token; "" when the sign-in fails.
std::string signInAs(int port, const std::string& name, const std::string& password, std::string& csrf);
