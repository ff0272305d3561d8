// SPDX-License-Identifier: Apache-2.0
// bench_list_pages FOLDER: what the reads behind the desk's list pages cost on an SQLite ledger of
// 100,000 entitlements against one of 10 (each with a seat, a license, and the events that added
// and granted them). Prints each page's median time on both and their ratio, pages of 4 rows;
// and beside them the whole tables, as the pages read them before they were paged. For bench/run.sh
// pages. The ledgers are filled with rows as the desk writes them, in one transaction, their
// events chained in order but not hashed (no page verifies the chain).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger.h"

namespace {

constexpr std::int64_t kT0 = 1800000000;
constexpr std::int64_t kDay = 86400;
// Rows a page: as many as every list of the small ledger fills, so that both ledgers' pages hold
// the same rows and only the ledger's size differs.
constexpr std::size_t kRows = 4;

bool exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  std::fprintf(stderr, "bench_list_pages: %s\n", message ? message : sqlite3_errmsg(db));
  sqlite3_free(message);
  return false;
}

std::string code(long long i) {
  char text[32];
  std::snprintf(text, sizeof text, "B%05lld-BENCH", i);
  return text;
}

// A ledger at `path` made by init, then `count` entitlements: the i-th made at kT0 + i, ending
// (but every fifth) within ten years, with one seat and one license, by alice or bob.
bool fill(const std::string& path, long long count) {
  std::string error;
  int from = 0;
  {
    auto ledger = Ledger::open("sqlite:" + path, LedgerAccess::kCreate, 1000, error);
    if (!ledger || !ledger->init("bench", kT0 - 1, from, error)) {
      std::fprintf(stderr, "bench_list_pages: %s\n", error.c_str());
      return false;
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK || !exec(db, "BEGIN IMMEDIATE")) return false;
  sqlite3_stmt *entitlement = nullptr, *seat = nullptr, *event = nullptr, *license = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO entitlements (code, licensee, seats, features, bind, match_count, ends, lease,"
                     " suspended, terms_version, created) VALUES (?, ?, 1, '', 'device', 0, ?, NULL, 0, 1, ?)",
                     -1, &entitlement, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO seats (id, entitlement, device, taken) VALUES (?, ?, ?, ?)", -1, &seat, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO events (seq, at_time, operator_name, kind, entitlement, seat, serial, details,"
                     " prev_hash, hash) VALUES (?, ?, ?, ?, ?, ?, ?, '{}', '', '')",
                     -1, &event, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO licenses (serial, entitlement, seat, request_sha256, terms_version, license,"
                     " issued, expires, operator_name, event) VALUES (?, ?, ?, '', 1, 'x', ?, NULL, ?, ?)",
                     -1, &license, nullptr);
  long long seq = 1;
  bool ok = true;
  for (long long i = 1; i <= count && ok; ++i) {
    const std::string c = code(i), who = i % 2 ? "alice" : "bob", serial = "S" + std::to_string(i);
    const std::string licensee = "Licensee " + std::to_string(i % 997);
    const std::int64_t at = kT0 + i;
    sqlite3_bind_text(entitlement, 1, c.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(entitlement, 2, licensee.c_str(), -1, SQLITE_TRANSIENT);
    if (i % 5 == 0) {
      sqlite3_bind_null(entitlement, 3);
    } else {
      sqlite3_bind_int64(entitlement, 3, at + (i % 3650) * kDay);
    }
    sqlite3_bind_int64(entitlement, 4, at);
    ok = sqlite3_step(entitlement) == SQLITE_DONE;
    sqlite3_reset(entitlement);
    for (const char* kind : {"entitlement-added", "grant"}) {
      const bool grant = std::string(kind) == "grant";
      sqlite3_bind_int64(event, 1, ++seq);
      sqlite3_bind_int64(event, 2, at);
      sqlite3_bind_text(event, 3, who.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(event, 4, kind, -1, SQLITE_STATIC);
      sqlite3_bind_text(event, 5, c.c_str(), -1, SQLITE_TRANSIENT);
      if (grant) {
        sqlite3_bind_int64(event, 6, i);
        sqlite3_bind_text(event, 7, serial.c_str(), -1, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(event, 6);
        sqlite3_bind_null(event, 7);
      }
      ok = ok && sqlite3_step(event) == SQLITE_DONE;
      sqlite3_reset(event);
    }
    sqlite3_bind_int64(seat, 1, i);
    sqlite3_bind_text(seat, 2, c.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(seat, 3, serial.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(seat, 4, at);
    ok = ok && sqlite3_step(seat) == SQLITE_DONE;
    sqlite3_reset(seat);
    sqlite3_bind_text(license, 1, serial.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(license, 2, c.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(license, 3, i);
    sqlite3_bind_int64(license, 4, at);
    sqlite3_bind_text(license, 5, who.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(license, 6, seq);
    ok = ok && sqlite3_step(license) == SQLITE_DONE;
    sqlite3_reset(license);
  }
  for (sqlite3_stmt* s : {entitlement, seat, event, license}) sqlite3_finalize(s);
  ok = ok && exec(db, "UPDATE meta SET value = '" + std::to_string(seq) + " x' WHERE key = 'chain_head'") &&
       exec(db, "COMMIT");
  sqlite3_close(db);
  return ok;
}

struct Page {
  const char* name;
  std::function<bool(Ledger&, long long count, std::string& error)> read;
};

// The middle of a list: the key of the row a walk of half the list's pages would start after.
PageKey middleKey(long long count) { return {std::to_string(kT0 + count / 2), code(count / 2)}; }

const std::vector<Page>& pages() {
  static const std::vector<Page> kPages = {
      {"entitlements, first page",
       [](Ledger& l, long long, std::string& e) {
         std::vector<Entitlement> out;
         PageBounds b;
         return l.entitlementsPage({}, PageSpec{kRows, std::nullopt, false}, out, b, e);
       }},
      {"entitlements, a page in the middle",
       [](Ledger& l, long long n, std::string& e) {
         std::vector<Entitlement> out;
         PageBounds b;
         return l.entitlementsPage({}, PageSpec{kRows, middleKey(n), false}, out, b, e);
       }},
      {"entitlements by licensee, first page",
       [](Ledger& l, long long, std::string& e) {
         EntitlementFilter f;
         f.order = EntitlementFilter::kLicensee;
         f.descending = false;
         std::vector<Entitlement> out;
         PageBounds b;
         return l.entitlementsPage(f, PageSpec{kRows, std::nullopt, false}, out, b, e);
       }},
      {"entitlements expiring within 30 days",
       [](Ledger& l, long long, std::string& e) {
         EntitlementFilter f;
         f.order = EntitlementFilter::kEnds;
         f.descending = false;
         f.endsFrom = kT0;
         f.endsBefore = kT0 + 30 * kDay;
         std::vector<Entitlement> out;
         PageBounds b;
         return l.entitlementsPage(f, PageSpec{kRows, std::nullopt, false}, out, b, e);
       }},
      {"log, first page",
       [](Ledger& l, long long, std::string& e) {
         std::vector<LedgerEvent> out;
         PageBounds b;
         return l.eventsPage({}, PageSpec{kRows, std::nullopt, false}, out, b, e);
       }},
      {"log, a page in the middle",
       [](Ledger& l, long long n, std::string& e) {
         std::vector<LedgerEvent> out;
         PageBounds b;
         return l.eventsPage({}, PageSpec{kRows, PageKey{"", std::to_string(n)}, false}, out, b, e);
       }},
      {"log of grants by bob",
       [](Ledger& l, long long, std::string& e) {
         std::vector<LedgerEvent> out;
         PageBounds b;
         return l.eventsPage({"grant", "bob", "", std::nullopt, std::nullopt}, PageSpec{kRows, std::nullopt, false}, out, b, e);
       }},
      {"log of a day in the middle",
       [](Ledger& l, long long n, std::string& e) {
         std::vector<LedgerEvent> out;
         PageBounds b;
         const std::int64_t day = kT0 + n / 2;
         return l.eventsPage({"", "", "", day, day + kDay}, PageSpec{kRows, std::nullopt, false}, out, b, e);
       }},
      {"an entitlement's page",
       [](Ledger& l, long long n, std::string& e) {
         // The reads DeskSite::Context::entitlementPage makes.
         const std::string c = code(n / 2 + 1);
         std::optional<Entitlement> found;
         std::vector<Seat> seats, moved;
         std::vector<LicenseRecord> licenses;
         std::vector<LedgerEvent> events;
         PageBounds b;
         EventFilter about;
         about.entitlement = c;
         return l.readConsistently(
             [&](std::string& why) {
               return l.findEntitlement(c, found, why) && found &&
                      l.seatsPage(c, PageSpec{kRows, std::nullopt, false}, seats, b, why) &&
                      l.movedSince(c, kT0 - 365 * kDay, moved, why) &&
                      l.licensesPage(c, PageSpec{kRows, std::nullopt, false}, licenses, b, why) &&
                      l.eventsPage(about, PageSpec{kRows, std::nullopt, false}, events, b, why);
             },
             e);
       }},
      // What the pages read before they were paged, for comparison: every entitlement (the list,
      // and an entitlement's page), and every event (the log, and an entitlement's page).
      {"before: every entitlement",
       [](Ledger& l, long long, std::string& e) {
         std::vector<Entitlement> out;
         return l.entitlements(out, e);
       }},
      {"before: every event",
       [](Ledger& l, long long, std::string& e) {
         std::vector<LedgerEvent> out;
         return l.events(out, e);
       }},
  };
  return kPages;
}

// The median of `runs` reads of `page`, in seconds; negative for a fault.
double median(Ledger& ledger, const Page& page, long long count, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    if (!page.read(ledger, count, error)) {
      std::fprintf(stderr, "bench_list_pages: %s: %s\n", page.name, error.c_str());
      return -1;
    }
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_list_pages FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  const long long small = 10, big = 100000;
  std::string error;
  if (!fill(folder + "/small.sqlite", small) || !fill(folder + "/big.sqlite", big)) return 1;
  auto smallLedger = Ledger::open("sqlite:" + folder + "/small.sqlite", LedgerAccess::kRead, 1000, error);
  auto bigLedger = Ledger::open("sqlite:" + folder + "/big.sqlite", LedgerAccess::kRead, 1000, error);
  if (!smallLedger || !bigLedger) {
    std::fprintf(stderr, "bench_list_pages: %s\n", error.c_str());
    return 1;
  }
  std::printf("%-40s %14s %18s %7s\n", "the reads behind", "10 entitlements", "100,000 entitlements", "ratio");
  for (const Page& page : pages()) {
    // The file's pages in the cache first, for both; fewer runs of the reads of a whole ledger.
    const int runs = std::string(page.name).rfind("before", 0) == 0 ? 11 : 501;
    median(*bigLedger, page, big, runs == 11 ? 1 : 20);
    const double a = median(*smallLedger, page, small, runs), b = median(*bigLedger, page, big, runs);
    if (a < 0 || b < 0) return 1;
    std::printf("%-40s %11.3f ms %17.3f ms %7.2f\n", page.name, a * 1000, b * 1000, b / a);
  }
  return 0;
}
