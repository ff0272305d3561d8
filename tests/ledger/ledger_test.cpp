// SPDX-License-Identifier: Apache-2.0
// The ledger's library on its own: entitlement codes, the events' canonical form, and schema
// versions, on real SQLite files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>

#include "ledger/chain.h"
#include "ledger/code.h"
#include "ledger/ledger.h"
#include "support/param_name.h"
#include "support/temp_dir.h"

namespace {

TEST(EntitlementCode, NewCodesAreGroupedDistinctAndReadBack) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string error, code, problem;
    const std::string made = newEntitlementCode(error);
    ASSERT_EQ(made.size(), 29u) << error;
    for (std::size_t at : {5u, 11u, 17u, 23u}) EXPECT_EQ(made[at], '-') << made;
    ASSERT_TRUE(parseEntitlementCode(made, code, problem)) << made << ": " << problem;
    EXPECT_EQ(code, made);
    seen.insert(made);
  }
  EXPECT_EQ(seen.size(), 200u);
}

struct CodeCase {
  const char* title;
  std::string (*typed)(const std::string& code);
  bool accepted;
};

const CodeCase kCodeCases[] = {
    {"as written", [](const std::string& c) { return c; }, true},
    {"lower case without hyphens",
     [](const std::string& c) {
       std::string out;
       for (char ch : c) {
         if (ch != '-') out += static_cast<char>(std::tolower(ch));
       }
       return out;
     },
     true},
    {"spaces for hyphens",
     [](const std::string& c) {
       std::string out = c;
       for (char& ch : out) ch = ch == '-' ? ' ' : ch;
       return out;
     },
     true},
    {"one symbol changed",
     [](const std::string& c) {
       std::string out = c;
       out[2] = out[2] == 'A' ? 'B' : 'A';
       return out;
     },
     false},
    {"a symbol short", [](const std::string& c) { return c.substr(0, 28); }, false},
    {"U", [](const std::string& c) { return c.substr(0, 28) + "U"; }, false},
    {"empty", [](const std::string&) { return std::string(); }, false},
};

class EntitlementCodeTyped : public testing::TestWithParam<CodeCase> {};

