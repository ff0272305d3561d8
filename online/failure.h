// SPDX-License-Identifier: Apache-2.0
// Why an online activation did not happen: a sentence for the user and what kind of fault it is,
// from which activation-client's main chooses the exit status.
#pragma once

#include <string>

enum class FailureKind {
  kUsage,    // the command line or the configuration file
  kAnswer,   // the desk refused, or what it answered is not a license valid on this machine
  kNetwork,  // the desk could not be reached or spoken to safely: DNS, connection, proxy, TLS, time
  kLocal     // this machine: no request could be made, or the license could not be installed
};

struct Failure {
  FailureKind kind = FailureKind::kLocal;
  std::string text;  // one line, anything from outside shown escaped
};

// Sets `failure` and returns false, for `return fail(...)` in functions that report through it.
inline bool fail(Failure& failure, FailureKind kind, std::string text) {
  failure.kind = kind;
  failure.text = std::move(text);
  return false;
}
