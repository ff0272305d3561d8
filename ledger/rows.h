// SPDX-License-Identifier: Apache-2.0
// What the ledger's files share: failing with a sentence, the numbers and texts of columns, the
// comma lists entitlements keep, a time in JSON, and a license's row.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "license/utc_time.h"
#include "text/text_escape.h"

namespace ledgerrows {

inline bool fail(std::string& error, const std::string& message) {
  error = message;
  return false;
}

inline std::string num(std::int64_t value) { return std::to_string(value); }
inline DbValue optNum(const std::optional<std::int64_t>& value) {
  return value ? DbValue(num(*value)) : DbValue();
}
inline std::int64_t toInt(const DbValue& value) {
  return value ? std::strtoll(value->c_str(), nullptr, 10) : 0;
}
// A text column: a NULL written behind the desk's back reads as empty, never as a crash.
inline std::string str(const DbValue& value) { return value.value_or(""); }
inline std::optional<std::int64_t> toOptInt(const DbValue& value) {
  return value ? std::optional<std::int64_t>(toInt(value)) : std::nullopt;
}

// A list column: the words joined by commas, and split again.
inline std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : ",") + word;
  return out;
}
inline std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    words.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return words;
}

inline std::string jsonTime(const std::optional<std::int64_t>& time) {
  return time ? jsonString(formatUtcTime(*time)) : "null";
}

// An API client's idempotency key: its token, the key, the SHA-256 of the body and the entitlement.
inline constexpr char kInsertIdempotencyKey[] =
    "INSERT INTO idempotency_keys (token, idem_key, body_sha256, entitlement) VALUES (?, ?, ?, ?)";

// Read from the table `licenses` (not aliased): the last column is its seat's number.
inline constexpr char kLicenseColumns[] =
    "serial, entitlement, seat, request_sha256, license, issued, expires, operator_name,"
    " (SELECT s.number FROM seats s WHERE s.id = licenses.seat)";

inline LicenseRecord licenseOf(const DbRow& row) {
  LicenseRecord license;
  license.serial = str(row[0]);
  license.entitlement = str(row[1]);
  license.seat = toInt(row[2]);
  license.requestSha256 = str(row[3]);
  license.text = str(row[4]);
  license.issued = toInt(row[5]);
  license.expires = toOptInt(row[6]);
  license.operatorName = str(row[7]);
  license.seatNumber = toInt(row[8]);
  return license;
}

// The columns an event is read with, and the event of such a row. A number that is not a whole
// one (SQLite keeps what it is given) reads as -1: it has no place in the chain.
inline constexpr char kEventColumns[] =
    "seq, at_time, operator_name, kind, entitlement, seat, serial, details, prev_hash, hash";

// The same, read from the table `events` (not aliased) to be shown: with its seat's number.
inline constexpr char kShownEventColumns[] =
    "seq, at_time, operator_name, kind, entitlement, seat, serial, details, prev_hash, hash,"
    " (SELECT s.number FROM seats s WHERE s.id = events.seat)";

inline LedgerEvent eventOf(const DbRow& row) {
  LedgerEvent event;
  const std::string seq = str(row[0]);
  event.seq = !seq.empty() && seq.find_first_not_of("0123456789") == std::string::npos ? toInt(row[0]) : -1;
  event.at = toInt(row[1]);
  event.operatorName = str(row[2]);
  event.kind = str(row[3]);
  event.entitlement = row[4];
  event.seat = toOptInt(row[5]);
  event.serial = row[6];
  event.details = str(row[7]);
  event.prev = str(row[8]);
  event.hash = str(row[9]);
  if (row.size() > 10) event.seatNumber = toOptInt(row[10]);
  return event;
}

}  // namespace ledgerrows
