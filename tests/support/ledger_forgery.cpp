// SPDX-License-Identifier: Apache-2.0
#include "support/ledger_forgery.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <vector>

#include "ledger/chain.h"

namespace {

// SQL NULL reads as an empty string here; callers check the column's type first where NULL must
// stay distinct.
std::string column(sqlite3_stmt* s, int i) {
  const unsigned char* text = sqlite3_column_text(s, i);
  return text ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

void forgeAndRechain(const std::string& path, const std::string& statements, long long from, long long to) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  // BEGIN opens the transaction that the final exec's COMMIT closes, so the forged edits and the
  // new hashes are committed together.
  ASSERT_EQ(sqlite3_exec(db, ("BEGIN; " + statements).c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "");
  std::vector<LedgerEvent> events;
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT seq, at_time, operator_name, kind, entitlement, seat, serial, details"
                               " FROM events ORDER BY seq",
                               -1, &s, nullptr),
            SQLITE_OK);
  // Events are read after the edits ran, so the hashes are computed over the changed values.
  while (sqlite3_step(s) == SQLITE_ROW) {
    LedgerEvent e;
    e.seq = sqlite3_column_int64(s, 0);
    e.at = sqlite3_column_int64(s, 1);
    e.operatorName = column(s, 2);
    e.kind = column(s, 3);
    // Nullable columns set the event's optional fields only when present, keeping NULL apart from
    // empty text.
    if (sqlite3_column_type(s, 4) != SQLITE_NULL) e.entitlement = column(s, 4);
    if (sqlite3_column_type(s, 5) != SQLITE_NULL) e.seat = sqlite3_column_int64(s, 5);
    if (sqlite3_column_type(s, 6) != SQLITE_NULL) e.serial = column(s, 6);
    e.details = column(s, 7);
    events.push_back(e);
  }
  sqlite3_finalize(s);
  std::string prev = kChainStart;
  const auto last = static_cast<long long>(events.size());
  // The event count is taken as the last seq, so seqs must run from 1 without gaps; with 10
  // events, from = 4 and to = 0 rechains events 4 to 10.
  if (to == 0 || to > last) to = last;
  // The hash of the event before the stretch, as stored.
  if (from > 1) {
    sqlite3_stmt* before = nullptr;
    // Starting past event 1, the chain continues from event from - 1's stored hash, which itself
    // stays unchanged.
    ASSERT_EQ(sqlite3_prepare_v2(db, ("SELECT hash FROM events WHERE seq = " + std::to_string(from - 1)).c_str(), -1,
                                 &before, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(before), SQLITE_ROW);
    prev = column(before, 0);
    sqlite3_finalize(before);
  }
  for (LedgerEvent& e : events) {
    // Events outside the stretch keep their stored link and hash.
    if (e.seq < from || e.seq > to) continue;
    e.prev = prev;
    // Each hash covers the link just set, so a change passes on to every later event of the
    // stretch.
    e.hash = sha256Hex(canonicalEvent(e));
    prev = e.hash;
    const std::string update = "UPDATE events SET prev_hash = '" + e.prev + "', hash = '" + e.hash +
                               "' WHERE seq = " + std::to_string(e.seq);
    ASSERT_EQ(sqlite3_exec(db, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Stopping short of the end links event to + 1 to the new hash without rehashing it; otherwise
  // chain_head gets the count and last hash, such as "10 <hash>".
  const std::string end = to < last ? "UPDATE events SET prev_hash = '" + prev + "' WHERE seq = " + std::to_string(to + 1)
                                    : "UPDATE meta SET value = '" + std::to_string(last) + " " + prev +
                                          "' WHERE key = 'chain_head'";
  ASSERT_EQ(sqlite3_exec(db, (end + "; COMMIT").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

void forgeEnded(const std::string& path, const std::string& code) {
  // The replace matches only the exact text "ends":null, so it changes the event only if that
  // event recorded no end in that form.
  forgeAndRechain(path, "UPDATE entitlements SET ends = 1 WHERE code = '" + code +
                            "'; UPDATE events SET details = replace(details, '\"ends\":null',"
                            " '\"ends\":\"1970-01-01T00:00:01Z\"') WHERE kind = 'entitlement-added'"
                            " AND entitlement = '" + code + "'");
}
