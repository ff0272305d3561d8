// SPDX-License-Identifier: Apache-2.0
// activation-client's configuration file: "name = value" lines naming the desk, the entitlement
// code, the license's path and the desk's CA, readable by its owner alone.
#pragma once

#include <sys/types.h>

#include <string>

// What the command line and the configuration file give; "" for what neither gave.
struct ClientSettings {
  std::string desk;     // the desk's https:// address
  std::string code;     // the entitlement code
  std::string license;  // where the license is installed
  std::string deskCa;   // PEM certificates trusted for the desk instead of the system's
};

// The file read when no other is named.
constexpr char kDefaultConfigPath[] = "/etc/activation-client.conf";
// Where the license is installed when neither the command line nor the file says: the systemd
// service's state directory.
constexpr char kDefaultLicensePath[] = "/var/lib/activation/license.lic";

// Reads the configuration file at `path` into `settings`, each setting given there replacing what
// `settings` held. The file must be a regular file owned by `owner` (root, for a run as root) that
// neither its group nor others may read or write. Its lines are "name = value" with name one of
// desk, code, license, desk-ca, each at most once; blank lines and lines whose first character
// that is not a space is "#" are skipped; white space around the name and the value is dropped.
// False with `error`, naming the file (and the line, by number, for a line that is not one of
// these), when it cannot be read or is refused.
bool readClientConfig(const std::string& path, uid_t owner, ClientSettings& settings,
                      std::string& error);
