// SPDX-License-Identifier: Apache-2.0
// What activation-grant granted: for people, and as one JSON object for scripts.
#pragma once

#include <string>

#include "license/license_payload.h"

// The license's path and "granted", then its serial, licensee, validity, bound components,
// features and signing key id, one a line, and an empty line.
std::string grantTextReport(const std::string& licensePath, const LicensePayload& payload,
                            const std::string& keyId);

// One line of JSON, newline included: {"license", "request", "keyId", "serial", "licensee",
// "issued", "notBefore", "expires" (null for never), "features", "bind"}. Always valid UTF-8.
std::string grantJsonReport(const std::string& licensePath, const std::string& requestPath,
                            const LicensePayload& payload, const std::string& keyId);
