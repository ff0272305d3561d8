// SPDX-License-Identifier: Apache-2.0
// activation-desk serve: the desk on the web, until SIGINT or SIGTERM.
#pragma once

#include <optional>
#include <string>

struct ServeSettings {
  std::string ledger;
  int busyMs = 0;
  std::string requestKey, signingKey;
  std::optional<std::string> passphraseFile, signingPassphraseFile;
  std::string listen = "127.0.0.1:8380";
  std::string tlsCertificate, tlsKey;
  bool insecureHttp = false;
  int threads = 8;
  int timeoutSeconds = 30;
  int signInLimit = 10;
  int activationLimit = 60;
  std::string trustProxy;  // the address of a proxy whose X-Forwarded-For is taken; "" for none
  std::optional<std::string> customerPage;  // the customers' page's settings file; none for the generic page
};

// Serves until a signal ends it. Writes its sentences to standard error; returns the exit status:
// 0 stopped by a signal, 1 a fault, 2 a usage error.
int serveDesk(const ServeSettings& settings);
