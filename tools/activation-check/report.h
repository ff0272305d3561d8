// SPDX-License-Identifier: Apache-2.0
// activation-check's report of a result: for people, or as one JSON object.
#pragma once

#include <string>

#include "activation/check.h"

// The verdict in one line; a line when the check ran outside the machine's initial user
// namespace, or that could not be told; then, when the payload was read, the licensee (quoted and
// escaped as shownString writes it), serial, validity, features and the component table. Each
// line ends in a newline.
std::string textReport(const activation_check_result& result);

// The same as one JSON object on one line, ending in a newline, with the user namespace always.
// Members the license did not yield are left out.
std::string jsonReport(const activation_check_result& result);
