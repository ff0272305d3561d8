// SPDX-License-Identifier: Apache-2.0
// The lists the desk shows a page at a time, on both backends: walked page by page forwards and
// back, each reaches every row it should exactly once, in its order; and their filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace {

// Base time for every row these tests add; each test builds its times as offsets from it.
constexpr std::int64_t kT0 = 1700000000;
// Seconds in a day, so an offset of n * kDay is n days after kT0.
constexpr std::int64_t kDay = 86400;

// Each test runs once per backend, named by the parameter, against a fresh ledger built in SetUp.
class LedgerLists : public testing::TestWithParam<std::string> {
 protected:
  // The PostgreSQL server is shared by every test in the suite, so it is freed once after the last
  // of them rather than in each test's teardown.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // The SQLite file lives in this test's own temporary directory; for PostgreSQL the address is
    // replaced below.
    std::string address = "sqlite:" + dir_.at("l.sqlite");
    if (GetParam() == "postgresql") {
#ifndef DESK_POSTGRESQL
      GTEST_SKIP() << "built without PostgreSQL";
#else
      // Started on the first PostgreSQL test that needs it; when it cannot run, each such test is
      // skipped with the server's reason instead of failing.
      if (server_ == nullptr) server_ = new PostgresServer();
      if (!server_->running()) GTEST_SKIP() << server_->skipReason();
      // The counter gives each test its own database, so no test sees rows left by another.
      address = server_->createDatabase("lists" + std::to_string(++databases_));
#endif
    }
    std::string error;
    int from = 0;
    ledger_ = Ledger::open(address, true, 1000, error);
    // ASSERT so that a ledger that failed to open or init stops the test before any helper
    // dereferences ledger_.
    ASSERT_TRUE(ledger_ && ledger_->init("t", kT0, from, error)) << error;
  }

  // Only the licensee and the end are set on the terms. A failure is recorded but not fatal, and
  // the default Entitlement is then returned.
  Entitlement add(const std::string& licensee, std::int64_t at, std::optional<std::int64_t> ends,
                  const std::string& by = "t") {
    EntitlementTerms terms;
    terms.licensee = licensee;
    terms.ends = ends;
    Entitlement added;
    std::string error;
    EXPECT_TRUE(ledger_->addEntitlement(terms, by, at, added, error)) << error;
    return added;
  }

  // Every page of a list from the first, following `next`; then from the last back to the first,
  // following `previous`: the ids as met, each way put in the list's order.
  template <typename Read, typename Id>
  std::pair<std::vector<std::string>, std::vector<std::string>> walk(const Read& read, const Id& id) {
    // `last` ends holding the final page read forwards; the backward walk starts from it, so that
    // page is not read twice.
    std::vector<std::string> forwards, last;
    PageSpec page;
    page.limit = 4;
    PageBounds bounds;
    // Pages hold four rows, so 15 rows come as 4, 4, 4, 3. The cap of 100 pages ends the loop if
    // `next` never runs out.
    for (int pages = 0; pages < 100; ++pages) {
      last.clear();
      for (const auto& row : read(page, bounds)) last.push_back(id(row));
      forwards.insert(forwards.end(), last.begin(), last.end());
      if (!bounds.next) break;
      page = PageSpec{4, bounds.next, false};
    }
    std::vector<std::string> backwards = last;
    // Each backward read overwrites `bounds`, so the loop stops once the first page reports no
    // `previous`. Each page is put in front as a whole, which keeps the list's order within it.
    for (int pages = 0; pages < 100 && bounds.previous; ++pages) {
      std::vector<std::string> ids;
      for (const auto& row : read(PageSpec{4, bounds.previous, true}, bounds)) ids.push_back(id(row));
      backwards.insert(backwards.begin(), ids.begin(), ids.end());
    }
    return {forwards, backwards};
  }

  // The list walked both ways, and again with keys that give the row's code alone.
  std::vector<std::string> entitlementCodes(const EntitlementFilter& filter) {
    // The first pass uses the keys as the ledger gave them; the second must give the same list
    // from keys whose value is cleared.
    std::vector<std::string> first;
    for (const bool codesAlone : {false, true}) {
      const auto read = [&](const PageSpec& page, PageBounds& bounds) {
        std::vector<Entitlement> out;
        std::string error;
        EXPECT_TRUE(ledger_->entitlementsPage(filter, page, out, bounds, error)) << error;
        for (std::optional<PageKey>* key : {&bounds.previous, &bounds.next}) {
          // Only `value` is cleared, so the ledger must place the page's edge from the rest of the
          // key.
          if (*key && codesAlone) (*key)->value.clear();
        }
        return out;
      };
      const auto [forwards, backwards] = walk(read, [](const Entitlement& e) { return e.code; });
      EXPECT_EQ(forwards, backwards) << "paged back, the list differs";
      if (codesAlone) {
        EXPECT_EQ(forwards, first) << "keyed by codes alone, the list differs";
      }
      // On the second pass `first` is compared before this overwrite, so the function returns the
      // checked list.
      first = forwards;
    }
    return first;
  }

  // Shared across the suite's tests; `databases_` numbers their databases.
  static PostgresServer* server_;
  static int databases_;
  TempDir dir_;
  std::unique_ptr<Ledger> ledger_;
};
PostgresServer* LedgerLists::server_ = nullptr;
int LedgerLists::databases_ = 0;

