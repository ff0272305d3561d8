// SPDX-License-Identifier: Apache-2.0
// What the ledger recorded, read back: the licenses granted and the events, and their JSON.
#include "ledger/ledger.h"
#include "ledger/rows.h"
#include "text/text_escape.h"

using namespace ledgerrows;

namespace {

std::string jsonOpt(const std::optional<std::string>& text) {
  return text ? jsonString(*text) : "null";
}

}  // namespace

bool Ledger::license(const std::string& serial, LicenseRecord& out, std::string& error) {
  DbRows rows;
  if (!backend_->run(std::string("SELECT ") + kLicenseColumns + " FROM licenses WHERE serial = ?",
                     {serial}, &rows, error)) {
    return false;
  }
  if (rows.empty()) return fail(error, "no license " + serial + " in " + name());
  out = licenseOf(rows[0]);
  return true;
}

bool Ledger::licenses(std::vector<LicenseRecord>& out, std::string& error) {
  DbRows rows;
  if (!backend_->run(std::string("SELECT ") + kLicenseColumns + " FROM licenses ORDER BY event", {},
                     &rows, error)) {
    return false;
  }
  out.clear();
  for (const DbRow& row : rows) out.push_back(licenseOf(row));
  return true;
}

bool Ledger::events(std::vector<LedgerEvent>& out, std::string& error) { return eventsAfter(0, out, error); }

bool Ledger::eventsAfter(std::int64_t seq, std::vector<LedgerEvent>& out, std::string& error) {
  DbRows rows;
  if (!backend_->run("SELECT seq, at_time, operator_name, kind, entitlement, seat, serial, details,"
                     " prev_hash, hash FROM events WHERE seq > ? ORDER BY seq",
                     {num(seq)}, &rows, error)) {
    return false;
  }
  out.clear();
  for (const DbRow& row : rows) {
    LedgerEvent event;
    // A number that is not a whole one (SQLite keeps what it is given) has no place in the chain.
    const std::string seqText = str(row[0]);
    event.seq = !seqText.empty() && seqText.find_first_not_of("0123456789") == std::string::npos ? toInt(row[0]) : -1;
    event.at = toInt(row[1]);
    event.operatorName = row[2].value_or("");
    event.kind = row[3].value_or("");
    event.entitlement = row[4];
    event.seat = toOptInt(row[5]);
    event.serial = row[6];
    event.details = row[7].value_or("");
    event.prev = row[8].value_or("");
    event.hash = row[9].value_or("");
    out.push_back(std::move(event));
  }
  return true;
}

std::string licenseJson(const LicenseRecord& l, bool withText) {
  return "{\"serial\":" + jsonString(l.serial) + ",\"entitlement\":" + jsonString(l.entitlement) +
         ",\"seat\":" + num(l.seat) + ",\"request\":" + jsonString(l.requestSha256) +
         ",\"issued\":" + jsonTime(l.issued) + ",\"expires\":" + jsonTime(l.expires) +
         ",\"operator\":" + jsonString(l.operatorName) +
         (withText ? ",\"license\":" + jsonString(l.text) : "") + "}";
}

std::string eventJson(const LedgerEvent& e) {
  return "{\"seq\":" + num(e.seq) + ",\"at\":" + jsonTime(e.at) + ",\"operator\":" +
         jsonString(e.operatorName) + ",\"kind\":" + jsonString(e.kind) +
         ",\"entitlement\":" + jsonOpt(e.entitlement) + ",\"seat\":" +
         (e.seat ? num(*e.seat) : "null") + ",\"serial\":" + jsonOpt(e.serial) +
         ",\"details\":" + jsonString(e.details) + ",\"prev\":" + jsonString(e.prev) +
         ",\"hash\":" + jsonString(e.hash) + "}";
}
