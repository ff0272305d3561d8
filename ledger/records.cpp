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

bool Ledger::eventsAfter(std::int64_t seq, std::vector<LedgerEvent>& out, std::string& error, std::size_t limit) {
  DbRows rows;
  if (!backend_->run(std::string("SELECT ") + kEventColumns + " FROM events WHERE seq > ? ORDER BY seq" +
                         (limit > 0 ? " LIMIT " + std::to_string(limit) : std::string()),
                     {num(seq)}, &rows, error)) {
    return false;
  }
  out.clear();
  for (const DbRow& row : rows) out.push_back(eventOf(row));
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
