// SPDX-License-Identifier: Apache-2.0
// The installed activation-client's command line, as the tests run it.
#pragma once

#include <string>
#include <vector>

#include "support/run_process.h"

// The client with `args` (through the emulator in a cross build), the proxy settings of the tests'
// environment taken away and `environment` ("NAME=VALUE") given.
inline std::vector<std::string> clientCommand(const std::vector<std::string>& args,
                                              const std::vector<std::string>& environment = {}) {
  std::vector<std::string> argv = {"env", "-u", "https_proxy", "-u", "HTTPS_PROXY", "-u", "no_proxy",
                                   "-u", "NO_PROXY"};
  argv.insert(argv.end(), environment.begin(), environment.end());
  std::vector<std::string> client = {INSTALLED_CLIENT};
  client.insert(client.end(), args.begin(), args.end());
  client = onTarget(client);
  argv.insert(argv.end(), client.begin(), client.end());
  return argv;
}
