// SPDX-License-Identifier: Apache-2.0
// Import: a ledger built again from an export, its events as they were and its tables as they
// replay into.
#include "ledger/ledger.h"
#include "license/strict_json.h"
#include "ledger/tables.h"

using namespace ledgertables;

// Rebuilds the ledger from an export: it replays the exported events into a state, checks each
// text and password against the hashes those events record, then writes events, tables and
// idempotency keys in one write transaction, verifies the result and asks agrees before
// committing; any failure rolls back and leaves its message in error.
bool Ledger::importLedger(const LedgerImport& in, const std::function<bool(std::string& error)>& agrees,
                          ChainCheck& check, std::string& error) {
  LedgerState state;
  std::int64_t seq = 0;
  std::string problem;
  if (in.events.empty()) return fail(error, "the export holds no events");
  // problem carries the reason from whichever of the two checks failed.
  if (!replayChain(in.events, state, seq, problem) || !stateComplete(state, problem)) {
    return fail(error, "the export's chain does not verify: " + problem);
  }
  // The schema comes from the replayed events and must equal this build's version.
  if (state.schema != kLedgerSchemaVersion) {
    return fail(error, "the export is of schema version " + num(state.schema) + ", this activation-desk's is " +
                           num(kLedgerSchemaVersion) + ": export it with this version");
  }
  // Each text the export holds is the one its event records, and each one recorded is there.
  for (const auto& [serial, license] : state.licenses) {
    const auto text = in.licenses.find(serial);
    if (text == in.licenses.end()) return fail(error, "license " + shownName(serial) + ": the export holds no text for it");
    // The exported text is hashed and compared with the hash the replayed event recorded, so a
    // text changed after export is refused.
    if (sha256Hex(text->second) != license.textSha256) {
      return fail(error, "license " + shownName(serial) + ": its text is not the one its event records");
    }
  }
  for (const auto& [name, user] : state.users) {
    const auto hash = in.passwords.find(name);
    if (hash == in.passwords.end()) return fail(error, "user " + shownName(name) + ": the export holds no password for them");
    // The exported password value is hashed and compared with the recorded credential; the value
    // itself, not its hash, is what gets stored below.
    if (sha256Hex(hash->second) != user.credential) {
      return fail(error, "user " + shownName(name) + ": their password is not the one the events record");
    }
  }
  // The loops above prove each recorded license and user has an entry; equal sizes then rule out
  // extras, e.g. 3 licenses recorded but 4 texts exported fails here.
  if (in.licenses.size() != state.licenses.size() || in.passwords.size() != state.users.size()) {
    return fail(error, "the export holds a license or a user that no event recorded");
  }

  int from = 0;
  // This first check refuses early, outside any transaction; from must come back 0 for the build
  // to go on.
  if (!mayBuildHere(from, error) || !backend_->prepareWriting(error)) return false;
  const std::string taken = name() + ": a ledger already; import builds only in a new file or an empty database";
  if (from != 0) return fail(error, taken);
  if (!backend_->beginWrite(error)) return false;
  // The check runs again inside the write transaction so the target is still unused when writing
  // starts; `from == 0 || fail(...)` turns a nonzero from into false with the message set.
  bool ok = mayBuildHere(from, error) && (from == 0 || fail(error, taken)) && buildSchema(0, error) &&
            backend_->run("INSERT INTO meta (key, value) VALUES ('schema_version', ?), ('chain_head', ?)",
                          {num(kLedgerSchemaVersion), num(state.seq) + " " + state.head}, nullptr, error);
  // Events are written exactly as exported, with their own seq, prev and hash, so the chain is
  // copied rather than recomputed; ok in the condition stops at the first failed insert.
  for (std::size_t i = 0; ok && i < in.events.size(); ++i) {
    const LedgerEvent& e = in.events[i];
    ok = backend_->run("INSERT INTO events (seq, at_time, operator_name, kind, entitlement, seat, serial, details,"
                       " prev_hash, hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       {num(e.seq), num(e.at), e.operatorName, e.kind, e.entitlement, optNum(e.seat), e.serial,
                        e.details, e.prev, e.hash},
                       nullptr, error);
  }
  // The table's key goes in front of the columns the row builder returns.
  const auto insert = [&](const Table& table, const std::string& key, DbRow row) {
    row.insert(row.begin(), key);
    return backend_->run(table.insert, row, nullptr, error);
  };
  for (auto it = state.entitlements.begin(); ok && it != state.entitlements.end(); ++it) {
    ok = insert(kEntitlements, it->first, entitlementRow(it->second));
  }
  for (auto it = state.seats.begin(); ok && it != state.seats.end(); ++it) {
    ok = insert(kSeats, num(it->first), seatRow(it->second));
  }
  for (auto it = state.licenses.begin(); ok && it != state.licenses.end(); ++it) {
    DbRow row = licenseRow(it->second);
    // The hashed column receives the exported text itself, since the state holds only its hash.
    row[static_cast<std::size_t>(kLicenses.hashed)] = in.licenses.at(it->first);
    ok = insert(kLicenses, it->first, row);
  }
  for (auto it = state.users.begin(); ok && it != state.users.end(); ++it) {
    DbRow row = userRow(it->second);
    row[static_cast<std::size_t>(kUsers.hashed)] = in.passwords.at(it->first);
    ok = insert(kUsers, it->first, row);
  }
  for (auto it = state.tokens.begin(); ok && it != state.tokens.end(); ++it) {
    ok = insert(kTokens, num(it->first), tokenRow(it->second));
  }
  // The keys API clients made entitlements with, as the events that made them record them.
  for (std::size_t i = 0; ok && i < in.events.size(); ++i) {
    const LedgerEvent& e = in.events[i];
    JsonValue details;
    std::string why;
    // Only entitlement-added events whose details parse as strict JSON and hold an idempotency
    // member give a row; others are skipped without error.
    if (e.kind != "entitlement-added" || !parseStrictJson(e.details, details, why)) continue;
    const JsonValue* key = details.member("idempotency");
    if (key == nullptr) continue;
    std::vector<DbValue> row;
    for (const char* name : {"token", "key", "body"}) {
      const JsonValue* value = key->member(name);
      if (value != nullptr) row.push_back(value->text);
    }
    row.push_back(e.entitlement);
    // token, key and body plus the entitlement make 4 values; with one missing, e.g. no body, only
    // 3 remain and the import fails.
    ok = row.size() == 4 ? backend_->run(kInsertIdempotencyKey, row, nullptr, error)
                         : fail(error, "event " + num(e.seq) + ": its idempotency key is not whole");
  }
  // What was built is checked as log --verify checks it, before it is kept.
  ok = ok && verifyHere(check, std::nullopt, error) &&
       (check.intact || fail(error, name() + ": the imported ledger does not verify: " + check.problem)) &&
       agrees(error);
  // A failed commit also falls through to the rollback.
  if (ok && backend_->commit(error)) return true;
  backend_->rollback();
  return false;
}
