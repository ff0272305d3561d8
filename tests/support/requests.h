// SPDX-License-Identifier: Apache-2.0
// Request documents as the request tool renders them, and their sealed texts, made for tests.
#pragma once

#include <string>

#include "request/styled_json.h"

// The device members of a plausible machine, with valid hardware addresses.
StringMembers sampleDevice();

// The styled request document carrying `device`, with the fingerprints of its addresses; then
// each member of `outerChanges` replaces (or adds) an outer member.
std::string requestDocument(const StringMembers& device, const StringMembers& outerChanges = {});

// `document` sealed under the public key in the PEM file at `pemPath` (the development key by
// default). Fails the calling test when sealing fails.
std::string sealedUnder(const std::string& document,
                        const std::string& pemPath = DEVELOPMENT_PUBLIC_KEY);

// The MD5 fingerprint text of `text`.
std::string fingerprintOf(const std::string& text);
