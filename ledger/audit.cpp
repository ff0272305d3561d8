// SPDX-License-Identifier: Apache-2.0
// Whether the ledger is what its chain says, as log --verify asks it: the chain's links, its
// recorded end, every license's grant event, and every row of the tables against the state its
// events replay into; and a migration only from the version the chain stands at.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "ledger/ledger.h"
#include "ledger/tables.h"

using namespace ledgertables;

namespace ledgertables {

// An absent value is shown as NULL.
std::string shown(const DbValue& value) { return value ? shownString(*value) : "NULL"; }

// Column 0 of `actual` is the row's key, so table column i sits at i + 1, while `expected` holds
// the columns alone. A hashed column is compared through its SHA-256 hex, and its value is never
// shown on a mismatch. The result is "" when the row fits.
std::string rowDifference(const Table& table, const DbRow& actual, const DbRow* expected) {
  const std::string row = std::string(table.what) + " " + shownName(str(actual[0]));
  if (expected == nullptr) return row + " is in the table, but no event records it";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const bool hashed = static_cast<int>(i) == table.hashed;
    const DbValue& value = actual[i + 1];
    const DbValue stored = hashed && value ? DbValue(sha256Hex(*value)) : value;
    if (stored == (*expected)[i]) continue;
    if (hashed) return row + ": its " + table.columns[i] + " is not the one its events record";
    return row + " has " + table.columns[i] + " " + shown(value) + " in the table, where its events record " +
           shown((*expected)[i]);
  }
  return "";
}

// Returns true with `problem` set at the first failed check: the number, the position, the link to
// `prev`, then the event's own hash.
bool chainLinkProblem(const LedgerEvent& event, std::int64_t expectedSeq, const std::string& prev,
                      std::string& problem) {
  if (event.seq < 1) {
    problem = "an event numbered by other than a whole number stands where event " + num(expectedSeq) + " belongs";
  } else if (event.seq != expectedSeq) {
    problem = "event " + num(event.seq) + " stands where event " + num(expectedSeq) +
              " belongs: an event before it was removed or renumbered";
  } else if (event.prev != prev) {
    problem = "event " + num(event.seq) + " does not follow the event before it"
              " (its previous hash differs): an event was changed, removed or moved";
  } else if (sha256Hex(canonicalEvent(event)) != event.hash) {
    problem = "event " + num(event.seq) + " does not fit its hash: it was changed after it was recorded";
  } else {
    return false;
  }
  return true;
}

// Returns false only when the query fails. Otherwise it returns true, with `difference` either
// empty or describing the first misfit. The rows go to `read` when one is given.
bool rowsDiffer(LedgerBackend& backend, const Table& table, const std::string& where,
                const std::vector<DbValue>& params, const std::map<std::string, DbRow>& expected,
                std::string& difference, std::string& error, DbRows* read) {
  DbRows own;
  DbRows& rows = read != nullptr ? *read : own;
  if (!backend.run(std::string(table.sql) + " WHERE " + where, params, &rows, error)) return false;
  std::set<std::string> seen;
  for (const DbRow& row : rows) {
    // A row whose key is NULL is treated as one no event records.
    const auto it = row[0] ? expected.find(*row[0]) : expected.end();
    difference = rowDifference(table, row, it == expected.end() ? nullptr : &it->second);
    if (!difference.empty()) return true;
    // rowDifference reports a row with no expected entry, so `it` is valid once the row fits.
    seen.insert(it->first);
  }
  // An expected key never seen is missing; the first in key order is the one reported.
  for (const auto& [key, columns] : expected) {
    if (seen.count(key) == 0) {
      difference = std::string(table.what) + " " + shownName(key) + ", as its events record it, is not in the table";
      break;
    }
  }
  return true;
}

// Event i must be numbered i + 1 and link to the head the events before it replayed into. `seq`
// receives the offending event's own number, which may differ from its position.
bool replayChain(const std::vector<LedgerEvent>& all, LedgerState& state, std::int64_t& seq, std::string& problem) {
  for (std::size_t i = 0; i < all.size(); ++i) {
    const LedgerEvent& event = all[i];
    if (chainLinkProblem(event, static_cast<std::int64_t>(i) + 1, state.head, problem) ||
        !applyEvent(state, event, problem)) {
      seq = event.seq;
      return false;
    }
  }
  return true;
}

}  // namespace ledgertables

namespace {

template <typename Key, typename Value>
std::string tableDifference(const Table& table, const DbRows& rows, const std::map<Key, Value>& state,
                            DbRow (*rowOf)(const Value&)) {
  std::map<std::string, DbRow> expected;
  for (const auto& [key, value] : state) {
    // Numeric keys are rendered with num so they match the text that str gives for the row's key
    // column.
    if constexpr (std::is_same_v<Key, std::string>) {
      expected.emplace(key, rowOf(value));
    } else {
      expected.emplace(num(key), rowOf(value));
    }
  }
  for (const DbRow& row : rows) {
    const auto it = expected.find(str(row[0]));
    // A NULL or unknown key yields the "no event records it" difference.
    const std::string difference = rowDifference(table, row, it == expected.end() || !row[0] ? nullptr : &it->second);
    if (!difference.empty()) return difference;
    // Erasing the entry means a second row with the same key finds nothing and is reported as
    // unrecorded.
    expected.erase(it);
  }
  // Entries left over belong to no row in the table; the first in key order is reported.
  if (!expected.empty()) {
    return std::string(table.what) + " " + shownName(expected.begin()->first) +
           ", recorded by the events, is missing from the table";
  }
  return "";
}

}  // namespace


