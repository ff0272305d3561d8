// SPDX-License-Identifier: Apache-2.0
// Entitlement codes: 120 random bits and a check symbol, written in Crockford's base32 as five
// groups of five, to be read aloud over a telephone: "7K3QD-M0ZXA-9TRWE-4HN2B-PV6CJ".
#pragma once

#include <string>

constexpr std::size_t kCodeSymbols = 25;  // 24 random symbols of 5 bits, then the check symbol

// A new code from getrandom(2); "" with `error` set when the system's random source fails.
std::string newEntitlementCode(std::string& error);

// The code `text` names, written as newEntitlementCode writes it: case, spaces and hyphens do
// not matter, and O reads as 0, I and L as 1. False with `problem` (a phrase) when it is not 25
// symbols of the alphabet or its check symbol does not fit.
bool parseEntitlementCode(const std::string& text, std::string& code, std::string& problem);