// Entitlements in each order, both ways: licensees and times shared by several (the code then
// orders them), some never ending (last when sorted by end), so that a page's edge falls among
// equal values.
TEST_P(LedgerLists, EntitlementsPageThroughEveryOrderOnce) {
  std::vector<Entitlement> all;
  // Rows with i % 4 == 0 never end; the rest end 10, 11 or 12 days after kT0. Created times repeat
  // in pairs (i / 2). For example, i = 5 is "Licensee 0", created kT0 + 2 and ending kT0 + 12
  // days.
  for (int i = 0; i < 15; ++i) {
    const std::optional<std::int64_t> ends =
        i % 4 == 0 ? std::nullopt : std::optional<std::int64_t>(kT0 + (10 + i % 3) * kDay);
    all.push_back(add(i % 3 == 0 ? "Example GmbH" : "Licensee " + std::to_string(i % 5), kT0 + i / 2, ends));
  }
  struct Case {
    EntitlementFilter::Order order;
    bool descending;
  };
  for (const Case& c : {Case{EntitlementFilter::kCreated, true}, Case{EntitlementFilter::kCreated, false},
                        Case{EntitlementFilter::kLicensee, false}, Case{EntitlementFilter::kLicensee, true},
                        Case{EntitlementFilter::kEnds, false}, Case{EntitlementFilter::kEnds, true},
                        Case{EntitlementFilter::kCode, false}}) {
    std::vector<Entitlement> expected = all;
    // Each order becomes a pair compared as strings, with the code breaking ties. Adding 10^12
    // gives every created time the same number of digits, so string order matches numeric order.
    const auto key = [&](const Entitlement& e) {
      // Never-ending rows map to INT64_MAX, whose leading 9 sorts after every end here, which all
      // start with 1. They come last ascending and first descending.
      const std::int64_t never = INT64_MAX;
      return c.order == EntitlementFilter::kCreated  ? std::make_pair(std::to_string(1000000000000 + e.created), e.code)
             : c.order == EntitlementFilter::kLicensee ? std::make_pair(e.terms.licensee, e.code)
             : c.order == EntitlementFilter::kEnds
                 ? std::make_pair(std::to_string(e.terms.ends.value_or(never)), e.code)
                 : std::make_pair(std::string(), e.code);
    };
    std::sort(expected.begin(), expected.end(), [&](const Entitlement& a, const Entitlement& b) {
      // Descending swaps the operands, which also reverses the code tie-break.
      return c.descending ? key(b) < key(a) : key(a) < key(b);
    });
    std::vector<std::string> codes;
    for (const Entitlement& e : expected) codes.push_back(e.code);
    EntitlementFilter filter;
    filter.order = c.order;
    filter.descending = c.descending;
    // entitlementCodes has already checked both directions and both key forms; this checks the
    // order.
    EXPECT_EQ(entitlementCodes(filter), codes) << "order " << c.order << (c.descending ? " descending" : "");
  }
}

