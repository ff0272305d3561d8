// SPDX-License-Identifier: Apache-2.0
// The ledger's events form a hash chain: each event stores the SHA-256 of the one before and the
// SHA-256 of its own canonical form, which covers every recorded field and that previous hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct LedgerEvent {
  std::int64_t seq = 0;  // 1, 2, 3, ... in order of recording
  std::int64_t at = 0;   // seconds since 1970
  std::string operatorName;
  std::string kind;  // "entitlement-added", "grant", ...
  std::optional<std::string> entitlement;
  std::optional<std::int64_t> seat;
  std::optional<std::string> serial;
  std::string details;  // one JSON object
  std::string prev;     // 64 hex digits; the first event's are all zero
  std::string hash;     // 64 hex digits
  // Not part of the chain: the number of the seat `seat` within its entitlement, and of the seat
  // a replacement's details name, when the event was read to be shown to people.
  std::optional<std::int64_t> seatNumber, replacedNumber;
};

constexpr char kChainStart[] = "0000000000000000000000000000000000000000000000000000000000000000";

// The bytes that are hashed: a tag line, then each field on a line of its own, texts as their
// length, ":" and their bytes, so that no two events share a form.
std::string canonicalEvent(const LedgerEvent& event);

// The SHA-256 of `bytes` as 64 lower-case hex digits; "" when the library fails.
std::string sha256Hex(const std::string& bytes);
