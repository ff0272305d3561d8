// SPDX-License-Identifier: Apache-2.0
// What the ledger recorded, read back: the licenses granted and the events, and their JSON.
#include "ledger/keyset.h"
#include "ledger/ledger.h"
#include "ledger/rows.h"
#include "license/strict_json.h"
#include "text/text_escape.h"

using namespace ledgerrows;

namespace {

std::string jsonOpt(const std::optional<std::string>& text) {
  return text ? jsonString(*text) : "null";
}

}  // namespace

// Looks up a license by serial and uses only the first row. No row means no such license, which is
// reported through fail with the ledger's name.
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

// out is cleared only after the query succeeds, so a failed read leaves the caller's vector as it
// was. Rows come back in event order.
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

// The numbers of the seats the replacements among `events` name in their details (by id).
bool Ledger::numberReplacedSeats(std::vector<LedgerEvent>& events, std::string& error) {
  // Groups the replacement events by the seat id their details name, so each seat is read once
  // even when several replacements name it. Events whose details do not parse, or have no numeric
  // "replaced", keep replacedNumber unset.
  std::map<std::int64_t, std::vector<LedgerEvent*>> named;
  for (LedgerEvent& e : events) {
    JsonValue details;
    std::string why;
    if (e.kind != "seat-replaced" || !parseStrictJson(e.details, details, why)) continue;
    const JsonValue* replaced = details.member("replaced");
    if (replaced == nullptr || replaced->type != JsonValue::Type::kNumber) continue;
    named[std::strtoll(replaced->text.c_str(), nullptr, 10)].push_back(&e);
  }
  for (const auto& [id, of] : named) {
    DbRows rows;
    // One query per distinct id. A failure returns false at once, leaving earlier groups numbered
    // and later ones not.
    if (!backend_->run("SELECT number FROM seats WHERE id = ?", {num(id)}, &rows, error)) return false;
    // A seat that no longer exists, or has a null number, leaves its events unnumbered rather than
    // failing the read.
    if (rows.empty() || !rows[0][0]) continue;
    for (LedgerEvent* e : of) e->replacedNumber = toInt(rows[0][0]);
  }
  return true;
}

bool Ledger::events(std::vector<LedgerEvent>& out, std::string& error) {
  DbRows rows;
  if (!backend_->run(std::string("SELECT ") + kShownEventColumns + " FROM events ORDER BY seq", {}, &rows, error)) {
    return false;
  }
  out.clear();
  for (const DbRow& row : rows) out.push_back(eventOf(row));
  // The events are filled first, so a failure while numbering seats still leaves out holding every
  // event, unnumbered.
  return numberReplacedSeats(out, error);
}

// A limit of 0 reads to the end. For example, seq 10 with limit 50 gives at most 50 events from
// seq 11 on. This uses kEventColumns and, unlike events, numbers no replaced seats.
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

bool Ledger::licensesPage(const std::string& code, const PageSpec& page, std::vector<LicenseRecord>& out,
                          PageBounds& bounds, std::string& error) {
  KeysetList list;
  // The extra column counts later licenses of the same seat. It is read back as row[9], the
  // position after the license columns, and a count above zero marks the license superseded.
  list.columns = std::string(kLicenseColumns) +
                 ", (SELECT COUNT(*) FROM licenses n WHERE n.seat = licenses.seat AND n.event > licenses.event)";
  list.from = "licenses";
  list.where = "entitlement = ?";
  list.params = {code};
  list.id = "event";
  DbRows rows;
  if (!readKeysetPage(*backend_, list, page, rows, bounds, error)) return false;
  out.clear();
  for (const DbRow& row : rows) {
    out.push_back(licenseOf(row));
    out.back().superseded = toInt(row[9]) > 0;
  }
  return true;
}

// Expiry is checked first, so a license that is both expired and superseded reads as expired. An
// expiry equal to now is still live.
const char* licenseState(const LicenseRecord& license, std::int64_t now) {
  if (license.expires && *license.expires < now) return "expired";
  return license.superseded ? "superseded" : "live";
}