// A search matches the licensee or the code whatever the case of ASCII letters, LIKE's wildcards
// in it only as themselves; the ends' range takes those ending within it, soonest first.
TEST_P(LedgerLists, EntitlementsFilteredBySearchAndEnd) {
  // Both wildcards appear in licensees, so matched as wildcards they would take in every row.
  const Entitlement percent = add("50% Off Ltd", kT0, kT0 + 3 * kDay);
  const Entitlement under = add("a_b Co", kT0, kT0 + 40 * kDay);
  const Entitlement plain = add("Example GmbH", kT0, std::nullopt);
  const Entitlement soon = add("Example AG", kT0, kT0 + 1 * kDay);
  const auto codes = [](std::vector<Entitlement> list) {
    std::vector<std::string> out;
    for (const Entitlement& e : list) out.push_back(e.code);
    return out;
  };
  EntitlementFilter filter;
  filter.order = EntitlementFilter::kCode;
  filter.descending = false;
  const auto found = [&](const std::string& search) {
    filter.search = search;
    std::vector<std::string> out = entitlementCodes(filter);
    // The codes are sorted on both sides, so the search results are compared as sets.
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(found("%"), codes({percent}));
  EXPECT_EQ(found("_"), codes({under}));
  EXPECT_EQ(found("EXAMPLE"), sorted(codes({plain, soon})));
  // A piece taken from inside the code, not the licensee, must still find its row.
  EXPECT_EQ(found(under.code.substr(6, 5)), codes({under}));
  // Quote-laden text is searched as plain text and matches nothing.
  EXPECT_EQ(found("' OR 1=1 --"), std::vector<std::string>{});
  filter.search.clear();
  filter.order = EntitlementFilter::kEnds;
  filter.endsFrom = kT0;
  // The range keeps soon (1 day) and percent (3 days). under ends at 40 days, and plain never
  // ends, so both are left out.
  filter.endsBefore = kT0 + 30 * kDay;
  EXPECT_EQ(entitlementCodes(filter), codes({soon, percent}));
}

// The log newest first, filtered by kind, by who and about which entitlement, and by time; a
// page's key that is not a number is refused, not read as some other page.
TEST_P(LedgerLists, EventsPageNewestFirstThroughEachFilter) {
  std::vector<std::string> codes;
  // Nine entitlements on successive days; odd i are added by "bo" and even i by "al".
  for (int i = 0; i < 9; ++i) codes.push_back(add("L" + std::to_string(i), kT0 + i * kDay, std::nullopt, i % 2 ? "bo" : "al").code);
  Entitlement changed;
  std::string error;
  // Adds an event of another kind about codes[2], on day 20.
  ASSERT_TRUE(ledger_->setSuspended(codes[2], true, "al", kT0 + 20 * kDay, changed, error)) << error;
  std::vector<LedgerEvent> all;
  ASSERT_TRUE(ledger_->events(all, error)) << error;
  // Reversed so the expected lists run newest first, the order the pages must give.
  std::reverse(all.begin(), all.end());
  struct Case {
    const char* name;
    EventFilter filter;
    std::function<bool(const LedgerEvent&)> keeps;
  };
  const std::string code = codes[2];
  // The filter's fields are, in order: kind, operator, entitlement, from (inclusive) and before
  // (exclusive). Each case pairs a filter with the same test done by hand over `all`.
  const Case cases[] = {
      {"all", {}, [](const LedgerEvent&) { return true; }},
      {"kind", {"entitlement-added", "", "", {}, {}}, [](const LedgerEvent& e) { return e.kind == "entitlement-added"; }},
      {"by", {"", "bo", "", {}, {}}, [](const LedgerEvent& e) { return e.operatorName == "bo"; }},
      {"about", {"", "", code, {}, {}}, [&](const LedgerEvent& e) { return e.entitlement == code; }},
      {"time", {"", "", "", kT0 + 2 * kDay, kT0 + 6 * kDay},
       [](const LedgerEvent& e) { return e.at >= kT0 + 2 * kDay && e.at < kT0 + 6 * kDay; }},
      {"kind and by in time", {"entitlement-added", "al", "", kT0 + kDay, kT0 + 30 * kDay},
       [](const LedgerEvent& e) { return e.kind == "entitlement-added" && e.operatorName == "al" && e.at >= kT0 + kDay; }},
      {"time with none", {"", "", "", kT0 + 90 * kDay, {}}, [](const LedgerEvent&) { return false; }},
      {"no such kind", {"grant", "", "", {}, {}}, [](const LedgerEvent&) { return false; }},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected;
    for (const LedgerEvent& e : all) {
      // Events are identified by their sequence number as text, the same form walk collects.
      if (c.keeps(e)) expected.push_back(std::to_string(e.seq));
    }
    const auto read = [&](const PageSpec& page, PageBounds& bounds) {
      std::vector<LedgerEvent> out;
      std::string why;
      EXPECT_TRUE(ledger_->eventsPage(c.filter, page, out, bounds, why)) << why;
      return out;
    };
    const auto [forwards, backwards] = walk(read, [](const LedgerEvent& e) { return std::to_string(e.seq); });
    EXPECT_EQ(forwards, expected) << c.name;
    // Read either way, the pages must give the same sequence as the hand-filtered log.
    EXPECT_EQ(backwards, expected) << c.name;
  }
  std::vector<LedgerEvent> out;
  PageBounds bounds;
  // None of these is a plain integer that fits in 64 bits: "9223372036854775808" is one past
  // INT64_MAX. Each must make eventsPage fail.
  for (const char* bad : {"x", "", "1 OR 1=1", "9223372036854775808", "-", "1e3"}) {
    EXPECT_FALSE(ledger_->eventsPage({}, PageSpec{4, PageKey{"", bad}, false}, out, bounds, error)) << bad;
  }
}

// The lambda names each instantiation after its backend, so results read "sqlite" or "postgresql".
INSTANTIATE_TEST_SUITE_P(Backends, LedgerLists, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
