// SPDX-License-Identifier: Apache-2.0
// The check behind the C API, with the trust store and the machine given, so that tests can
// check against keys and machines of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "activation/check.h"
#include "check/machine.h"
#include "check/trusted_keys.h"

// A license file, or text, longer than this is unreadable: a license is about 12 KiB at most.
constexpr std::size_t kMaxLicenseText = 1 << 20;

// Why readLicenseFile refused a file: the number of the system's error, or else (0) what the file
// is ("it is a directory", "it is larger than 1 MiB"). A number, not words, since the system's
// words for it are not to be had safely from several threads at once.
struct LicenseFileFault {
  int error = 0;
  const char* what = nullptr;
};

// The bytes of the regular file at `path` into `text`, as activation_check_file reads them; false
// with `fault` when it is anything else, cannot be read, or is larger than kMaxLicenseText.
bool readLicenseFile(const char* path, std::string& text, LicenseFileFault& fault);

// Checks the license text `text` at `now` against `trust` and, once the payload is read, the
// components `machine` returns (called at most once). Fills `result` (zeroed first) and returns
// its verdict. May throw std::bad_alloc.
int checkLicenseText(const std::string& text, std::int64_t now, const TrustStore& trust,
                     const std::function<MachineComponents()>& machine,
                     activation_check_result& result);