const std::vector<std::string>& eventKinds() {
  static const std::vector<std::string> kKinds = {
      "entitlement-added", "entitlement-changed", "entitlement-noted", "entitlement-resumed",
      "entitlement-suspended", "grant", "ledger-created", "ledger-migrated", "password-changed", "re-grant",
      "role-changed", "seat-lapsed", "seat-released", "seat-replaced", "sign-in", "sign-in-failed",
      "sign-out", "token-added", "token-revoked", "user-added", "user-disabled", "user-enabled"};
  return kKinds;
}

bool Ledger::eventsPage(const EventFilter& filter, const PageSpec& page, std::vector<LedgerEvent>& out,
                        PageBounds& bounds, std::string& error) {
  // Both are reset before any early return, so a range with no events gives an empty page and
  // default bounds.
  out.clear();
  bounds = PageBounds();
  KeysetList list;
  list.columns = kShownEventColumns;
  list.from = "events";
  list.id = "seq";
  // Each non-empty filter adds a "column = ?" joined by AND; for example, kind "grant" with an
  // entitlement gives "kind = ? AND entitlement = ?". An empty filter adds nothing.
  for (const auto& [column, value] : {std::pair<const char*, const std::string&>{"kind", filter.kind},
                                      {"operator_name", filter.operatorName},
                                      {"entitlement", filter.entitlement}}) {
    if (value.empty()) continue;
    list.where += std::string(list.where.empty() ? "" : " AND ") + column + " = ?";
    list.params.push_back(value);
  }
  // Events are dated in the order of the chain (no change is dated before the last event): a
  // stretch of time is a stretch of the chain, found at its two ends in the index of times.
  const auto bound = [&](const std::optional<std::int64_t>& at, bool first, bool& none) {
    DbRows rows;
    none = false;
    if (!at) return true;
    // from keeps the first event at or after the time (seq >=); before keeps the last event
    // strictly earlier (seq <=). For example, with events at times 90 (seq 7) and 100 (seq 8),
    // before=100 gives seq <= 7.
    if (!backend_->run(first ? "SELECT seq FROM events WHERE at_time >= CAST(? AS BIGINT) ORDER BY at_time, seq LIMIT 1"
                             : "SELECT seq FROM events WHERE at_time < CAST(? AS BIGINT)"
                               " ORDER BY at_time DESC, seq DESC LIMIT 1",
                       {num(*at)}, &rows, error)) {
      return false;
    }
    none = rows.empty();
    if (!none) {
      list.where += std::string(list.where.empty() ? "" : " AND ") + "seq " + (first ? ">=" : "<=") + " CAST(? AS BIGINT)";
      list.params.push_back(str(rows[0][0]));
    }
    return true;
  };
  bool noneFrom = false, noneBefore = false;
  if (!bound(filter.from, true, noneFrom) || !bound(filter.before, false, noneBefore)) return false;
  // No event inside the range means an empty page, without reading the list at all.
  if (noneFrom || noneBefore) return true;
  DbRows rows;
  if (!readKeysetPage(*backend_, list, page, rows, bounds, error)) return false;
  for (const DbRow& row : rows) out.push_back(eventOf(row));
  return numberReplacedSeats(out, error);
}

std::string licenseJson(const LicenseRecord& l, bool withText) {
  // The seat is written by its number, and the license text is added only when withText is set.
  return "{\"serial\":" + jsonString(l.serial) + ",\"entitlement\":" + jsonString(l.entitlement) +
         ",\"seat\":" + num(l.seatNumber) + ",\"request\":" + jsonString(l.requestSha256) +
         ",\"issued\":" + jsonTime(l.issued) + ",\"expires\":" + jsonTime(l.expires) +
         ",\"operator\":" + jsonString(l.operatorName) +
         (withText ? ",\"license\":" + jsonString(l.text) : "") + "}";
}

std::string eventJson(const LedgerEvent& e) {
  // An absent entitlement, seat or serial is written as JSON null, while details stays a JSON
  // string.
  return "{\"seq\":" + num(e.seq) + ",\"at\":" + jsonTime(e.at) + ",\"operator\":" +
         jsonString(e.operatorName) + ",\"kind\":" + jsonString(e.kind) +
         ",\"entitlement\":" + jsonOpt(e.entitlement) + ",\"seat\":" +
         (e.seat ? num(*e.seat) : "null") + ",\"serial\":" + jsonOpt(e.serial) +
         ",\"details\":" + jsonString(e.details) + ",\"prev\":" + jsonString(e.prev) +
         ",\"hash\":" + jsonString(e.hash) + "}";
}
