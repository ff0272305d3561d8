// SPDX-License-Identifier: Apache-2.0
// The reports of an opened request file: for people in a terminal, and one JSON line for scripts.
#pragma once

#include <string>

#include "opening/opener.h"

// The file's name and "verified" or its fault code, the fault's sentence, then every member with
// its value quoted and escaped (when the document parsed), and an empty line.
std::string textReport(const std::string& path, const Opening& opening);

// One line of JSON, newline included: {"file", "ok": true, "request"} or {"file", "ok": false,
// "fault", "error"}. Always valid UTF-8.
std::string jsonReport(const std::string& path, const Opening& opening);