// Replays the whole chain from its first event and requires the schema the chain reaches to equal
// `version`.
bool Ledger::chainStandsAt(int version, std::string& error) {
  std::vector<LedgerEvent> all;
  if (!eventsAfter(0, all, error)) return false;
  LedgerState state;
  std::int64_t seq = 0;
  std::string problem;
  if (!replayChain(all, state, seq, problem)) {
    return fail(error, name() + ": the chain does not verify (" + problem + "); it is not migrated");
  }
  if (state.schema != version) {
    return fail(error, name() + ": the ledger says schema version " + num(version) + ", its chain " +
                           num(state.schema) + "; it is not migrated");
  }
  return true;
}

bool Ledger::verify(ChainCheck& check, const std::optional<std::string>& expect, std::string& error) {
  if (!backend_->beginRead(error)) return false;
  // A single read transaction gives every query the same snapshot. It is always rolled back, since
  // nothing is written.
  const bool ok = verifyHere(check, expect, error);
  backend_->rollback();
  return ok;
}

bool Ledger::verifyHere(ChainCheck& check, const std::optional<std::string>& expect, std::string& error) {
  check = ChainCheck();
  std::vector<LedgerEvent> all;
  DbRows head, schema, granted, entitlementRows, seatRows, licenseRows, userRows, tokenRows;
  const auto read = [&](const Table& table, DbRows& rows) {
    return backend_->run(std::string(table.sql) + " ORDER BY 1", {}, &rows, error);
  };
  if (!eventsAfter(0, all, error) ||
      !backend_->run("SELECT value FROM meta WHERE key = 'chain_head'", {}, &head, error) ||
      !backend_->run("SELECT value FROM meta WHERE key = 'schema_version'", {}, &schema, error) ||
      !backend_->run("SELECT serial, event FROM licenses ORDER BY event", {}, &granted, error) ||
      !read(kEntitlements, entitlementRows) || !read(kSeats, seatRows) || !read(kLicenses, licenseRows) ||
      !read(kUsers, userRows) || !read(kTokens, tokenRows)) {
    return false;
  }
  check.events = static_cast<std::int64_t>(all.size());
  // Returns true because the verification itself ran; the outcome sits in `check`. False is kept
  // for failed reads.
  const auto bad = [&](std::optional<std::int64_t> seq, const std::string& problem) {
    check.intact = false;
    check.firstBad = seq;
    check.problem = problem;
    return true;
  };
  LedgerState state;
  std::string problem;
  std::int64_t badSeq = 0;
  if (!replayChain(all, state, badSeq, problem)) return bad(badSeq, problem);
  // A missing or NULL chain_head row reads as "".
  const std::string recorded = head.empty() || !head[0][0] ? "" : *head[0][0];
  // The recorded end has the form "<count> <head hash>". With 3 events it must read "3 " followed
  // by the replayed head.
  const std::string end = num(check.events) + " " + state.head;
  if (recorded != end) {
    // strtoll reads the leading count. A count above the chain's length means events were cut from
    // its end.
    const std::int64_t headSeq = std::strtoll(recorded.c_str(), nullptr, 10);
    return bad(check.events + 1,
               headSeq > check.events
                   ? "event " + num(check.events + 1) + " is missing: the ledger recorded " +
                         num(headSeq) + " events, the chain ends at " + num(check.events)
                   : "the chain's recorded end (" + recorded + ") does not fit its last event");
  }
  // Every license was recorded by a grant event of its own: one whose event is gone went with the
  // events cut from the chain's end.
  for (const DbRow& row : granted) {
    const std::string serial = str(row[0]);
    const std::int64_t seq = toInt(row[1]);
    // An event number outside 1..events has no event to check, so it counts as missing.
    const LedgerEvent* event = seq >= 1 && seq <= check.events ? &all[static_cast<std::size_t>(seq - 1)] : nullptr;
    if (event == nullptr || event->serial != serial) {
      return bad(seq, "event " + num(seq) + (event == nullptr ? " is missing" : " records another license") +
                          ": license " + shownString(serial) + " was granted by it");
    }
  }
  // `expect` is a hash kept from earlier. If no event still has it, the chain was cut or
  // rewritten.
  if (expect && std::none_of(all.begin(), all.end(), [&](const LedgerEvent& e) { return e.hash == *expect; })) {
    return bad(check.events + 1, "event " + num(check.events + 1) + " on may be missing: the chain no longer holds "
                                     "the event whose hash was kept (" + *expect +
                                     "); events were cut from its end, or it was rewritten");
  }
  // The tables hold what the events say, and nothing else.
  std::string difference;
  if (!stateComplete(state, difference)) return bad(std::nullopt, "the tables do not fit the chain: " + difference);
  const DbValue version = schema.empty() ? DbValue() : schema[0][0];
  // The stored schema version is compared as the text of the replayed number.
  if (version != DbValue(num(state.schema))) {
    difference = "the schema version is " + shown(version) + ", where the events record " + num(state.schema);
  }
  // Each table is compared only while no difference has been found, so only the first misfit is
  // reported.
  if (difference.empty()) difference = tableDifference(kEntitlements, entitlementRows, state.entitlements, entitlementRow);
  if (difference.empty()) difference = tableDifference(kSeats, seatRows, state.seats, seatRow);
  if (difference.empty()) difference = tableDifference(kLicenses, licenseRows, state.licenses, licenseRow);
  if (difference.empty()) difference = tableDifference(kUsers, userRows, state.users, userRow);
  if (difference.empty()) difference = tableDifference(kTokens, tokenRows, state.tokens, tokenRow);
  if (!difference.empty()) return bad(std::nullopt, "the tables do not fit the chain: " + difference);
  // The head is filled in only when every check has passed.
  check.head = state.head;
  return true;
}
