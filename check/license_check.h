// SPDX-License-Identifier: Apache-2.0
// The check behind the C API, with the trust store and the machine given, so that tests can
// check against keys and machines of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "activation/check.h"
#include "check/machine.h"
#include "check/trusted_keys.h"

// Checks the license text `text` at `now` against `trust` and, once the payload is read, the
// components `machine` returns (called at most once). Fills `result` (zeroed first) and returns
// its verdict. May throw std::bad_alloc.
int checkLicenseText(const std::string& text, std::int64_t now, const TrustStore& trust,
                     const std::function<MachineComponents()>& machine,
                     activation_check_result& result);