// Mistyped symbols are caught by the check symbol, but for one in 32 codes whose changed symbol
// happens to fit: the test changes a code until the check catches it, and never more than that.
TEST_P(EntitlementCodeTyped, ReadsWhatPeopleTypeAndRefusesTypos) {
  std::string error, code, problem;
  int refused = 0;
  for (int i = 0; i < 64; ++i) {
    const std::string made = newEntitlementCode(error);
    const bool ok = parseEntitlementCode(GetParam().typed(made), code, problem);
    if (GetParam().accepted) {
      ASSERT_TRUE(ok) << problem;
      EXPECT_EQ(code, made);
    } else {
      refused += !ok;
      if (!ok) {
        EXPECT_EQ(problem.rfind("not an entitlement code (", 0), 0u) << problem;
      }
    }
  }
  if (!GetParam().accepted) {
    EXPECT_GE(refused, 50);  // 1 in 32 may slip through a changed symbol
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, EntitlementCodeTyped, testing::ValuesIn(kCodeCases), TitleAsName());

TEST(EntitlementCode, ReadsOAsZeroAndIAndLAsOne) {
  std::string error, code, problem;
  for (int i = 0; i < 50; ++i) {
    const std::string made = newEntitlementCode(error);
    std::string typed = made;
    for (char& c : typed) c = c == '0' ? 'O' : c == '1' ? (i % 2 ? 'I' : 'l') : c;
    ASSERT_TRUE(parseEntitlementCode(typed, code, problem)) << typed << ": " << problem;
    EXPECT_EQ(code, made);
  }
}

// Every field is part of the canonical form, and a missing value differs from an empty one.
TEST(EventChain, EveryFieldChangesTheHash) {
  LedgerEvent base;
  base.seq = 4;
  base.at = 1700000000;
  base.operatorName = "alice";
  base.kind = "grant";
  base.entitlement = "CODE";
  base.seat = 2;
  base.serial = "ab";
  base.details = "{}";
  base.prev = kChainStart;
  std::vector<LedgerEvent> changed(9, base);
  changed[0].seq = 5;
  changed[1].at += 1;
  changed[2].operatorName = "alicE";
  changed[3].kind = "re-grant";
  changed[4].entitlement = "";
  changed[5].seat.reset();
  changed[6].serial.reset();
  changed[7].details = "{ }";
  changed[8].prev[0] = '1';
  std::set<std::string> hashes = {sha256Hex(canonicalEvent(base))};
  for (const LedgerEvent& event : changed) hashes.insert(sha256Hex(canonicalEvent(event)));
  EXPECT_EQ(hashes.size(), 10u);
  // A text's length is part of its form: one field's bytes never pass for another's.
  LedgerEvent shifted = base;
  shifted.operatorName = "alice\nkind 5:grant";
  shifted.kind = "";
  EXPECT_NE(canonicalEvent(shifted), canonicalEvent(base));
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

void setVersion(const std::string& path, const std::string& version) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string sql = "UPDATE meta SET value = '" + version + "' WHERE key = 'schema_version'";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// A ledger made by init opens; one of a newer schema is refused naming both versions; init on a
// current ledger changes nothing.
TEST(LedgerSchema, NewerLedgersAreRefusedNamingBothVersions) {
  TempDir dir;
  const std::string path = dir.at("l.sqlite");
  std::string error;
  int from = -1;
  {
    auto ledger = Ledger::open("sqlite:" + path, true, 1000, error);
    ASSERT_TRUE(ledger) << error;
    ASSERT_TRUE(ledger->init("t", 1700000000, from, error)) << error;
    EXPECT_EQ(from, 0);
    ASSERT_TRUE(ledger->init("t", 1700000000, from, error)) << error;
    EXPECT_EQ(from, kLedgerSchemaVersion);
    std::vector<LedgerEvent> events;
    ASSERT_TRUE(ledger->events(events, error));
    EXPECT_EQ(events.size(), 1u);
  }
  EXPECT_TRUE(Ledger::open(path, false, 1000, error)) << error;
  setVersion(path, std::to_string(kLedgerSchemaVersion + 1));
  EXPECT_FALSE(Ledger::open(path, false, 1000, error));
  EXPECT_NE(error.find("schema version " + std::to_string(kLedgerSchemaVersion + 1) +
                       ", newer than this activation-desk knows (" +
                       std::to_string(kLedgerSchemaVersion) + ")"),
            std::string::npos)
      << error;
  setVersion(path, "0");
  EXPECT_FALSE(Ledger::open(path, false, 1000, error));
  EXPECT_NE(error.find("not a ledger"), std::string::npos) << error;
}

// Lease texts and terms are checked before anything is recorded.
TEST(LedgerTerms, LeasesAndTermsAreChecked) {
  std::optional<std::int64_t> lease;
  std::string error;
  EXPECT_TRUE(parseLease("30d", lease, error));
  EXPECT_EQ(lease, 30 * 86400);
  EXPECT_EQ(leaseText(lease), "30d");
  EXPECT_TRUE(parseLease("none", lease, error));
  EXPECT_FALSE(lease);
  for (const char* bad : {"", "d", "0d", "30", "-1d", "36501d", "1.5d", "30days"}) {
    EXPECT_FALSE(parseLease(bad, lease, error)) << bad;
  }
  EntitlementTerms terms;
  terms.licensee = "x";
  terms.features = {"b", "a"};
  EXPECT_TRUE(checkEntitlementTerms(terms, 1700000000, error)) << error;
  EXPECT_EQ(terms.features, (std::vector<std::string>{"a", "b"}));
  terms.seats = 0;
  EXPECT_FALSE(checkEntitlementTerms(terms, 1700000000, error));
  terms.seats = 1;
  terms.ends = 1600000000;
  EXPECT_FALSE(checkEntitlementTerms(terms, 1700000000, error));
  EXPECT_EQ(error.rfind("--ends", 0), 0u) << error;
  // Terms whose license would not fit in a license are refused before anything is granted.
  terms.ends.reset();
  for (int i = 0; i < 200; ++i) terms.features.push_back("f" + std::to_string(1000 + i) + std::string(59, 'x'));
  EXPECT_FALSE(checkEntitlementTerms(terms, 1700000000, error));
  EXPECT_NE(error.find("more than the 8192"), std::string::npos) << error;
  terms.features.resize(100);
  EXPECT_TRUE(checkEntitlementTerms(terms, 1700000000, error)) << error;
}

// A fresh ledger at `path` holding one entitlement, whose code is returned.
std::string ledgerWithOneEntitlement(const std::string& path) {
  std::string error;
  auto ledger = Ledger::open("sqlite:" + path, true, 1000, error);
  int from = 0;
  EntitlementTerms terms;
  terms.licensee = "Acme";
  terms.seats = 2;
  Entitlement added;
  EXPECT_TRUE(ledger && ledger->init("t", 1700000000, from, error) &&
              ledger->addEntitlement(terms, "t", 1700000000, added, error))
      << error;
  return added.code;
}

// A change edits the terms as read under the writer lock: another desk cannot change them
// between the read and the write (its change would be lost), and the edit sees the latest terms.
TEST(LedgerChange, EditsTheTermsReadUnderTheWriterLock) {
  TempDir dir;
  const std::string path = dir.at("l.sqlite");
  const std::string code = ledgerWithOneEntitlement(path);
  std::string error;
  auto first = Ledger::open(path, false, 1000, error);
  auto second = Ledger::open(path, false, 200, error);
  ASSERT_TRUE(first && second) << error;
  Entitlement changed;
  EntitlementTerms other;
  other.licensee = "Other";
  ASSERT_TRUE(second->changeEntitlement(code, other, "t", 1700000001, changed, error)) << error;
  bool otherRefused = false;
  const Ledger::TermsEdit moreSeats = [&](EntitlementTerms& terms, std::string&) {
    EXPECT_EQ(terms.licensee, "Other");  // the latest terms, not older ones
    Entitlement ignored;
    std::string why;
    otherRefused = !second->changeEntitlement(code, other, "t", 1700000002, ignored, why) &&
                   why.find("locked") != std::string::npos;
    terms.seats = 5;
    return true;
  };
  ASSERT_TRUE(first->changeEntitlement(code, moreSeats, "t", 1700000003, changed, error)) << error;
  EXPECT_TRUE(otherRefused);
  Entitlement now;
  ASSERT_TRUE(first->entitlement(code, now, error)) << error;
  EXPECT_EQ(now.terms.licensee, "Other");
  EXPECT_EQ(now.terms.seats, 5);
  EXPECT_EQ(now.termsVersion, 3);
  const Ledger::TermsEdit refuse = [](EntitlementTerms& terms, std::string& why) {
    terms.seats = 9;
    why = "no";
    return false;
  };
  EXPECT_FALSE(first->changeEntitlement(code, refuse, "t", 1700000004, changed, error));
  EXPECT_EQ(error, "no");
  ASSERT_TRUE(first->entitlement(code, now, error)) << error;
  EXPECT_EQ(now.terms.seats, 5);
}

// Reads inside readConsistently see one moment of the ledger, whatever another desk commits.
TEST(LedgerRead, ReadsOneSnapshotWhileAnotherDeskWrites) {
  TempDir dir;
  const std::string path = dir.at("l.sqlite");
  ledgerWithOneEntitlement(path);
  std::string error;
  auto reader = Ledger::open(path, false, 1000, error);
  auto writer = Ledger::open(path, false, 1000, error);
  ASSERT_TRUE(reader && writer) << error;
  std::vector<Entitlement> before, after;
  std::vector<LedgerEvent> events;
  const auto reads = [&](std::string& why) {
    EntitlementTerms terms;
    terms.licensee = "Late";
    Entitlement added;
    std::string writeError;
    const bool read = reader->entitlements(before, why);
    EXPECT_TRUE(writer->addEntitlement(terms, "t", 1700000005, added, writeError)) << writeError;
    return read && reader->entitlements(after, why) && reader->events(events, why);
  };
  ASSERT_TRUE(reader->readConsistently(reads, error)) << error;
  EXPECT_EQ(before.size(), 1u);
  EXPECT_EQ(after.size(), 1u);
  EXPECT_EQ(events.size(), 2u);
  ASSERT_TRUE(reader->entitlements(after, error)) << error;
  EXPECT_EQ(after.size(), 2u);
}

}  // namespace
