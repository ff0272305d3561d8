// SPDX-License-Identifier: Apache-2.0
// The ledger's library on its own: entitlement codes, the events' canonical form, schema
// versions, users and tokens, on real SQLite files and a PostgreSQL server of the tests' own.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "support/postgres_server.h"
#include "ledger/chain.h"
#include "ledger/code.h"
#include "signing/grant_terms.h"
#include "signing/license_issue.h"
#include "opening/request_check.h"
#include "signing/signing_key.h"
#include "license/license_body.h"
#include "ledger/ledger.h"
#include "ledger/state.h"
#include "support/ledger_forgery.h"
#include "support/param_name.h"
#include "support/requests.h"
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

std::string ledgerWithOneEntitlement(const std::string& path);  // below

std::string journalMode(const std::string& path) {
  sqlite3* db = nullptr;
  std::string mode;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      mode = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return mode;
}

// Another application's database is no ledger: no command changes it, not even its journal
// mode, and init does not build a ledger in it. A reader opens a ledger read-only.
TEST(LedgerFiles, ReadersChangeNothingAndInitBuildsOnlyWhereThereIsNothing) {
  TempDir dir;
  const std::string other = dir.at("other.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes (body TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  std::string error;
  for (LedgerAccess access : {LedgerAccess::kRead, LedgerAccess::kWrite}) {
    EXPECT_FALSE(Ledger::open(other, access, 1000, error));
    EXPECT_NE(error.find("not a ledger"), std::string::npos) << error;
  }
  auto creating = Ledger::open(other, LedgerAccess::kCreate, 1000, error);
  ASSERT_TRUE(creating) << error;
  int from = -1;
  EXPECT_FALSE(creating->init("t", 1700000000, from, error));
  EXPECT_NE(error.find("not a ledger, and not empty"), std::string::npos) << error;
  creating.reset();
  EXPECT_EQ(journalMode(other), "delete");

  const std::string path = dir.at("l.sqlite");
  ledgerWithOneEntitlement(path);
  auto reader = Ledger::open(path, LedgerAccess::kRead, 1000, error);
  ASSERT_TRUE(reader) << error;
  EntitlementTerms terms;
  terms.licensee = "Acme";
  terms.seats = 1;
  Entitlement added;
  EXPECT_FALSE(reader->addEntitlement(terms, "t", 1700000000, added, error));
  EXPECT_NE(error.find("readonly"), std::string::npos) << error;
  std::vector<Entitlement> all;
  ASSERT_TRUE(reader->entitlements(all, error)) << error;
  EXPECT_EQ(all.size(), 1u);
}

// A ledger sits where only its owner can put files: not in a folder others may write (they could
// plant its -wal or -shm), not beside journal files or over a file another user owns.
TEST(LedgerFiles, RefusesPlacesAndFilesOthersControl) {
  TempDir dir;
  const std::string shared = dir.at("shared");
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  std::string error;
  EXPECT_FALSE(Ledger::open(shared + "/l.sqlite", LedgerAccess::kCreate, 1000, error));
  EXPECT_NE(error.find("the ledger's folder is owned by"), std::string::npos) << error;
  EXPECT_NE(error.find("with mode 0777: others could put or replace the ledger's files there"), std::string::npos)
      << error;
  EXPECT_FALSE(std::filesystem::exists(shared + "/l.sqlite"));
  // Through a link from a private folder: the journal files would be beside the link's target.
  std::filesystem::create_symlink(shared + "/real.sqlite", dir.at("link.sqlite"));
  EXPECT_FALSE(Ledger::open(dir.at("link.sqlite"), LedgerAccess::kCreate, 1000, error));
  EXPECT_NE(error.find("shared: the ledger's folder is owned by"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(shared + "/real.sqlite"));
  // A link on the way in a folder others may write, to a ledger in a private one: whoever can
  // replace the link chooses the file; in a sticky folder only the link's owner can.
  const std::string kept = dir.at("kept.sqlite");
  ledgerWithOneEntitlement(kept);
  std::filesystem::create_symlink(dir.path(), shared + "/to-private");
  EXPECT_FALSE(Ledger::open(shared + "/to-private/kept.sqlite", LedgerAccess::kRead, 1000, error));
  EXPECT_NE(error.find("shared/to-private: a link on the way to the ledger"), std::string::npos) << error;
  std::filesystem::permissions(shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  EXPECT_TRUE(Ledger::open(shared + "/to-private/kept.sqlite", LedgerAccess::kRead, 1000, error)) << error;

  if (geteuid() != 0) GTEST_SKIP() << "files of another user need root to make";
  const std::string path = dir.at("l.sqlite");
  ledgerWithOneEntitlement(path);
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string wal = path + "-wal";
  { std::ofstream planted(wal); }
  ASSERT_EQ(chown(wal.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  for (LedgerAccess access : {LedgerAccess::kRead, LedgerAccess::kWrite}) {
    EXPECT_FALSE(Ledger::open(path, access, 1000, error));
    EXPECT_NE(error.find("l.sqlite-wal: owned by nobody, not by this user"), std::string::npos) << error;
  }
  std::filesystem::remove(wal);
  // A ledger others may write, or in a folder another user owns, is refused too; journal files of
  // the ledger's own owner (a desk serving it, read by an auditor) are not.
  const std::string open = dir.at("open.sqlite");
  ledgerWithOneEntitlement(open);
  std::filesystem::permissions(open, std::filesystem::perms::all & ~std::filesystem::perms::owner_exec &
                                         ~std::filesystem::perms::group_exec & ~std::filesystem::perms::others_exec);
  EXPECT_FALSE(Ledger::open(open, LedgerAccess::kRead, 1000, error));
  EXPECT_NE(error.find("open.sqlite: others than its owner may write the ledger (mode 0666)"), std::string::npos)
      << error;
  const std::string lent = dir.at("lent");
  std::filesystem::create_directory(lent);
  ASSERT_EQ(chown(lent.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  EXPECT_FALSE(Ledger::open(lent + "/l.sqlite", LedgerAccess::kCreate, 1000, error));
  EXPECT_NE(error.find("lent: the ledger's folder is owned by nobody"), std::string::npos) << error;
  ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  { std::ofstream served(wal); }
  ASSERT_EQ(chown(wal.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  EXPECT_TRUE(Ledger::open(path, LedgerAccess::kRead, 1000, error)) << error;
  std::filesystem::remove(wal);

  const std::string theirs = dir.at("theirs.sqlite");
  { std::ofstream empty(theirs); }
  ASSERT_EQ(chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  EXPECT_FALSE(Ledger::open(theirs, LedgerAccess::kCreate, 1000, error));
  EXPECT_NE(error.find("theirs.sqlite: owned by nobody, not by this user"), std::string::npos) << error;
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

  // What staff keep about the sale: an e-mail address, an order reference of one line, notes of
  // lines (a form's CR LF kept as LF), none with control or hidden characters.
  struct Notes {
    const char* contact;
    std::string order, notes;
    const char* refused;  // the option the sentence begins with; null: taken
  };
  const Notes cases[] = {
      {"", "", "", nullptr},
      {"buyer@example.com", "PO 2026/17", "Paid.\r\nRenew in March.", nullptr},
      {"k\u00e4ufer@beispiel.de", "\u8ba2\u5355 7", "\u5df2\u4ed8\u6b3e", nullptr},
      {"buyer", "", "", "--contact"},
      {"buyer@example", "", "", "--contact"},
      {"a@b@example.com", "", "", "--contact"},
      {"buyer?cc=x@example.org", "", "", nullptr},  // the web's link escapes it
      {"buyer @example.com", "", "", "--contact"},
      {"<buyer@example.com>", "", "", "--contact"},
      {"buyer@.example.com", "", "", "--contact"},
      {"", "PO\n7", "", "--order"},
      {"", std::string(201, 'x'), "", "--order"},
      {"", "", "tab\there", "--notes"},
      {"", "", "right\u202eto left", "--notes"},
      {"", "", std::string(4001, 'x'), "--notes"},
      {"", "", std::string("bad \xff byte"), "--notes"},
  };
  for (const Notes& c : cases) {
    SCOPED_TRACE(std::string(c.contact) + " | " + c.order.substr(0, 40) + " | " + c.notes.substr(0, 40));
    EntitlementTerms t;
    t.licensee = "x";
    t.contact = c.contact;
    t.orderRef = c.order;
    t.notes = c.notes;
    const bool taken = checkEntitlementTerms(t, 1700000000, error);
    EXPECT_EQ(taken, c.refused == nullptr) << error;
    if (c.refused != nullptr) {
      EXPECT_EQ(error.rfind(c.refused, 0), 0u) << error;
    } else {
      EXPECT_EQ(t.notes.find('\r'), std::string::npos);
    }
  }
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

// The members of a machine whose first network card is `mac`.
RequestMembers machine(const std::string& mac) {
  StringMembers device = sampleDevice();
  device["macAddress"] = device["firstMacAddress"] = mac;
  RequestMembers members;
  std::string problem;
  EXPECT_EQ(checkRequestDocument(requestDocument(device), members, problem), Fault::kNone) << problem;
  return members;
}

// Grants decided together see the ones before them; a fault in one records none of them.
TEST(LedgerGrantAll, DecidesInOrderWithOneCommitAndAFaultRecordsNothing) {
  TempDir dir;
  const std::string path = dir.at("l.sqlite");
  const std::string code = ledgerWithOneEntitlement(path);  // 2 seats
  std::string error;
  auto ledger = Ledger::open(path, false, 1000, error);
  ASSERT_TRUE(ledger) << error;
  const auto request = [&](const std::string& mac, const std::string& sha) {
    GrantRequest r;
    r.code = code;
    r.members = machine(mac);
    r.requestSha256 = sha;
    r.operatorName = "t";
    r.now = 1700000100;
    return r;
  };
  const std::vector<GrantRequest> batch = {request("02-00-00-00-00-01", "a"), request("02-00-00-00-00-01", "a"),
                                           request("02-00-00-00-00-02", "b"), request("02-00-00-00-00-03", "c")};
  std::string keyError, warning;
  const auto key = SigningKey::load(std::string(LICENSE_TESTS_DIR) + "/keys/development_signing_key.pem",
                                    std::nullopt, keyError, warning);
  ASSERT_TRUE(key) << keyError;
  int signatures = 0;
  const LicenseSigner sign = [&](const LicensePayload& payload) {
    ++signatures;
    return armourLicense(signLicense(*key, payload));
  };
  std::vector<GrantOutcome> outcomes;
  std::vector<LedgerEvent> before, after;
  ASSERT_TRUE(ledger->events(before, error)) << error;
  ASSERT_TRUE(ledger->grantAll(batch, sign, outcomes, error)) << error;
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0].kind, GrantOutcome::kSeated);
  EXPECT_EQ(outcomes[1].kind, GrantOutcome::kSameAgain);  // sees the first, not yet committed
  EXPECT_EQ(outcomes[1].license.serial, outcomes[0].license.serial);
  EXPECT_EQ(outcomes[2].kind, GrantOutcome::kSeated);
  EXPECT_EQ(outcomes[3].why, GrantOutcome::kNoFreeSeat);
  EXPECT_EQ(signatures, 2);
  ASSERT_TRUE(ledger->events(after, error)) << error;
  EXPECT_EQ(after.size(), before.size() + 2);

  // A grant whose license cannot be signed is a fault: the batch records nothing at all.
  int attempts = 0;
  const LicenseSigner failing = [&](const LicensePayload& payload) {
    return attempts++ == 1 ? std::string() : armourLicense(signLicense(*key, payload));
  };
  EntitlementTerms terms;
  terms.licensee = "Acme";
  terms.seats = 2;
  Entitlement second;
  ASSERT_TRUE(ledger->addEntitlement(terms, "t", 1700000101, second, error)) << error;
  ASSERT_TRUE(ledger->events(before, error)) << error;
  GrantRequest d = request("02-00-00-00-00-04", "d"), e = request("02-00-00-00-00-05", "e");
  d.code = e.code = second.code;
  EXPECT_FALSE(ledger->grantAll({d, e}, failing, outcomes, error));
  ASSERT_TRUE(ledger->events(after, error)) << error;
  EXPECT_EQ(after.size(), before.size());
  ChainCheck check;
  ASSERT_TRUE(ledger->verify(check, error)) << error;
  EXPECT_TRUE(check.intact) << check.problem;
}

// A token's role replays as the schema its event was recorded under has it: an admin's only from
// version 8 on, a role no desk has never.
TEST(LedgerReplay, TokensReplayWithTheRolesOfTheirSchema) {
  const struct {
    int schema;
    const char* role;
    bool replays;
  } rows[] = {{7, "staff", true}, {7, "viewer", true}, {7, "admin", false}, {8, "admin", true}, {8, "owner", false}};
  for (const auto& row : rows) {
    LedgerState state;
    state.schema = row.schema;
    LedgerEvent event;
    event.seq = 2;
    event.at = 1700000000;
    event.operatorName = "root";
    event.kind = "token-added";
    event.details = std::string("{\"id\":1,\"name\":\"ci\",\"role\":\"") + row.role + "\",\"secretSha256\":\"" +
                    std::string(64, 'a') + "\"}";
    std::string problem;
    EXPECT_EQ(applyEvent(state, event, problem), row.replays) << row.schema << " " << row.role << ": " << problem;
    EXPECT_EQ(state.tokens.size(), row.replays ? 1u : 0u) << row.schema << " " << row.role;
    if (!row.replays) {
      EXPECT_NE(problem.find("no role a desk of schema version"), std::string::npos) << problem;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Users and API tokens, on SQLite and on a PostgreSQL server of the suite's own.

// A ledger of either kind: its address, and statements run on it behind the library's back.
class UsersLedger : public testing::TestWithParam<std::string> {
 protected:
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (GetParam() == "sqlite") {
      address_ = "sqlite:" + dir_.at("l.sqlite");
      return;
    }
    database_ = "u" + std::to_string(++databases_);
#ifndef DESK_POSTGRESQL
    GTEST_SKIP() << "built without PostgreSQL (libpq-dev not found for this build's architecture)";
#else
    // Started by the first test that needs it, not by the SQLite tests.
    if (server_ == nullptr) server_ = new PostgresServer();
    if (!server_->running()) GTEST_SKIP() << server_->skipReason();
    address_ = server_->createDatabase(database_);
#endif
  }
  // A new ledger, made by init.
  std::unique_ptr<Ledger> made() {
    std::string error;
    int from = 0;
    auto ledger = Ledger::open(address_, true, 1000, error);
    EXPECT_TRUE(ledger && ledger->init("t", 1700000000, from, error)) << error;
    return ledger;
  }
  void exec(const std::string& statements) {
    if (GetParam() == "sqlite") {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(dir_.at("l.sqlite").c_str(), &db), SQLITE_OK);
      char* message = nullptr;
      EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &message), SQLITE_OK)
          << (message ? message : "");
      sqlite3_free(message);
      sqlite3_close(db);
      return;
    }
    int status = 0;
    const std::string out = server_->psql(database_, statements, &status);
    EXPECT_EQ(status, 0) << out;
  }
  std::vector<std::string> kinds(Ledger& ledger) {
    std::vector<LedgerEvent> events;
    std::string error;
    EXPECT_TRUE(ledger.events(events, error)) << error;
    std::vector<std::string> out;
    for (const LedgerEvent& e : events) out.push_back(e.kind);
    return out;
  }
  void expectChainVerifies(Ledger& ledger) {
    ChainCheck check;
    std::string error;
    ASSERT_TRUE(ledger.verify(check, error)) << error;
    EXPECT_TRUE(check.intact) << check.problem;
  }

  static PostgresServer* server_;
  static int databases_;
  TempDir dir_;
  std::string address_, database_;
};
PostgresServer* UsersLedger::server_ = nullptr;
int UsersLedger::databases_ = 0;

// A user signs in with their password; a wrong password, an unknown name and a disabled user
// are refused alike; every attempt is an event in the chain with the address and the name
// tried, never the password.
TEST_P(UsersLedger, SignsInRefusesAndRecordsEachAttempt) {
  auto ledger = made();
  ASSERT_TRUE(ledger);
  std::string error;
  DeskUser added;
  ASSERT_TRUE(ledger->addUser("alice", "staff", "correct horse", "root", 1700000001, added, error))
      << error;
  EXPECT_EQ(added.role, "staff");
  EXPECT_FALSE(ledger->addUser("alice", "viewer", "another one", "root", 1700000002, added, error));
  EXPECT_NE(error.find("a user alice exists already"), std::string::npos) << error;

  std::optional<DeskUser> user;
  ASSERT_TRUE(ledger->signIn("alice", "correct horse", "192.0.2.1", 1700000003, user, error)) << error;
  ASSERT_TRUE(user);
  EXPECT_EQ(user->name, "alice");
  EXPECT_EQ(user->role, "staff");
  ASSERT_TRUE(ledger->signOut("alice", "192.0.2.1", 1700000004, error)) << error;
  for (const char* name : {"alice", "bob", "Alice", ""}) {
    ASSERT_TRUE(ledger->signIn(name, "wrong horse", "192.0.2.2", 1700000005, user, error)) << error;
    EXPECT_FALSE(user) << name;
  }
  ASSERT_TRUE(ledger->setPassword("alice", "battery staple", "root", 1700000006, error)) << error;
  ASSERT_TRUE(ledger->signIn("alice", "correct horse", "192.0.2.1", 1700000007, user, error));
  EXPECT_FALSE(user);
  ASSERT_TRUE(ledger->signIn("alice", "battery staple", "192.0.2.1", 1700000008, user, error));
  EXPECT_TRUE(user);
  ASSERT_TRUE(ledger->disableUser("alice", "root", 1700000009, error)) << error;
  EXPECT_FALSE(ledger->disableUser("alice", "root", 1700000010, error));
  EXPECT_NE(error.find("disabled already"), std::string::npos) << error;
  ASSERT_TRUE(ledger->signIn("alice", "battery staple", "192.0.2.1", 1700000011, user, error));
  EXPECT_FALSE(user);
  std::optional<DeskUser> found;
  ASSERT_TRUE(ledger->user("alice", found, error)) << error;
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->disabled);
  ASSERT_TRUE(ledger->user("bob", found, error)) << error;
  EXPECT_FALSE(found);

  EXPECT_EQ(kinds(*ledger),
            (std::vector<std::string>{"ledger-created", "user-added", "sign-in", "sign-out",
                                      "sign-in-failed", "sign-in-failed", "sign-in-failed",
                                      "sign-in-failed", "password-changed", "sign-in-failed",
                                      "sign-in", "user-disabled", "sign-in-failed"}));
  std::vector<LedgerEvent> events;
  ASSERT_TRUE(ledger->events(events, error)) << error;
  EXPECT_EQ(events[2].operatorName, "alice");
  EXPECT_EQ(events[2].details, "{\"address\":\"192.0.2.1\",\"name\":\"alice\"}");
  EXPECT_EQ(events[5].details, "{\"address\":\"192.0.2.2\",\"name\":null}");  // no user bob
  for (const LedgerEvent& e : events) {
    EXPECT_EQ(e.details.find("horse"), std::string::npos) << e.details;
    EXPECT_EQ(e.details.find("staple"), std::string::npos) << e.details;
  }
  expectChainVerifies(*ledger);
}

// A failed sign-in records a user's name, and a name no user has as unknown (null), never the text
// typed: it may be a password typed in the wrong field, and it would stay in the chain.
TEST_P(UsersLedger, RecordsANameNoUserHasAsUnknown) {
  auto ledger = made();
  ASSERT_TRUE(ledger);
  std::string error;
  DeskUser added;
  ASSERT_TRUE(ledger->addUser("alice", "staff", "long enough", "t", 1700000000, added, error)) << error;
  std::optional<DeskUser> user;
  for (const std::string& typed : {std::string("correct horse battery"), "\"}\n\x01\xff" + std::string(500, 'x'),
                                   std::string("alice")}) {
    ASSERT_TRUE(ledger->signIn(typed, "wrong password", "::1", 1700000001, user, error)) << error;
    EXPECT_FALSE(user);
  }
  std::vector<LedgerEvent> events;
  ASSERT_TRUE(ledger->events(events, error)) << error;
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 3].details, "{\"address\":\"::1\",\"name\":null}");
  EXPECT_EQ(events[events.size() - 2].details, "{\"address\":\"::1\",\"name\":null}");
  EXPECT_EQ(events.back().details, "{\"address\":\"::1\",\"name\":\"alice\"}");
  expectChainVerifies(*ledger);
}

// A token's secret is shown once and only its SHA-256 is kept; it finds its token until the
// token is revoked.
TEST_P(UsersLedger, TokensAreFoundByTheirSecretUntilRevoked) {
  auto ledger = made();
  ASSERT_TRUE(ledger);
  std::string error, secret, other;
  ApiToken token, second;
  ASSERT_TRUE(ledger->addToken("ci", "staff", "root", 1700000001, token, secret, error)) << error;
  ASSERT_TRUE(ledger->addToken("report", "viewer", "root", 1700000002, second, other, error)) << error;
  EXPECT_FALSE(ledger->addToken("x", "owner", "root", 1700000002, second, other, error));
  EXPECT_EQ(token.id, 1);
  EXPECT_EQ(second.id, 2);
  ASSERT_EQ(secret.size(), 47u);
  EXPECT_EQ(secret.rfind("adt_", 0), 0u);
  EXPECT_EQ(secret.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_", 4),
            std::string::npos);
  EXPECT_NE(secret, other);

  std::optional<ApiToken> found;
  ASSERT_TRUE(ledger->tokenFor(secret, found, error)) << error;
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, 1);
  EXPECT_EQ(found->role, "staff");
  std::string wrong = secret;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  for (const std::string& bad : {wrong, secret.substr(4), secret + "A", std::string()}) {
    ASSERT_TRUE(ledger->tokenFor(bad, found, error)) << error;
    EXPECT_FALSE(found) << bad;
  }
  ASSERT_TRUE(ledger->revokeToken(1, "root", 1700000003, error)) << error;
  EXPECT_FALSE(ledger->revokeToken(1, "root", 1700000004, error));
  EXPECT_NE(error.find("token 1 was revoked already"), std::string::npos) << error;
  EXPECT_FALSE(ledger->revokeToken(9, "root", 1700000004, error));
  EXPECT_NE(error.find("no token 9 in "), std::string::npos) << error;
  ASSERT_TRUE(ledger->tokenFor(secret, found, error)) << error;
  EXPECT_FALSE(found);
  ASSERT_TRUE(ledger->tokenFor(other, found, error)) << error;
  EXPECT_TRUE(found);
  std::vector<ApiToken> all;
  ASSERT_TRUE(ledger->tokens(all, error)) << error;
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].revoked, 1700000003);
  EXPECT_FALSE(all[1].revoked);
  EXPECT_EQ(kinds(*ledger), (std::vector<std::string>{"ledger-created", "token-added", "token-added",
                                                      "token-revoked"}));
  expectChainVerifies(*ledger);

  if (GetParam() == "sqlite") {
    // The file (and its write-ahead log) holds the secret's SHA-256, never the secret.
    const std::string path = dir_.at("l.sqlite");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT secret_sha256 FROM api_tokens WHERE id = 1", -1, &s,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), sha256Hex(secret));
    sqlite3_finalize(s);
    sqlite3_close(db);
    for (const std::string& file : {path, path + "-wal"}) {
      if (!std::filesystem::exists(file)) continue;
      EXPECT_EQ(readFile(file).find(secret.substr(4)), std::string::npos) << file;
    }
  }
}

// A user's name, role and password are checked before anything is hashed or recorded.
TEST_P(UsersLedger, RefusesBadNamesRolesAndPasswords) {
  auto ledger = made();
  ASSERT_TRUE(ledger);
  std::string error;
  DeskUser added;
  const std::string good = "long enough";
  const struct {
    std::string name, role, password, says;
  } cases[] = {
      {"", "staff", good, "not a name"},
      {std::string(65, 'a'), "staff", good, "not a name"},
      {"Alice", "staff", good, "not a name"},
      {"-alice", "staff", good, "not a name"},
      {"al ice", "staff", good, "not a name"},
      {"@example.com", "staff", good, "not a name"},
      {"alice", "root", good, "the role \"root\" is not admin, staff or viewer"},
      {"alice", "staff", "7 bytes", "a password must be 8 to 1024 bytes long, not 7"},
      {"alice", "staff", std::string(1025, 'p'), "not 1025"},
      {"alice", "staff", "long enough\r", "no control character (it holds 0x0D)"},
      {"alice", "staff", std::string("long\0enough", 11), "(it holds 0x00)"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ledger->addUser(c.name, c.role, c.password, "root", 1700000001, added, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
  }
  EXPECT_TRUE(ledger->addUser(std::string(64, 'a'), "admin", std::string(1024, 'p'), "root",
                              1700000001, added, error))
      << error;
  EXPECT_TRUE(ledger->addUser("0.a_b-c", "viewer", std::string(8, 'p'), "root", 1700000001, added,
                              error))
      << error;
  EXPECT_TRUE(ledger->addUser("carol+desk@example.com", "viewer", good, "root", 1700000001, added, error)) << error;
  EXPECT_FALSE(ledger->setPassword("nobody", good, "root", 1700000002, error));
  EXPECT_NE(error.find("no user \"nobody\" in "), std::string::npos) << error;
  EXPECT_FALSE(ledger->disableUser("nobody", "root", 1700000002, error));
  EXPECT_EQ(kinds(*ledger),
            (std::vector<std::string>{"ledger-created", "user-added", "user-added", "user-added"}));
}

// A user is enabled again and given another role, each an event that a new process's check of the
// users' rows replays; the last admin who can sign in is never disabled or demoted.
TEST_P(UsersLedger, RolesChangeUsersComeBackAndTheLastAdminStays) {
  auto ledger = made();
  ASSERT_TRUE(ledger);
  std::string error;
  DeskUser added;
  ASSERT_TRUE(ledger->addUser("alice", "admin", "correct horse", "root", 1700000001, added, error) &&
              ledger->addUser("bob", "staff", "battery staple", "root", 1700000001, added, error))
      << error;
  struct Step {
    const char* what;
    std::function<bool()> run;
    const char* refusal;  // null when it is done
  };
  Ledger& l = *ledger;
  const Step steps[] = {
      {"the only admin disabled", [&] { return l.disableUser("alice", "root", 1700000002, error); }, "last admin"},
      {"the only admin demoted", [&] { return l.changeRole("alice", "staff", "root", 1700000002, error); }, "last admin"},
      {"a role no desk has", [&] { return l.changeRole("bob", "root", "root", 1700000002, error); }, "is not admin"},
      {"the same role", [&] { return l.changeRole("bob", "staff", "root", 1700000002, error); }, "a staff already"},
      {"an enabled user enabled", [&] { return l.enableUser("bob", "root", 1700000002, error); }, "is not disabled"},
      {"no such user", [&] { return l.changeRole("nobody", "staff", "root", 1700000002, error); }, "no user"},
      {"bob made an admin", [&] { return l.changeRole("bob", "admin", "root", 1700000003, error); }, nullptr},
      {"alice disabled", [&] { return l.disableUser("alice", "root", 1700000004, error); }, nullptr},
      {"bob, the only admin who signs in, demoted", [&] { return l.changeRole("bob", "viewer", "root", 1700000005, error); },
       "last admin"},
      {"alice enabled", [&] { return l.enableUser("alice", "root", 1700000006, error); }, nullptr},
      {"bob made a viewer", [&] { return l.changeRole("bob", "viewer", "root", 1700000007, error); }, nullptr},
  };
  for (const Step& step : steps) {
    error.clear();
    EXPECT_EQ(step.run(), step.refusal == nullptr) << step.what << ": " << error;
    if (step.refusal != nullptr) {
      EXPECT_NE(error.find(step.refusal), std::string::npos) << step.what << ": " << error;
    }
  }
  EXPECT_EQ(kinds(*ledger), (std::vector<std::string>{"ledger-created", "user-added", "user-added", "role-changed",
                                                       "user-disabled", "user-enabled", "role-changed"}));
  expectChainVerifies(*ledger);
  ledger.reset();
  // A new process replays the changes before it trusts a row: both sign in, bob as a viewer.
  auto again = Ledger::open(address_, false, 1000, error);
  ASSERT_TRUE(again) << error;
  std::optional<DeskUser> user;
  ASSERT_TRUE(again->signIn("alice", "correct horse", "192.0.2.1", 1700000008, user, error)) << error;
  ASSERT_TRUE(user);
  EXPECT_EQ(user->role, "admin");
  ASSERT_TRUE(again->signIn("bob", "battery staple", "192.0.2.1", 1700000009, user, error)) << error;
  ASSERT_TRUE(user);
  EXPECT_EQ(user->role, "viewer");
  // A role written into the row behind the events' back is not trusted.
  exec("UPDATE users SET role = 'admin' WHERE name = 'bob'");
  again.reset();
  again = Ledger::open(address_, false, 1000, error);
  ASSERT_TRUE(again) << error;
  EXPECT_FALSE(again->signIn("bob", "battery staple", "192.0.2.1", 1700000010, user, error));
  EXPECT_NE(error.find("does not fit its chain"), std::string::npos) << error;
}

// What staff keep about a sale is recorded by events as the terms are, but a change of it alone
// is an event of its own that leaves the terms' version, and so the licenses granted, as they are.
TEST_P(UsersLedger, NotesAreRecordedWithoutChangingTheTerms) {
  auto ledger = made();
  ASSERT_TRUE(ledger);
  std::string error;
  EntitlementTerms terms;
  terms.licensee = "Acme";
  terms.orderRef = "PO-7";
  terms.contact = "buyer@example.com";
  terms.notes = "Paid by wire.\nRenew in March.";
  Entitlement e, changed;
  ASSERT_TRUE(ledger->addEntitlement(terms, "t", 1700000001, e, error)) << error;
  const Ledger::TermsEdit noteOnly = [](EntitlementTerms& t, std::string&) {
    t.notes = "Renewed.";
    t.contact.clear();
    return true;
  };
  ASSERT_TRUE(ledger->changeEntitlement(e.code, noteOnly, "t", 1700000002, changed, error)) << error;
  EXPECT_EQ(changed.termsVersion, 1);
  const Ledger::TermsEdit rename = [](EntitlementTerms& t, std::string&) {
    t.licensee = "Acme Holdings";
    return true;
  };
  ASSERT_TRUE(ledger->changeEntitlement(e.code, rename, "t", 1700000003, changed, error)) << error;
  EXPECT_EQ(changed.termsVersion, 2);
  const Ledger::TermsEdit both = [](EntitlementTerms& t, std::string&) {
    t.seats = 4;
    t.orderRef = "PO-9";
    return true;
  };
  ASSERT_TRUE(ledger->changeEntitlement(e.code, both, "t", 1700000004, changed, error)) << error;
  EXPECT_EQ(kinds(*ledger), (std::vector<std::string>{"ledger-created", "entitlement-added", "entitlement-noted",
                                                       "entitlement-changed", "entitlement-noted",
                                                       "entitlement-changed"}));
  Entitlement read;
  ASSERT_TRUE(ledger->entitlement(e.code, read, error)) << error;
  EXPECT_EQ(read.termsVersion, 3);
  EXPECT_EQ(read.terms.licensee, "Acme Holdings");
  EXPECT_EQ(read.terms.seats, 4);
  EXPECT_EQ(read.terms.orderRef, "PO-9");
  EXPECT_EQ(read.terms.contact, "");
  EXPECT_EQ(read.terms.notes, "Renewed.");
  EXPECT_NE(entitlementJson(read, 1700000005).find(",\"contact\":\"\",\"notes\":\"Renewed.\",\"order\":\"PO-9\"}"),
            std::string::npos);
  expectChainVerifies(*ledger);
}

// A ledger of schema version 1, made with that version's statements as they were, is migrated
// to version 2 in one step when opened: its events still verify, and it takes users.
TEST_P(UsersLedger, MigratesAVersionOneLedger) {
  LedgerEvent created;
  created.seq = 1;
  created.at = 1690000000;
  created.operatorName = "t";
  created.kind = "ledger-created";
  created.details = "{\"from\":0,\"to\":1}";
  created.prev = kChainStart;
  created.hash = sha256Hex(canonicalEvent(created));
  exec(
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE entitlements (code TEXT PRIMARY KEY, licensee TEXT NOT NULL,"
      " seats INTEGER NOT NULL CHECK (seats >= 1), features TEXT NOT NULL, bind TEXT NOT NULL,"
      " match_count INTEGER NOT NULL, ends BIGINT, lease BIGINT,"
      " suspended INTEGER NOT NULL CHECK (suspended IN (0, 1)),"
      " terms_version INTEGER NOT NULL, created BIGINT NOT NULL);"
      "CREATE TABLE seats (id BIGINT PRIMARY KEY,"
      " entitlement TEXT NOT NULL REFERENCES entitlements (code), device TEXT NOT NULL,"
      " first_finger TEXT, disk TEXT, taken BIGINT NOT NULL, released BIGINT);"
      "CREATE UNIQUE INDEX seats_held ON seats (entitlement, device) WHERE released IS NULL;"
      "CREATE TABLE licenses (serial TEXT PRIMARY KEY,"
      " entitlement TEXT NOT NULL REFERENCES entitlements (code),"
      " seat BIGINT NOT NULL REFERENCES seats (id), request_sha256 TEXT NOT NULL,"
      " terms_version INTEGER NOT NULL, license TEXT NOT NULL, issued BIGINT NOT NULL,"
      " expires BIGINT, operator_name TEXT NOT NULL, event BIGINT NOT NULL UNIQUE);"
      "CREATE INDEX licenses_seat ON licenses (seat, event);"
      "CREATE TABLE events (seq BIGINT PRIMARY KEY, at_time BIGINT NOT NULL,"
      " operator_name TEXT NOT NULL, kind TEXT NOT NULL, entitlement TEXT, seat BIGINT,"
      " serial TEXT, details TEXT NOT NULL, prev_hash TEXT NOT NULL, hash TEXT NOT NULL);"
      "INSERT INTO meta (key, value) VALUES ('schema_version', '1'), ('chain_head', '1 " +
      created.hash +
      "');"
      "INSERT INTO events VALUES (1, 1690000000, 't', 'ledger-created', NULL, NULL, NULL,"
      " '{\"from\":0,\"to\":1}', '" +
      std::string(kChainStart) + "', '" + created.hash + "');");
  // Only init migrates: a reader or a writer is refused, saying so, and changes nothing.
  std::string error;
  for (LedgerAccess access : {LedgerAccess::kRead, LedgerAccess::kWrite}) {
    EXPECT_FALSE(Ledger::open(address_, access, 1000, error));
    EXPECT_NE(error.find("schema version 1, older than this activation-desk's (" + std::to_string(kLedgerSchemaVersion) +
                         "); activation-desk init migrates it"),
              std::string::npos)
        << error;
  }
  auto ledger = Ledger::open(address_, LedgerAccess::kCreate, 1000, error);
  ASSERT_TRUE(ledger) << error;
  int from = 0;
  ASSERT_TRUE(ledger->init("t", 1690000001, from, error)) << error;
  EXPECT_EQ(from, 1);
  EXPECT_EQ(kinds(*ledger), (std::vector<std::string>{"ledger-created", "ledger-migrated"}));
  std::vector<LedgerEvent> events;
  ASSERT_TRUE(ledger->events(events, error)) << error;
  EXPECT_EQ(events[1].details, "{\"from\":1,\"seats\":{},\"tokens\":{},\"users\":{},\"to\":" +
                                   std::to_string(kLedgerSchemaVersion) + "}");
  expectChainVerifies(*ledger);
  DeskUser added;
  ASSERT_TRUE(ledger->addUser("alice", "admin", "long enough", "t", 1700000000, added, error)) << error;
  ASSERT_TRUE(ledger->init("t", 1700000001, from, error)) << error;
  EXPECT_EQ(from, kLedgerSchemaVersion);
  expectChainVerifies(*ledger);
}

// Seats are numbered within their entitlement in the order taken, a released one's number never
// given again; a release names the entitlement and the number, and frees no other's seat.
TEST_P(UsersLedger, NumbersSeatsWithinEachEntitlementAndReleasesByThem) {
  auto ledger = made();
  ASSERT_TRUE(ledger);
  std::string keyError, warning, error;
  const auto key = SigningKey::load(std::string(LICENSE_TESTS_DIR) + "/keys/development_signing_key.pem",
                                    std::nullopt, keyError, warning);
  ASSERT_TRUE(key) << keyError;
  EntitlementTerms terms;
  terms.licensee = "Acme";
  terms.seats = 3;
  Entitlement a, b;
  ASSERT_TRUE(ledger->addEntitlement(terms, "t", 1700000001, a, error) &&
              ledger->addEntitlement(terms, "t", 1700000002, b, error))
      << error;
  const auto grant = [&](const std::string& code, const std::string& mac) {
    GrantRequest r;
    r.code = code;
    r.members = machine(mac);
    r.requestSha256 = mac;
    r.operatorName = "t";
    r.now = 1700000100;
    GrantOutcome outcome;
    EXPECT_TRUE(ledger->grant(r, [&](const LicensePayload& p) { return armourLicense(signLicense(*key, p)); }, outcome,
                              error))
        << error;
    EXPECT_EQ(outcome.kind, GrantOutcome::kSeated) << outcome.refusal;
    return outcome.license.seatNumber;
  };
  EXPECT_EQ(grant(a.code, "02-00-00-00-00-01"), 1);
  EXPECT_EQ(grant(b.code, "02-00-00-00-00-02"), 1);
  EXPECT_EQ(grant(a.code, "02-00-00-00-00-03"), 2);
  EXPECT_EQ(grant(b.code, "02-00-00-00-00-04"), 2);

  struct Release {
    const char* title;
    std::string code;
    std::int64_t number;
    std::string refusal;  // "" when it frees the seat
  };
  const Release releases[] = {
      {"a's first", a.code, 1, ""},
      {"released already", a.code, 1, "seat 1 of " + a.code + " was released already"},
      {"a number only the other has", b.code, 3, "entitlement " + b.code + " has no seat 3"},
      {"an unknown number", a.code, 99, "entitlement " + a.code + " has no seat 99"},
      {"an unknown code", "NTYNK-9DY3M-4FHDF-580Y2-99W3A", 1, "no entitlement NTYNK-9DY3M-4FHDF-580Y2-99W3A"},
  };
  for (const Release& r : releases) {
    SCOPED_TRACE(r.title);
    Seat released;
    bool refused = false;
    error.clear();
    EXPECT_EQ(ledger->release(r.code, r.number, "t", 1700000200, released, error, &refused), r.refusal.empty());
    if (r.refusal.empty()) {
      EXPECT_EQ(released.entitlement, r.code);
      EXPECT_EQ(released.number, r.number);
    } else {
      EXPECT_TRUE(refused);
      EXPECT_NE(error.find(r.refusal), std::string::npos) << error;
    }
  }
  // b's seats stand, and a's seat 2; a's next seat is its third, seat 1 staying the released one.
  std::vector<Seat> held;
  ASSERT_TRUE(ledger->seats(b.code, false, held, error)) << error;
  EXPECT_EQ(held.size(), 2u);
  ASSERT_TRUE(ledger->seats(a.code, false, held, error)) << error;
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].number, 2);
  EXPECT_EQ(grant(a.code, "02-00-00-00-00-05"), 3);
  std::vector<Seat> all;
  ASSERT_TRUE(ledger->seats(a.code, true, all, error)) << error;
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].released);
  EXPECT_EQ(all[0].number, 1);
  EXPECT_EQ(all[2].number, 3);
  ChainCheck check;
  ASSERT_TRUE(ledger->verify(check, error)) << error;
  EXPECT_TRUE(check.intact) << check.problem;
}

// Rows written behind the desk's back, the events left alone: a desk that verified the chain
// before the edit decides nothing on them (the grant, the sign-in, the token they rest on refused
// as a fault, the ledger unchanged), and verify names the row.
TEST_P(UsersLedger, DecidesNothingOnRowsNoEventExplains) {
  struct RowEdit {
    const char* title;
    std::string statements;
    const char* refused;  // which decision now fails
    const char* named;    // in the fault's sentence (and in verify's problem, unless `verified`)
    const char* verified = nullptr;
  };
  std::string keyError, warning;
  const auto key = SigningKey::load(std::string(LICENSE_TESTS_DIR) + "/keys/development_signing_key.pem",
                                    std::nullopt, keyError, warning);
  ASSERT_TRUE(key) << keyError;
  const LicenseSigner sign = [&](const LicensePayload& payload) { return armourLicense(signLicense(*key, payload)); };
  const std::string forged = "adt_" + std::string(43, 'F');
  const std::vector<RowEdit> edits = {
      {"seats raised", "UPDATE entitlements SET seats = 50", "grant", "has seats \"50\" in the table"},
      {"seat freed", "UPDATE seats SET released = 1700000050", "grant", "holds 0 seats in the table",
       "seat 1 has released \"1700000050\""},
      {"seat deleted", "DELETE FROM licenses; DELETE FROM seats", "grant", "holds 0 seats in the table",
       "seat 1, recorded by the events, is missing"},
      {"license text", "UPDATE licenses SET license = 'x'", "same grant", "its license is not the one"},
      {"seat renumbered", "UPDATE seats SET number = 5", "same grant", "seat 1 has number \"5\""},
      {"viewer made admin", "UPDATE users SET role = 'admin' WHERE name = 'alice'", "sign-in alice",
       "user alice has role \"admin\""},
      {"password replaced",
       "UPDATE users SET password_hash = (SELECT password_hash FROM users WHERE name = 'bob') WHERE name = 'alice'",
       "sign-in alice", "user alice: its password is not the one"},
      {"admin inserted",
       "INSERT INTO users (name, role, password_hash, disabled, created) SELECT 'mallory', 'admin', password_hash, 0,"
       " created FROM users WHERE name = 'alice'",
       "sign-in mallory", "user mallory is in the table, but no event records it"},
      {"notes written", "UPDATE entitlements SET notes = 'paid in full'", "grant",
       "has notes \"paid in full\" in the table"},
      {"token raised", "UPDATE api_tokens SET role = 'staff'", "token", "token 1 has role \"staff\""},
      {"token inserted",
       "INSERT INTO api_tokens (id, name, role, secret_sha256, created) VALUES (7, 'x', 'staff', '" +
           sha256Hex(forged) + "', 1)",
       "forged token", "token 7 is in the table, but no event records it"},
  };
  for (const RowEdit& edit : edits) {
    SCOPED_TRACE(edit.title);
    if (GetParam() == "sqlite") {
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir_.at("l.sqlite") + suffix);
    } else {
      SetUp();  // a new database
    }
    auto ledger = made();
    ASSERT_TRUE(ledger);
    std::string error, secret;
    EntitlementTerms terms;
    terms.licensee = "Acme";
    terms.seats = 1;
    Entitlement e;
    DeskUser user;
    ApiToken token;
    ASSERT_TRUE(ledger->addEntitlement(terms, "t", 1700000001, e, error)) << error;
    ASSERT_TRUE(ledger->addUser("alice", "viewer", "alice password", "t", 1700000002, user, error)) << error;
    ASSERT_TRUE(ledger->addUser("bob", "viewer", "bob password 1", "t", 1700000002, user, error)) << error;
    ASSERT_TRUE(ledger->addToken("ci", "viewer", "t", 1700000003, token, secret, error)) << error;
    const auto grant = [&](const std::string& mac, GrantOutcome& outcome) {
      GrantRequest r;
      r.code = e.code;
      r.members = machine(mac);
      r.requestSha256 = mac;
      r.operatorName = "t";
      r.now = 1700000100;
      return ledger->grant(r, sign, outcome, error);
    };
    GrantOutcome outcome;
    ASSERT_TRUE(grant("02-00-00-00-00-01", outcome)) << error;
    ASSERT_EQ(outcome.kind, GrantOutcome::kSeated);
    std::optional<DeskUser> in;
    std::optional<ApiToken> found;
    ASSERT_TRUE(ledger->signIn("alice", "alice password", "::1", 1700000101, in, error) && in) << error;
    ASSERT_TRUE(ledger->tokenFor(secret, found, error) && found) << error;

    exec(edit.statements);
    std::vector<LedgerEvent> before, after;
    ASSERT_TRUE(ledger->events(before, error)) << error;
    const std::string refused = edit.refused;
    bool decided = false;
    if (refused == "grant") decided = grant("02-00-00-00-00-02", outcome);
    if (refused == "same grant") decided = grant("02-00-00-00-00-01", outcome);
    // Bob's password, now in alice's row, signs nobody in as alice.
    const char* password = std::string(edit.title) == "password replaced" ? "bob password 1" : "alice password";
    if (refused == "sign-in alice") decided = ledger->signIn("alice", password, "::1", 1700000102, in, error);
    if (refused == "sign-in mallory") decided = ledger->signIn("mallory", password, "::1", 1700000102, in, error);
    if (refused == "token") decided = ledger->tokenFor(secret, found, error);
    if (refused == "forged token") decided = ledger->tokenFor(forged, found, error);
    EXPECT_FALSE(decided);
    EXPECT_NE(error.find("does not fit its chain"), std::string::npos) << error;
    EXPECT_NE(error.find(edit.named), std::string::npos) << error;
    ASSERT_TRUE(ledger->events(after, error)) << error;
    EXPECT_EQ(after.size(), before.size());

    ChainCheck check;
    ASSERT_TRUE(ledger->verify(check, error)) << error;
    EXPECT_FALSE(check.intact);
    EXPECT_FALSE(check.firstBad);
    EXPECT_NE(check.problem.find(edit.verified ? edit.verified : edit.named), std::string::npos) << check.problem;
  }
}

// A ledger whose events were recorded by an older desk, which left out a seat's first and disk
// components, a password's hash and a token's secret: replayed, they explain no row; init
// records them in its migration event, after which the chain explains every row again, and an
// edit of one of them shows.
TEST(LedgerMigration, RecordsWhatOlderEventsLeftOut) {
  TempDir dir;
  const std::string path = dir.at("l.sqlite");
  std::string error, secret, keyError, warning;
  const auto key = SigningKey::load(std::string(LICENSE_TESTS_DIR) + "/keys/development_signing_key.pem",
                                    std::nullopt, keyError, warning);
  ASSERT_TRUE(key) << keyError;
  {
    auto ledger = Ledger::open("sqlite:" + path, true, 1000, error);
    int from = 0;
    EntitlementTerms terms;
    terms.licensee = "Acme";
    terms.bind = {"device", "disk"};
    Entitlement e;
    DeskUser user;
    ApiToken token;
    GrantRequest r;
    r.code = "";
    r.members = machine("02-00-00-00-00-01");
    r.requestSha256 = "a";
    r.operatorName = "t";
    r.now = 1700000100;
    GrantOutcome outcome;
    ASSERT_TRUE(ledger && ledger->init("t", 1700000000, from, error) &&
                ledger->addEntitlement(terms, "t", 1700000001, e, error) &&
                ledger->addUser("alice", "admin", "alice password", "t", 1700000002, user, error) &&
                ledger->setPassword("alice", "alice password 2", "t", 1700000003, error) &&
                ledger->addToken("ci", "staff", "t", 1700000004, token, secret, error))
        << error;
    r.code = e.code;
    ASSERT_TRUE(ledger->grant(r, [&](const LicensePayload& p) { return armourLicense(signLicense(*key, p)); },
                              outcome, error))
        << error;
    ASSERT_EQ(outcome.kind, GrantOutcome::kSeated);
  }
  const std::string older =
      "UPDATE events SET details = json_remove(details, '$.disk', '$.first', '$.machine') WHERE kind = 'grant';"
      " UPDATE events SET details = json_remove(details, '$.credential') WHERE kind IN ('user-added', 'password-changed');"
      " UPDATE events SET details = json_remove(details, '$.secretSha256') WHERE kind = 'token-added';";
  const auto verified = [&](ChainCheck& check) {
    auto ledger = Ledger::open(path, LedgerAccess::kRead, 1000, error);
    return ledger && ledger->verify(check, error);
  };
  // Events without what they changed explain no row, whatever the ledger's version says.
  forgeAndRechain(path, older);
  ChainCheck check;
  ASSERT_TRUE(verified(check)) << error;
  EXPECT_FALSE(check.intact);
  EXPECT_NE(check.problem.find("no event records the components of seat 1"), std::string::npos) << check.problem;

  // As an older desk left it, at version 2: init migrates it, recording the rows' values; not one
  // whose rows its events do not explain (the migration would record them, and it never verify).
  forgeAndRechain(path, "UPDATE meta SET value = '2' WHERE key = 'schema_version';"
                        " DROP INDEX events_entitlement; DROP INDEX events_kind; DROP INDEX events_seat;"
                        " DROP INDEX seats_entitlement; ALTER TABLE seats DROP COLUMN release_kind;"
                        " ALTER TABLE entitlements DROP COLUMN moves; ALTER TABLE entitlements DROP COLUMN moves_period;"
                        " ALTER TABLE entitlements DROP COLUMN grace;" + std::string(kDropListIndexes) +
                        kDropIdempotencyKeys + kDropSchema7 + " UPDATE events SET details = json_set(details, '$.to', 2) WHERE seq = 1");
  {
    const std::string damaged = dir.at("damaged.sqlite");
    std::filesystem::copy_file(path, damaged);
    forgeAndRechain(damaged, "DELETE FROM licenses; DELETE FROM seats", 1, 0);
    auto ledger = Ledger::open(damaged, LedgerAccess::kCreate, 1000, error);
    int from = 0;
    ASSERT_TRUE(ledger) << error;
    EXPECT_FALSE(ledger->init("t", 1700000200, from, error));
    EXPECT_NE(error.find("migrated, it would not verify (the tables do not fit the chain: "), std::string::npos)
        << error;
    EXPECT_FALSE(Ledger::open(damaged, LedgerAccess::kRead, 1000, error));  // still of version 2
  }
  {
    auto ledger = Ledger::open(path, LedgerAccess::kCreate, 1000, error);
    int from = 0;
    ASSERT_TRUE(ledger && ledger->init("t", 1700000200, from, error)) << error;
    EXPECT_EQ(from, 2);
    std::optional<DeskUser> in;
    ASSERT_TRUE(ledger->signIn("alice", "alice password 2", "::1", 1700000201, in, error)) << error;
    EXPECT_TRUE(in);
    std::optional<ApiToken> found;
    ASSERT_TRUE(ledger->tokenFor(secret, found, error)) << error;
    EXPECT_TRUE(found);
  }
  ASSERT_TRUE(verified(check)) << error;
  EXPECT_TRUE(check.intact) << check.problem;
  forgeAndRechain(path, "UPDATE seats SET disk = 'another disk'");
  ASSERT_TRUE(verified(check)) << error;
  EXPECT_FALSE(check.intact);
  EXPECT_NE(check.problem.find("seat 1 has disk \"another disk\""), std::string::npos) << check.problem;
}

// Edits that keep each event fitting its own hash: a stretch of the chain rewritten (the event
// after it left unfitting), an event slipped in under a number that is no whole one, the whole
// chain rewritten. A new desk process finds each before it grants or signs anyone in: one holding
// the check secret from the marks desks keep in the ledger, one without by walking the chain. The
// whole chain rewritten, only the marks show while they stand (or a head kept elsewhere).
TEST(LedgerChecks, EditsThatKeepEventsFittingTheirHashesAreFound) {
  std::string keyError, warning;
  const auto key = SigningKey::load(std::string(LICENSE_TESTS_DIR) + "/keys/development_signing_key.pem",
                                    std::nullopt, keyError, warning);
  ASSERT_TRUE(key) << keyError;
  const std::string secret = key->derivedSecret(kLedgerCheckPurpose);
  ASSERT_EQ(secret.size(), 32u);
  const LicenseSigner sign = [&](const LicensePayload& payload) { return armourLicense(signLicense(*key, payload)); };
  // Events: 1 created, 2 entitlement added (1 seat), 3 alice added (viewer), 4 grant, 5 sign-in.
  const std::string raise =
      "UPDATE entitlements SET seats = 50; UPDATE users SET role = 'admin';"
      " UPDATE events SET details = replace(details, '\"seats\":1}', '\"seats\":50}') WHERE seq = 2;"
      " UPDATE events SET details = replace(details, '\"role\":\"viewer\"', '\"role\":\"admin\"') WHERE seq = 3;";
  struct Forgery {
    const char* title;
    std::string statements;
    long long from, to;
    bool foundWithoutSecret;
  };
  const Forgery forgeries[] = {
      {"a stretch rewritten", raise, 2, 3, true},
      {"an event slipped in",
       "INSERT INTO events SELECT 2.5, at_time, operator_name, 'user-added', NULL, NULL, NULL,"
       " '{\"credential\":null,\"name\":\"mallory\",\"role\":\"admin\"}', '', '' FROM events WHERE seq = 3;"
       " INSERT INTO users SELECT 'mallory', 'admin', password_hash, 0, created FROM users WHERE name = 'alice'",
       1, 0, true},
      {"the whole chain rewritten", raise, 1, 0, false},
  };
  for (const Forgery& forgery : forgeries) {
    SCOPED_TRACE(forgery.title);
    TempDir dir;
    const std::string path = dir.at("l.sqlite");
    std::string error;
    std::string code;
    const auto grant = [&](Ledger& ledger, const std::string& mac) {
      GrantRequest r;
      r.code = code;
      r.members = machine(mac);
      r.requestSha256 = mac;
      r.operatorName = "t";
      r.now = 1700000100;
      GrantOutcome outcome;
      return ledger.grant(r, sign, outcome, error) && outcome.kind != GrantOutcome::kRefused;
    };
    {
      auto ledger = Ledger::open("sqlite:" + path, LedgerAccess::kCreate, 1000, error);
      ASSERT_TRUE(ledger) << error;
      ledger->setCheckSecret(secret);
      int from = 0;
      EntitlementTerms terms;
      terms.licensee = "Acme";
      Entitlement e;
      DeskUser user;
      ASSERT_TRUE(ledger->init("t", 1700000000, from, error) && ledger->addEntitlement(terms, "t", 1700000001, e, error) &&
                  ledger->addUser("alice", "viewer", "alice password", "t", 1700000002, user, error))
          << error;
      code = e.code;
      ASSERT_TRUE(grant(*ledger, "02-00-00-00-00-01")) << error;
      std::optional<DeskUser> in;
      ASSERT_TRUE(ledger->signIn("alice", "alice password", "::1", 1700000101, in, error) && in) << error;
    }
    forgeAndRechain(path, forgery.statements, forgery.from, forgery.to);
    for (const bool withSecret : {true, false}) {
      SCOPED_TRACE(withSecret ? "with the secret" : "without");
      auto ledger = Ledger::open(path, LedgerAccess::kWrite, 1000, error);
      ASSERT_TRUE(ledger) << error;
      if (withSecret) ledger->setCheckSecret(secret);
      const bool found = withSecret || forgery.foundWithoutSecret;
      std::optional<DeskUser> in;
      const bool signedIn = ledger->signIn(forgery.statements == raise ? "alice" : "mallory", "alice password", "::1",
                                           1700000102, in, error) && in;
      EXPECT_EQ(signedIn, !found) << error;
      if (found) {
        EXPECT_NE(error.find("does not fit its chain"), std::string::npos) << error;
      }
      EXPECT_EQ(grant(*ledger, "02-00-00-00-00-02"), !found) << error;
    }
  }
}

// A desk walks the chain a page of events at a time: a chain of more events than a page is walked
// to its end, past the page's edge without a false break, and an edit beyond the first page found.
TEST(LedgerChecks, AWalkReadsEveryPageOfTheChain) {
  TempDir dir;
  const std::string path = dir.at("l.sqlite");
  std::string error;
  {
    auto ledger = Ledger::open("sqlite:" + path, LedgerAccess::kCreate, 1000, error);
    ASSERT_TRUE(ledger) << error;
    int from = 0;
    DeskUser user;
    ASSERT_TRUE(ledger->init("t", 1700000000, from, error) &&
                ledger->addUser("alice", "viewer", "alice password", "t", 1700000001, user, error))
        << error;
  }
  // 9,000 sign-outs after the first two events: past two pages of 4,096.
  forgeAndRechain(path,
                  "WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < 9002)"
                  " INSERT INTO events SELECT i, 1700000002, 'alice', 'sign-out', NULL, NULL, NULL,"
                  " '{\"address\":\"::1\",\"name\":\"alice\"}', '', '' FROM n");
  const auto signsIn = [&] {
    auto ledger = Ledger::open(path, LedgerAccess::kWrite, 1000, error);
    std::optional<DeskUser> in;
    return ledger && ledger->signIn("alice", "alice password", "::1", 1700000100, in, error) && in;
  };
  ASSERT_TRUE(signsIn()) << error;
  forgeAndRechain(path, "UPDATE events SET operator_name = 'mallory' WHERE seq = 8500", 8500, 8500);
  EXPECT_FALSE(signsIn());
  EXPECT_NE(error.find("does not fit its chain"), std::string::npos) << error;
}

// A migration is recorded only on from the version the chain stands at: a ledger whose version
// was set back behind its chain is not migrated, and a migration event forged onto a newer chain
// does not replay.
TEST(LedgerMigration, OnlyFromTheVersionTheChainStandsAt) {
  TempDir dir;
  const std::string path = dir.at("l.sqlite");
  ledgerWithOneEntitlement(path);
  forgeAndRechain(path, "UPDATE meta SET value = '2' WHERE key = 'schema_version'; DROP INDEX events_entitlement;"
                        " DROP INDEX events_kind; DROP INDEX events_seat;" +
                        std::string(kDropListIndexes) + kDropIdempotencyKeys + kDropSchema7);
  std::string error;
  int from = 0;
  auto ledger = Ledger::open(path, LedgerAccess::kCreate, 1000, error);
  ASSERT_TRUE(ledger) << error;
  EXPECT_FALSE(ledger->init("t", 1700000100, from, error));
  EXPECT_NE(error.find("the ledger says schema version 2, its chain " + std::to_string(kLedgerSchemaVersion) +
                       "; it is not migrated"),
            std::string::npos)
      << error;
  ledger.reset();

  const std::string other = dir.at("other.sqlite");
  ledgerWithOneEntitlement(other);
  forgeAndRechain(other, "INSERT INTO events SELECT 3, at_time, 't', 'ledger-migrated', NULL, NULL, NULL,"
                         " '{\"from\":2,\"seats\":{},\"tokens\":{},\"users\":{},\"to\":3}', '', '' FROM events"
                         " WHERE seq = 2");
  ledger = Ledger::open(other, LedgerAccess::kRead, 1000, error);
  ASSERT_TRUE(ledger) << error;
  ChainCheck check;
  ASSERT_TRUE(ledger->verify(check, error)) << error;
  EXPECT_FALSE(check.intact);
  EXPECT_NE(check.problem.find("event 3 migrates from schema version 2 to 3, where the chain stands at " +
                              std::to_string(kLedgerSchemaVersion)),
            std::string::npos)
      << check.problem;
}

// A seat keeps its machine as the request gave it (addresses and disk) when it is taken and when
// it is moved, in its row and in the event that took it: the chain explains the column, an edit
// of it is found, and an import builds it again from the events.
TEST_P(UsersLedger, SeatsKeepTheMachineTheirRequestGave) {
  auto ledger = made();
  ASSERT_TRUE(ledger);
  std::string error, keyError, warning;
  const auto key = SigningKey::load(std::string(LICENSE_TESTS_DIR) + "/keys/development_signing_key.pem",
                                    std::nullopt, keyError, warning);
  ASSERT_TRUE(key) << keyError;
  EntitlementTerms terms;
  terms.licensee = "Acme";
  Entitlement e;
  ASSERT_TRUE(ledger->addEntitlement(terms, "t", 1700000001, e, error)) << error;
  const auto grant = [&](const std::string& mac, std::optional<std::int64_t> replace) {
    GrantRequest r;
    r.code = e.code;
    r.members = machine(mac);
    r.members.device["diskInfo"] = "  SN<b>&\"9";
    r.requestSha256 = mac;
    r.replaceSeat = replace;
    r.beyondAllowance = true;
    r.operatorName = "t";
    r.now = 1700000100;
    GrantOutcome outcome;
    EXPECT_TRUE(ledger->grant(r, [&](const LicensePayload& p) { return armourLicense(signLicense(*key, p)); },
                              outcome, error))
        << error;
    return outcome;
  };
  EXPECT_EQ(grant("02-00-00-00-00-01", std::nullopt).kind, GrantOutcome::kSeated);
  EXPECT_EQ(grant("02-00-00-00-00-02", 1).kind, GrantOutcome::kReplaced);
  const auto seatsOf = [&](Ledger& l) {
    std::vector<Seat> seats;
    EXPECT_TRUE(l.seats(e.code, true, seats, error)) << error;
    return seats;
  };
  const std::vector<Seat> seats = seatsOf(*ledger);
  ASSERT_EQ(seats.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(seats[i].machine) << i;
    EXPECT_EQ(seats[i].machine->mac, "02-00-00-00-00-0" + std::to_string(i + 1));
    EXPECT_EQ(seats[i].machine->firstMac, seats[i].machine->mac);
    EXPECT_EQ(seats[i].machine->disk, "  SN<b>&\"9");
    EXPECT_EQ(seats[i].machine->diskModel, "Example Disk 1TB");
  }
  std::vector<LedgerEvent> events;
  ASSERT_TRUE(ledger->events(events, error)) << error;
  EXPECT_NE(events.back().details.find(",\"machine\":" + machineJson(*seats[1].machine) + ","), std::string::npos)
      << events.back().details;
  expectChainVerifies(*ledger);

  // An import builds the column again from the events alone.
  LedgerImport in;
  in.events = events;
  std::vector<LicenseRecord> licenses;
  ASSERT_TRUE(ledger->licenses(licenses, error)) << error;
  for (const LicenseRecord& l : licenses) in.licenses[l.serial] = l.text;
  const std::string copy = GetParam() == "sqlite" ? "sqlite:" + dir_.at("copy.sqlite")
#ifdef DESK_POSTGRESQL
                                                  : server_->createDatabase(database_ + "copy");
#else
                                                  : std::string();
#endif
  auto imported = Ledger::open(copy, LedgerAccess::kCreate, 1000, error);
  ChainCheck check;
  ASSERT_TRUE(imported && imported->importLedger(in, [](std::string&) { return true; }, check, error)) << error;
  const std::vector<Seat> again = seatsOf(*imported);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(seatJson(again[1]), seatJson(seats[1]));

  // The column edited behind the desk's back, or taken away, fails the check as any column does.
  for (const char* edit : {"UPDATE seats SET machine = REPLACE(machine, '02-00-00-00-00-02', '02-00-00-00-00-09')",
                           "UPDATE seats SET machine = NULL"}) {
    exec(std::string(edit) + " WHERE id = 2");
    ASSERT_TRUE(ledger->verify(check, error)) << error;
    EXPECT_FALSE(check.intact) << edit;
    EXPECT_NE(check.problem.find("seat 2 has machine "), std::string::npos) << check.problem;
    exec("UPDATE seats SET machine = '" + machineJson(*seats[1].machine) + "' WHERE id = 2");
  }
  expectChainVerifies(*ledger);
}

// A ledger of schema version 7, its API tokens staff's and viewers' only, one of them holding an
// idempotency key: init migrates it (on SQLite, a table the key names is built anew), the tokens
// and the key stay as they were, the chain verifies, and admin tokens are made from then on.
TEST_P(UsersLedger, MigratesAVersionSevenLedgerWithItsTokensAndKeys) {
  std::string error, secret, viewerSecret;
  Entitlement keyed;
  CreationKey key{1, "order-7", std::string(64, 'a')};
  {
    auto ledger = made();
    ASSERT_TRUE(ledger);
    ApiToken staff, viewer;
    ASSERT_TRUE(ledger->addToken("orders", "staff", "root", 1700000001, staff, secret, error)) << error;
    ASSERT_TRUE(ledger->addToken("reports", "viewer", "root", 1700000002, viewer, viewerSecret, error)) << error;
    EntitlementTerms terms;
    terms.licensee = "Keyed Ltd";
    KeyUse use = KeyUse::kNew;
    ASSERT_TRUE(ledger->addEntitlement(terms, &key, "token orders", 1700000003, keyed, use, error)) << error;
    // Back to version 7: the narrower CHECK, the version, and the chain as a desk of 7 made it.
    std::vector<LedgerEvent> events;
    ASSERT_TRUE(ledger->events(events, error)) << error;
    const std::string created = "\"to\":" + std::to_string(kLedgerSchemaVersion);
    ASSERT_EQ(kLedgerSchemaVersion, 8);
    ASSERT_NE(events[0].details.find(created), std::string::npos) << events[0].details;
    events[0].details.replace(events[0].details.find(created), created.size(), "\"to\":7");
    const auto quoted = [](std::string text) {
      for (std::size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2)) text.insert(at, "'");
      return "'" + text + "'";
    };
    std::string statements = GetParam() == "sqlite" ? kDropSchema8Sqlite : kDropSchema8Postgres;
    statements += " UPDATE meta SET value = '7' WHERE key = 'schema_version';";
    std::string prev = kChainStart;
    for (LedgerEvent& event : events) {
      event.prev = prev;
      prev = event.hash = sha256Hex(canonicalEvent(event));
      statements += " UPDATE events SET details = " + quoted(event.details) + ", prev_hash = " + quoted(event.prev) +
                    ", hash = " + quoted(event.hash) + " WHERE seq = " + std::to_string(event.seq) + ";";
    }
    statements += " UPDATE meta SET value = " + quoted(std::to_string(events.back().seq) + " " + prev) +
                  " WHERE key = 'chain_head';";
    ledger.reset();
    exec(statements);
  }
  // A ledger of 7 indeed: its tokens' rows take no admin.
  if (GetParam() == "sqlite") {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.at("l.sqlite").c_str(), &db), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(db, "INSERT INTO api_tokens VALUES (9, 'x', 'admin', 'h', 1, NULL)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto old = Ledger::open(address_, LedgerAccess::kWrite, 1000, error);
  EXPECT_FALSE(old);
  EXPECT_NE(error.find("schema version 7, older than"), std::string::npos) << error;

  auto ledger = Ledger::open(address_, LedgerAccess::kCreate, 1000, error);
  ASSERT_TRUE(ledger) << error;
  int from = 0;
  ASSERT_TRUE(ledger->init("t", 1700000010, from, error)) << error;
  EXPECT_EQ(from, 7);
  expectChainVerifies(*ledger);
  std::vector<ApiToken> tokens;
  ASSERT_TRUE(ledger->tokens(tokens, error)) << error;
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].name + " " + tokens[0].role + " " + tokens[1].name + " " + tokens[1].role,
            "orders staff reports viewer");
  std::optional<ApiToken> found;
  ASSERT_TRUE(ledger->tokenFor(secret, found, error)) << error;
  EXPECT_TRUE(found && found->id == 1);
  // The key still names the entitlement it made: sent again, nothing is made.
  EntitlementTerms terms;
  terms.licensee = "Keyed Ltd";
  Entitlement again;
  KeyUse use = KeyUse::kNew;
  ASSERT_TRUE(ledger->addEntitlement(terms, &key, "token orders", 1700000011, again, use, error)) << error;
  EXPECT_EQ(use, KeyUse::kAgain);
  EXPECT_EQ(again.code, keyed.code);

  ApiToken admin;
  std::string adminSecret;
  ASSERT_TRUE(ledger->addToken("keeper", "admin", "root", 1700000012, admin, adminSecret, error)) << error;
  ASSERT_TRUE(ledger->tokenFor(adminSecret, found, error)) << error;
  ASSERT_TRUE(found);
  EXPECT_EQ(found->role, "admin");
  ASSERT_TRUE(ledger->revokeToken(1, "token keeper", 1700000013, error)) << error;
  EXPECT_EQ(kinds(*ledger).back(), "token-revoked");
  expectChainVerifies(*ledger);
  // The idempotency key's row still refers to its token: a key of no token is refused.
  std::string statement = "INSERT INTO idempotency_keys VALUES (77, 'k', 'h', '" + keyed.code + "')";
  if (GetParam() == "sqlite") {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.at("l.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    EXPECT_NE(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  } else {
    int status = 0;
    server_->psql(database_, statement, &status);
    EXPECT_NE(status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, UsersLedger, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// Grants on either kind of ledger, signed with the development key; "no license here" is the
// ledger's own refusal of a license's row, a trigger planted behind the desk's back.
class GrantsLedger : public UsersLedger {
 protected:
  void SetUp() override {
    UsersLedger::SetUp();
    if (IsSkipped()) return;
    std::string error, warning;
    key_ = SigningKey::load(std::string(LICENSE_TESTS_DIR) + "/keys/development_signing_key.pem", std::nullopt,
                            error, warning);
    ASSERT_TRUE(key_) << error;
  }
  // A new entitlement of 5 seats, added at `at`.
  Entitlement entitlement(Ledger& ledger, std::int64_t at, std::optional<std::int64_t> lease = std::nullopt) {
    EntitlementTerms terms;
    terms.licensee = "Acme";
    terms.seats = 5;
    terms.lease = lease;
    Entitlement added;
    std::string error;
    EXPECT_TRUE(ledger.addEntitlement(terms, "t", at, added, error)) << error;
    return added;
  }
  // The request of the machine whose first network card is `mac`, its SHA-256 stood for by `mac`.
  static GrantRequest request(const std::string& code, const std::string& mac, std::int64_t now = 1700000100) {
    GrantRequest r;
    r.code = code;
    r.members = machine(mac);
    r.requestSha256 = mac;
    r.operatorName = "t";
    r.now = now;
    return r;
  }
  // Requests of `count` machines never seen before under `code`, their first network cards
  // numbered on from `machines_`.
  std::vector<GrantRequest> newMachines(const std::string& code, int count) {
    std::vector<GrantRequest> batch;
    for (int i = 0; i < count; ++i) {
      char mac[32];
      std::snprintf(mac, sizeof mac, "02-00-00-00-09-%02X", ++machines_);
      batch.push_back(request(code, mac));
    }
    return batch;
  }
  // `text` with SEAT and SERIAL standing for the seat and the serial of `license`.
  static std::string named(std::string text, const LicenseRecord& license) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"SEAT", std::to_string(license.seat)},
                                   {"SERIAL", license.serial}}) {
      if (const auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
  }
  // Licenses refused by the ledger: every one, or those of entitlement `code` when it is given.
  void refuseLicenses(const std::string& code = "") {
    if (GetParam() == "sqlite") {
      exec("CREATE TRIGGER no_licenses BEFORE INSERT ON licenses" +
           (code.empty() ? std::string() : " WHEN NEW.entitlement = '" + code + "'") +
           " BEGIN SELECT RAISE(ABORT, 'no license here'); END;");
    } else {
      exec("CREATE FUNCTION no_licenses() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'no license"
           " here'; END$$; CREATE TRIGGER no_licenses BEFORE INSERT ON licenses FOR EACH ROW" +
           (code.empty() ? std::string() : " WHEN (NEW.entitlement = '" + code + "')") +
           " EXECUTE FUNCTION no_licenses();");
    }
  }
  void allowLicenses() { exec("DROP TRIGGER no_licenses" + std::string(GetParam() == "sqlite" ? "" : " ON licenses")); }

  std::unique_ptr<SigningKey> key_;
  int machines_ = 0;
  const LicenseSigner sign_ = [this](const LicensePayload& payload) {
    return armourLicense(signLicense(*key_, payload));
  };
};

// A batch's writes that the ledger refuses, whenever it reports them (a server's ledger at the
// commit, where the writes go together), fail the batch and record nothing; the same connection
// then decides the next batch.
TEST_P(GrantsLedger, ABatchWhoseWritesAreRefusedRecordsNothingAndTheNextIsDecided) {
  auto ledger = made();
  ASSERT_TRUE(ledger);
  const Entitlement added = entitlement(*ledger, 1700000001);
  std::string error;
  refuseLicenses();
  std::vector<LedgerEvent> before, after;
  ASSERT_TRUE(ledger->events(before, error)) << error;
  std::vector<GrantOutcome> outcomes;
  const std::vector<GrantRequest> batch = {request(added.code, "02-00-00-00-00-01"),
                                           request(added.code, "02-00-00-00-00-02")};
  EXPECT_FALSE(ledger->grantAll(batch, sign_, outcomes, error));
  EXPECT_NE(error.find("no license here"), std::string::npos) << error;
  ASSERT_TRUE(ledger->events(after, error)) << error;
  EXPECT_EQ(after.size(), before.size());
  std::vector<Seat> seats;
  ASSERT_TRUE(ledger->seats(added.code, true, seats, error)) << error;
  EXPECT_TRUE(seats.empty());

  allowLicenses();
  ASSERT_TRUE(ledger->grantAll(batch, sign_, outcomes, error)) << error;
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].kind, GrantOutcome::kSeated);
  EXPECT_EQ(outcomes[1].kind, GrantOutcome::kSeated);
  ASSERT_TRUE(ledger->seats(added.code, true, seats, error)) << error;
  EXPECT_EQ(seats.size(), 2u);
  expectChainVerifies(*ledger);
}

// Rows changed behind the desk's back between two batches on one connection are found before the
// second decides, as they are on a connection that never checked them.
TEST_P(GrantsLedger, RowsChangedBetweenBatchesAreFoundBeforeTheNextDecides) {
  auto ledger = made();
  ASSERT_TRUE(ledger);
  const struct {
    const char* change;  // CODE stands for the entitlement's code
    const char* found;
  } rows[] = {
      {"INSERT INTO seats (id, entitlement, device, taken, number) VALUES (9001, 'CODE', 'forged', 1700000000, 9)",
       "holds 2 seats in the table"},
      {"UPDATE seats SET released = 1700000050 WHERE entitlement = 'CODE'", "holds 0 seats in the table"},
      {"UPDATE entitlements SET seats = 50 WHERE code = 'CODE'", "entitlement"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.change);
    const Entitlement added = entitlement(*ledger, 1700000001);
    const auto next = [&] { return newMachines(added.code, 1)[0]; };
    std::string error;
    std::vector<GrantOutcome> outcomes;
    ASSERT_TRUE(ledger->grantAll({next()}, sign_, outcomes, error)) << error;
    ASSERT_EQ(outcomes[0].kind, GrantOutcome::kSeated);
    std::string change = row.change;
    change.replace(change.find("CODE"), 4, added.code);
    exec(change);
    EXPECT_FALSE(ledger->grantAll({next()}, sign_, outcomes, error));
    EXPECT_NE(error.find("does not fit its chain"), std::string::npos) << error;
    EXPECT_NE(error.find(row.found), std::string::npos) << error;
  }
}

// Rows a trigger planted behind the desk's back changes when the desk itself writes are found
// before the next batch decides: the desk's own grant is what changed them, and it recorded no
// event of the change.
TEST_P(GrantsLedger, RowsChangedByATriggerOnTheDesksOwnWritesAreFoundBeforeTheNextDecides) {
  auto ledger = made();
  ASSERT_TRUE(ledger);
  const bool sqlite = GetParam() == "sqlite";
  const struct {
    const char* table;
    const char* change;  // run for each row the desk writes in `table`
    const char* found;
  } triggers[] = {
      {"licenses", "UPDATE entitlements SET seats = 50 WHERE code = NEW.entitlement", "entitlement"},
      {"seats",
       "INSERT INTO seats (id, entitlement, device, taken, number) VALUES (NEW.id + 1000, NEW.entitlement, 'forged',"
       " NEW.taken, NEW.number + 100)",
       "holds 3 seats in the table, where its events record 2"},
      {"seats", "UPDATE seats SET released = NEW.taken WHERE id = NEW.id", "holds 1 seats in the table"},
  };
  for (const auto& trigger : triggers) {
    SCOPED_TRACE(trigger.change);
    const Entitlement added = entitlement(*ledger, 1700000001);
    const auto next = [&] { return newMachines(added.code, 1)[0]; };
    std::string error;
    std::vector<GrantOutcome> outcomes;
    ASSERT_TRUE(ledger->grantAll({next()}, sign_, outcomes, error)) << error;
    ASSERT_EQ(outcomes[0].kind, GrantOutcome::kSeated);
    const std::string table = trigger.table;
    if (sqlite) {
      exec("CREATE TRIGGER planted AFTER INSERT ON " + table + " BEGIN " + trigger.change + "; END;");
    } else {
      exec(std::string("CREATE FUNCTION planted() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN ") + trigger.change +
           "; RETURN NULL; END$$; CREATE TRIGGER planted AFTER INSERT ON " + table +
           " FOR EACH ROW WHEN (pg_trigger_depth() < 1) EXECUTE FUNCTION planted();");
    }
    // The ledger fits as the trigger finds it; the desk's own grant sets it off.
    ASSERT_TRUE(ledger->grantAll({next()}, sign_, outcomes, error)) << error;
    ASSERT_EQ(outcomes[0].kind, GrantOutcome::kSeated);
    EXPECT_FALSE(ledger->grantAll({next()}, sign_, outcomes, error));
    EXPECT_NE(error.find("does not fit its chain"), std::string::npos) << error;
    EXPECT_NE(error.find(trigger.found), std::string::npos) << error;
    exec(sqlite ? "DROP TRIGGER planted" : "DROP TRIGGER planted ON " + table + "; DROP FUNCTION planted()");
  }
}

// A seat the desk takes is written whole, as its event records it: a default planted behind the
// desk's back on the seats' table neither releases it in the table nor makes the desk refuse its
// own next grant.
TEST_P(GrantsLedger, ASeatTakenIsWrittenAsItsEventRecordsItWhateverTheTablesDefaults) {
  auto ledger = made();
  ASSERT_TRUE(ledger);
  const Entitlement added = entitlement(*ledger, 1700000001);
  std::string error;
  std::vector<GrantOutcome> outcomes;
  ASSERT_TRUE(ledger->grantAll({request(added.code, "02-00-00-00-03-01")}, sign_, outcomes, error)) << error;
  if (GetParam() == "sqlite") {
    // SQLite changes a column's default only in the table's recorded statement.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.at("l.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA schema_version", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    const std::int64_t version = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    exec("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'released BIGINT',"
         " 'released BIGINT DEFAULT 1700000050') WHERE name = 'seats'; PRAGMA schema_version = " +
         std::to_string(version + 1) + "; PRAGMA writable_schema = OFF;");
  } else {
    exec("ALTER TABLE seats ALTER COLUMN released SET DEFAULT 1700000050; ALTER TABLE seats ALTER COLUMN release_kind"
         " SET DEFAULT 'released'");
  }
  for (const char* mac : {"02-00-00-00-03-02", "02-00-00-00-03-03"}) {
    SCOPED_TRACE(mac);
    ASSERT_TRUE(ledger->grantAll({request(added.code, mac)}, sign_, outcomes, error)) << error;
    EXPECT_EQ(outcomes[0].kind, GrantOutcome::kSeated);
  }
  std::vector<Seat> held;
  ASSERT_TRUE(ledger->seats(added.code, false, held, error)) << error;
  EXPECT_EQ(held.size(), 3u);
  expectChainVerifies(*ledger);
}

// A batch rolled back after it recorded an event leaves nothing of that event in what the desk
// decides on: a later batch whose own first event takes the same place in the chain still
// replays the entitlement of the rolled-back grant from the ledger, and grants it a seat of its
// own number.
TEST_P(GrantsLedger, ABatchRolledBackAfterItsEventLeavesNothingOfItInTheNext) {
  auto ledger = made();
  ASSERT_TRUE(ledger);
  const Entitlement a = entitlement(*ledger, 1700000001), b = entitlement(*ledger, 1700000002);
  std::string error;
  std::vector<GrantOutcome> outcomes;
  ASSERT_TRUE(ledger->grantAll({request(a.code, "02-00-00-00-00-01"), request(b.code, "02-00-00-00-00-02")}, sign_,
                               outcomes, error))
      << error;

  // The grant's event is recorded, then its license refused: the batch is rolled back.
  refuseLicenses(a.code);
  EXPECT_FALSE(ledger->grantAll({request(a.code, "02-00-00-00-00-03")}, sign_, outcomes, error));
  EXPECT_NE(error.find("no license here"), std::string::npos) << error;
  allowLicenses();

  // The next batch records an event of another entitlement first, in the place the rolled-back
  // one had, then decides the same request again, and a request of another machine.
  ASSERT_TRUE(ledger->grantAll({request(b.code, "02-00-00-00-00-04"), request(a.code, "02-00-00-00-00-03"),
                                request(a.code, "02-00-00-00-00-05")},
                               sign_, outcomes, error))
      << error;
  ASSERT_EQ(outcomes.size(), 3u);
  for (const GrantOutcome& outcome : outcomes) EXPECT_EQ(outcome.kind, GrantOutcome::kSeated) << outcome.refusal;
  std::vector<Seat> seats;
  ASSERT_TRUE(ledger->seats(a.code, true, seats, error)) << error;
  std::vector<std::int64_t> numbers;
  for (const Seat& seat : seats) numbers.push_back(seat.number);
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2, 3}));
  expectChainVerifies(*ledger);

  // Another desk, replaying the ledger afresh, decides on it too.
  auto other = Ledger::open(address_, false, 1000, error);
  ASSERT_TRUE(other) << error;
  ASSERT_TRUE(other->grantAll({request(a.code, "02-00-00-00-00-06")}, sign_, outcomes, error)) << error;
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, GrantOutcome::kSeated) << outcomes[0].refusal;
}

// The same after a renewal rolled back, which changes no seat count the rows could betray: the
// next batch's grant to another machine is decided and marked on the chain as it stands, and a
// desk replaying the entitlement from that mark finds it as the desk left it.
TEST_P(GrantsLedger, ARenewalRolledBackLeavesNoMarkOfItself) {
  auto ledger = made();
  ASSERT_TRUE(ledger);
  const std::string secret(64, 'k');
  ledger->setCheckSecret(secret);
  const Entitlement a = entitlement(*ledger, 1700000001, 3 * 86400), b = entitlement(*ledger, 1700000002, 3 * 86400);
  std::string error;
  std::vector<GrantOutcome> outcomes;
  ASSERT_TRUE(ledger->grantAll({request(a.code, "02-00-00-00-00-01")}, sign_, outcomes, error)) << error;

  // Past two thirds of its license's life the machine's request is renewed; the license is refused.
  refuseLicenses();
  EXPECT_FALSE(ledger->grantAll({request(a.code, "02-00-00-00-00-01", 1700216100)}, sign_, outcomes, error));
  EXPECT_NE(error.find("no license here"), std::string::npos) << error;
  allowLicenses();

  ASSERT_TRUE(ledger->grantAll({request(b.code, "02-00-00-00-00-02", 1700216100),
                                request(a.code, "02-00-00-00-00-03", 1700216100)},
                               sign_, outcomes, error))
      << error;
  ASSERT_EQ(outcomes.size(), 2u);
  for (const GrantOutcome& outcome : outcomes) EXPECT_EQ(outcome.kind, GrantOutcome::kSeated) << outcome.refusal;

  auto other = Ledger::open(address_, false, 1000, error);
  ASSERT_TRUE(other) << error;
  other->setCheckSecret(secret);
  ASSERT_TRUE(other->grantAll({request(a.code, "02-00-00-00-00-01", 1700216100)}, sign_, outcomes, error)) << error;
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, GrantOutcome::kRenewed) << outcomes[0].refusal;
  expectChainVerifies(*other);
}

// A batch reads the seats its machines hold and their last licenses once; its own renewals,
// and a machine asking twice in one batch, still decide on the rows as the batch leaves them.
TEST_P(GrantsLedger, RenewalsInOneBatchDecideOnTheirSeatsAsTheBatchLeavesThem) {
  auto ledger = made();
  ASSERT_TRUE(ledger);
  const Entitlement added = entitlement(*ledger, 1700000001);
  const std::string macs[] = {"02-00-00-00-00-01", "02-00-00-00-00-02", "02-00-00-00-00-03"};
  const auto renewal = [&](const std::string& mac, const std::string& sha) {
    GrantRequest r = request(added.code, mac);
    r.requestSha256 = sha;
    return r;
  };
  std::string error;
  std::vector<GrantOutcome> first, outcomes;
  ASSERT_TRUE(ledger->grantAll({request(added.code, macs[0]), request(added.code, macs[1]),
                                request(added.code, macs[2])},
                               sign_, first, error))
      << error;
  // The first machine renews, the second asks again as it did, the third renews, and the first
  // renews once more and then asks again as it just did.
  ASSERT_TRUE(ledger->grantAll({renewal(macs[0], "new"), request(added.code, macs[1]), renewal(macs[2], "new"),
                                renewal(macs[0], "newer"), renewal(macs[0], "newer")},
                               sign_, outcomes, error))
      << error;
  ASSERT_EQ(outcomes.size(), 5u);
  const GrantOutcome::Kind kinds[] = {GrantOutcome::kRenewed, GrantOutcome::kSameAgain, GrantOutcome::kRenewed,
                                      GrantOutcome::kRenewed, GrantOutcome::kSameAgain};
  const std::size_t machineOf[] = {0, 1, 2, 0, 0};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].kind, kinds[i]) << outcomes[i].refusal;
    EXPECT_EQ(outcomes[i].license.seatNumber, first[machineOf[i]].license.seatNumber);
  }
  EXPECT_EQ(outcomes[1].license.text, first[1].license.text);
  EXPECT_NE(outcomes[3].license.serial, outcomes[0].license.serial);
  EXPECT_EQ(outcomes[4].license.text, outcomes[3].license.text);
  expectChainVerifies(*ledger);
}

// A seat's or a license's row changed behind the desk's back is found by a batch that renews it,
// wherever its machine stands in the batch.
TEST_P(GrantsLedger, SeatsAndLicensesChangedBehindTheDeskAreFoundByABatchOfRenewals) {
  auto ledger = made();
  ASSERT_TRUE(ledger);
  const struct {
    const char* change;  // SEAT and SERIAL stand for the last machine's seat and license
    const char* found;
  } rows[] = {
      {"UPDATE seats SET disk = 'forged' WHERE id = SEAT", "seat SEAT"},
      {"UPDATE seats SET machine = NULL WHERE id = SEAT", "seat SEAT"},
      {"UPDATE licenses SET license = 'forged' WHERE serial = 'SERIAL'", "license SERIAL"},
      {"DELETE FROM licenses WHERE serial = 'SERIAL'", "license SERIAL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.change);
    const Entitlement added = entitlement(*ledger, 1700000001);
    std::vector<GrantRequest> batch = newMachines(added.code, 3);
    std::string error;
    std::vector<GrantOutcome> outcomes;
    ASSERT_TRUE(ledger->grantAll(batch, sign_, outcomes, error)) << error;
    const LicenseRecord last = outcomes[2].license;
    exec(named(row.change, last));
    for (GrantRequest& request : batch) request.requestSha256 = "renewed";
    EXPECT_FALSE(ledger->grantAll(batch, sign_, outcomes, error));
    EXPECT_NE(error.find("does not fit its chain"), std::string::npos) << error;
    EXPECT_NE(error.find(named(row.found, last)), std::string::npos) << error;
  }
}

// A trigger planted behind the desk's back that changes other rows as the desk writes is found
// by the batch's grants after the write that set it off: a row read and found fitting earlier in
// the batch is read again, since the desk's own write changed more than its event records.
TEST_P(GrantsLedger, RowsATriggerChangesInTheMiddleOfABatchAreFoundByTheGrantsAfter) {
  auto ledger = made();
  ASSERT_TRUE(ledger);
  const bool sqlite = GetParam() == "sqlite";
  const struct {
    const char* change;  // run for each license the desk writes; SEAT and SERIAL stand for the second
                         // machine's seat and license
    const char* found;
  } triggers[] = {
      {"UPDATE seats SET taken = taken - 5 WHERE entitlement = NEW.entitlement AND id <> NEW.seat",
       "seat SEAT has taken"},
      {"UPDATE licenses SET license = 'forged' WHERE entitlement = NEW.entitlement AND seat <> NEW.seat",
       "license SERIAL"},
      {"UPDATE entitlements SET seats = 50 WHERE code = NEW.entitlement", "has seats \"50\" in the table"},
  };
  for (const auto& trigger : triggers) {
    SCOPED_TRACE(trigger.change);
    const Entitlement added = entitlement(*ledger, 1700000001);
    std::vector<GrantRequest> batch = newMachines(added.code, 2);
    std::string error;
    std::vector<GrantOutcome> outcomes;
    ASSERT_TRUE(ledger->grantAll(batch, sign_, outcomes, error)) << error;
    const std::string found = named(trigger.found, outcomes[1].license);
    if (sqlite) {
      exec(std::string("CREATE TRIGGER planted AFTER INSERT ON licenses BEGIN ") + trigger.change + "; END;");
    } else {
      exec(std::string("CREATE FUNCTION planted() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN ") + trigger.change +
           "; RETURN NULL; END$$; CREATE TRIGGER planted AFTER INSERT ON licenses FOR EACH ROW WHEN"
           " (pg_trigger_depth() < 1) EXECUTE FUNCTION planted();");
    }
    // Both renew: the first's new license sets the trigger off, before the second decides.
    for (GrantRequest& r : batch) r.requestSha256 = "renewed";
    EXPECT_FALSE(ledger->grantAll(batch, sign_, outcomes, error));
    EXPECT_NE(error.find("does not fit its chain"), std::string::npos) << error;
    EXPECT_NE(error.find(found), std::string::npos) << error;
    exec(sqlite ? "DROP TRIGGER planted" : "DROP TRIGGER planted ON licenses; DROP FUNCTION planted()");
  }
}

// A desk that waits for the ledger past its time while another desk writes is refused, naming
// the lock, and decides on the same connection once the other is done.
TEST_P(GrantsLedger, AWriterRefusedForTheLockDecidesOnceTheOtherIsDone) {
  auto ledger = made();
  ASSERT_TRUE(ledger);
  const Entitlement added = entitlement(*ledger, 1700000001);
  std::string error, refused;
  auto waiting = Ledger::open(address_, false, 1000, error);
  ASSERT_TRUE(waiting) << error;
  std::vector<GrantOutcome> outcomes;
  const Ledger::TermsEdit meanwhile = [&](EntitlementTerms& terms, std::string&) {
    EXPECT_FALSE(waiting->grantAll({request(added.code, "02-00-00-00-00-01")}, sign_, outcomes, refused));
    terms.seats = 6;
    return true;
  };
  Entitlement changed;
  ASSERT_TRUE(ledger->changeEntitlement(added.code, meanwhile, "t", 1700000002, changed, error)) << error;
  EXPECT_NE(refused.find("is locked by another"), std::string::npos) << refused;
  ASSERT_TRUE(waiting->grantAll({request(added.code, "02-00-00-00-00-01")}, sign_, outcomes, error)) << error;
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, GrantOutcome::kSeated) << outcomes[0].refusal;
  expectChainVerifies(*waiting);
}

INSTANTIATE_TEST_SUITE_P(Backends, GrantsLedger, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace

// ---------------------------------------------------------------------------------------------
// Seats: a machine as its entitlement binds it, released seats that count while their licenses
// run, lapsed seats, and moves within an allowance.

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kT0 = 1700000000;

// A machine of three components: its preferred card, its first card and its disk ("" for none).
RequestMembers box(const std::string& device, const std::string& first, const std::string& disk) {
  StringMembers facts = sampleDevice();
  facts["macAddress"] = device;
  facts["firstMacAddress"] = first;
  facts["diskInfo"] = disk;
  RequestMembers members;
  std::string problem;
  EXPECT_EQ(checkRequestDocument(requestDocument(facts), members, problem), Fault::kNone) << problem;
  return members;
}

class LedgerSeats : public testing::Test {
 protected:
  void SetUp() override {
    std::string warning, error;
    key_ = SigningKey::load(std::string(LICENSE_TESTS_DIR) + "/keys/development_signing_key.pem", std::nullopt,
                            error, warning);
    ASSERT_TRUE(key_) << error;
    ledger_ = Ledger::open(dir_.at("l.sqlite"), true, 1000, error);
    int from = 0;
    ASSERT_TRUE(ledger_ && ledger_->init("t", kT0 - 10, from, error)) << error;
  }
  std::string add(EntitlementTerms terms) {
    terms.licensee = "Acme";
    Entitlement added;
    std::string error;
    EXPECT_TRUE(ledger_->addEntitlement(terms, "t", kT0 - 5, added, error)) << error;
    return added.code;
  }
  GrantOutcome grant(const std::string& code, const RequestMembers& machine, std::int64_t now,
                     std::optional<std::int64_t> replace = std::nullopt, bool beyond = false,
                     const std::string& requestSha = "") {
    GrantRequest r;
    r.code = code;
    r.members = machine;
    r.requestSha256 = requestSha.empty() ? "r" + std::to_string(++requests_) : requestSha;
    r.replaceSeat = replace;
    r.beyondAllowance = beyond;
    r.operatorName = "t";
    r.now = now;
    GrantOutcome outcome;
    std::string error;
    EXPECT_TRUE(ledger_->grant(r, [&](const LicensePayload& p) { return armourLicense(signLicense(*key_, p)); },
                               outcome, error))
        << error;
    return outcome;
  }
  void release(const std::string& code, std::int64_t number, std::int64_t now) {
    Seat released;
    std::string error;
    EXPECT_TRUE(ledger_->release(code, number, "t", now, released, error)) << error;
  }
  void verifies() {
    ChainCheck check;
    std::string error;
    ASSERT_TRUE(ledger_->verify(check, error)) << error;
    EXPECT_TRUE(check.intact) << check.problem;
  }

  TempDir dir_;
  std::unique_ptr<SigningKey> key_;
  std::unique_ptr<Ledger> ledger_;
  int requests_ = 0;
};

EntitlementTerms bound(int seats, std::vector<std::string> bind, int match) {
  EntitlementTerms terms;
  terms.seats = seats;
  terms.bind = std::move(bind);
  terms.match = match;
  return terms;
}

}  // namespace

// Machines that share one component with a seated machine, under a rule that asks two, are
// machines of their own: each needs a seat. One that shares two is the seated machine with a new
// disk: while its license runs (valid wherever the old disk is), that is a move to a new seat;
// one that is both seated machines is refused.
TEST_F(LedgerSeats, AMachineIsItsBoundComponentsMeetingTheMatch) {
  const std::string code = add(bound(2, {"device", "first", "disk"}, 2));
  EXPECT_EQ(grant(code, box("02-00-00-00-00-01", "02-00-00-00-00-11", "disk one"), kT0).kind, GrantOutcome::kSeated);
  EXPECT_EQ(grant(code, box("02-00-00-00-00-01", "02-00-00-00-00-12", "disk two"), kT0).kind, GrantOutcome::kSeated);
  const GrantOutcome third = grant(code, box("02-00-00-00-00-01", "02-00-00-00-00-13", "disk three"), kT0);
  EXPECT_EQ(third.why, GrantOutcome::kNoFreeSeat) << third.refusal;

  const GrantOutcome newDisk = grant(code, box("02-00-00-00-00-01", "02-00-00-00-00-11", "disk four"), kT0 + 1);
  EXPECT_EQ(newDisk.kind, GrantOutcome::kReplaced) << newDisk.refusal;
  EXPECT_EQ(newDisk.replacedSeat, std::optional<std::int64_t>(1));
  EXPECT_NE(newDisk.moved.find("the machine's parts changed"), std::string::npos) << newDisk.moved;
  // Its seat holds disk four: the old disk with the first card is not its two.
  const GrantOutcome oldDisk = grant(code, box("02-00-00-00-00-09", "02-00-00-00-00-19", "disk one"), kT0 + 2);
  EXPECT_EQ(oldDisk.why, GrantOutcome::kNoFreeSeat);
  const GrantOutcome both = grant(code, box("02-00-00-00-00-01", "02-00-00-00-00-11", "disk two"), kT0 + 3);
  EXPECT_EQ(both.why, GrantOutcome::kTwoSeats) << both.refusal;
  EXPECT_EQ(both.seated.size(), 2u);
  verifies();
}

// A machine without a disk is granted when its other components can meet the match, bound to
// those, and said so; refused when they cannot.
TEST_F(LedgerSeats, AMissingComponentIsOneThatDoesNotMatch) {
  const std::string two = add(bound(2, {"device", "first", "disk"}, 2));
  const std::string all = add(bound(2, {"device", "first", "disk"}, 0));
  const RequestMembers diskless = box("02-00-00-00-00-01", "02-00-00-00-00-11", "");
  const GrantOutcome granted = grant(two, diskless, kT0);
  ASSERT_EQ(granted.kind, GrantOutcome::kSeated) << granted.refusal;
  EXPECT_EQ(granted.payload.components.size(), 2u);
  EXPECT_EQ(granted.payload.components.count("disk"), 0u);
  EXPECT_EQ(granted.payload.match, 2);
  EXPECT_NE(granted.note.find("the request has no disk"), std::string::npos) << granted.note;
  EXPECT_EQ(grant(all, diskless, kT0).why, GrantOutcome::kComponentsMissing);
  verifies();
}

// A released seat counts while its license runs, and is free when it ends. A held seat whose
// license ended more than the grace ago lapses when a machine needs its seat, in that grant.
TEST_F(LedgerSeats, ReleasedSeatsCountWhileTheirLicensesRunAndEndedOnesLapse) {
  EntitlementTerms terms = bound(1, {"device"}, 0);
  terms.lease = 10 * kDay;
  terms.grace = 2 * kDay;
  const std::string code = add(terms);
  const RequestMembers a = box("02-00-00-00-00-01", "02-00-00-00-00-11", "a"),
                       b = box("02-00-00-00-00-02", "02-00-00-00-00-12", "b"),
                       c = box("02-00-00-00-00-03", "02-00-00-00-00-13", "c");
  ASSERT_EQ(grant(code, a, kT0).kind, GrantOutcome::kSeated);
  release(code, 1, kT0 + 1);
  const GrantOutcome early = grant(code, b, kT0 + 9 * kDay);
  EXPECT_EQ(early.why, GrantOutcome::kNoFreeSeat);
  EXPECT_NE(early.refusal.find("released seats whose licenses still run"), std::string::npos) << early.refusal;
  // A license is valid to the check up to and including its last second, and a new one from
  // the clock drift the check allows before its start: the seat is free once they cannot meet.
  const std::int64_t drift = kCheckClockDrift;
  EXPECT_EQ(grant(code, b, kT0 + 10 * kDay + drift).why, GrantOutcome::kNoFreeSeat);
  ASSERT_EQ(grant(code, b, kT0 + 10 * kDay + drift + 1).kind, GrantOutcome::kSeated);

  // b's license ends at day 20 (and the drift); within the grace its seat is b's, after it c's.
  const std::int64_t bEnds = kT0 + 20 * kDay + drift + 1;
  EXPECT_EQ(grant(code, c, bEnds + 2 * kDay + drift).why, GrantOutcome::kNoFreeSeat);
  const GrantOutcome lapsing = grant(code, c, bEnds + 2 * kDay + drift + 1);
  ASSERT_EQ(lapsing.kind, GrantOutcome::kSeated) << lapsing.refusal;
  EXPECT_EQ(lapsing.lapsed, std::vector<std::int64_t>{2});
  EXPECT_EQ(grant(code, b, kT0 + 23 * kDay).why, GrantOutcome::kNoFreeSeat);
  std::vector<Seat> seats;
  std::string error;
  ASSERT_TRUE(ledger_->seats(code, true, seats, error)) << error;
  ASSERT_EQ(seats.size(), 3u);
  EXPECT_EQ(seatState(seats[0], terms.grace, kT0 + 23 * kDay), "released");
  EXPECT_EQ(seatState(seats[1], terms.grace, kT0 + 23 * kDay), "lapsed");
  EXPECT_EQ(seatState(seats[2], terms.grace, kT0 + 23 * kDay), "held");
  EXPECT_EQ(seatState(seats[0], terms.grace, kT0 + 10 * kDay), "releasing");
  verifies();
}

// A ledger of schema version 6 has no seat numbers: init gives each seat its number within its
// entitlement as the chain took them (two entitlements' grants interleaved, a released seat among
// them), the migrated ledger verifies, and a number edited afterwards shows.
TEST_F(LedgerSeats, InitNumbersAnOlderLedgersSeatsAsTheChainTookThem) {
  const std::string a = add(bound(3, {"device"}, 0)), b = add(bound(3, {"device"}, 0));
  ASSERT_EQ(grant(a, box("02-00-00-00-00-01", "02-00-00-00-00-01", "a"), kT0).kind, GrantOutcome::kSeated);
  ASSERT_EQ(grant(b, box("02-00-00-00-00-02", "02-00-00-00-00-02", "b"), kT0).kind, GrantOutcome::kSeated);
  ASSERT_EQ(grant(a, box("02-00-00-00-00-03", "02-00-00-00-00-03", "c"), kT0).kind, GrantOutcome::kSeated);
  release(a, 1, kT0 + 1);
  ASSERT_EQ(grant(a, box("02-00-00-00-00-04", "02-00-00-00-00-04", "d"), kT0 + 2).kind, GrantOutcome::kSeated);
  ledger_.reset();
  const std::string path = dir_.at("l.sqlite");
  // As a desk of version 6 left it: no seat numbers, and no machines in the seats or their events.
  forgeAndRechain(path, "UPDATE meta SET value = '6' WHERE key = 'schema_version';" + std::string(kDropSchema7) +
                            " UPDATE events SET details = json_remove(details, '$.machine');"
                            " UPDATE events SET details = json_set(details, '$.to', 6) WHERE seq = 1");
  std::string error;
  EXPECT_FALSE(Ledger::open(path, LedgerAccess::kWrite, 1000, error));
  ledger_ = Ledger::open(path, LedgerAccess::kCreate, 1000, error);
  int from = 0;
  ASSERT_TRUE(ledger_ && ledger_->init("t", kT0 + 3, from, error)) << error;
  EXPECT_EQ(from, 6);
  const auto numbers = [&](const std::string& code) {
    std::vector<Seat> seats;
    std::vector<std::int64_t> out;
    EXPECT_TRUE(ledger_->seats(code, true, seats, error)) << error;
    for (const Seat& seat : seats) out.push_back(seat.number);
    return out;
  };
  EXPECT_EQ(numbers(a), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(numbers(b), (std::vector<std::int64_t>{1}));
  verifies();
  ASSERT_EQ(grant(b, box("02-00-00-00-00-05", "02-00-00-00-00-05", "e"), kT0 + 4).license.seatNumber, 2);
  ledger_.reset();
  forgeAndRechain(path, "UPDATE seats SET number = 4 WHERE entitlement = '" + a + "' AND number = 3");
  ledger_ = Ledger::open(path, LedgerAccess::kRead, 1000, error);
  ASSERT_TRUE(ledger_) << error;
  ChainCheck check;
  ASSERT_TRUE(ledger_->verify(check, error)) << error;
  EXPECT_FALSE(check.intact);
  EXPECT_NE(check.problem.find("has number \"4\""), std::string::npos) << check.problem;
}

// Moving a seat while its machine's license runs spends the allowance; beyond it only on
// staff's say; a seat whose license ended moves for nothing.
TEST_F(LedgerSeats, MovesAreCountedAgainstTheAllowance) {
  EntitlementTerms terms = bound(1, {"device"}, 0);
  std::string error;
  ASSERT_TRUE(parseMoves("1/30d", terms, error)) << error;
  terms.lease = 100 * kDay;
  const std::string code = add(terms);
  const auto machine = [](int n) {
    const std::string mac = "02-00-00-00-00-0" + std::to_string(n);
    return box(mac, mac, "disk " + std::to_string(n));
  };
  ASSERT_EQ(grant(code, machine(1), kT0).kind, GrantOutcome::kSeated);
  const GrantOutcome first = grant(code, machine(2), kT0 + kDay, 1);
  ASSERT_EQ(first.kind, GrantOutcome::kReplaced) << first.refusal;
  EXPECT_NE(first.moved.find("keeps its license until"), std::string::npos) << first.moved;
  const GrantOutcome spent = grant(code, machine(3), kT0 + 2 * kDay, first.license.seat);
  EXPECT_EQ(spent.why, GrantOutcome::kMovesSpent);
  EXPECT_NE(spent.refusal.find("the next is allowed from"), std::string::npos) << spent.refusal;
  const GrantOutcome beyond = grant(code, machine(3), kT0 + 2 * kDay, first.license.seat, true);
  ASSERT_EQ(beyond.kind, GrantOutcome::kReplaced) << beyond.refusal;
  // A month after the first move the allowance holds one again; after its license ended, a
  // seat moves without spending it.
  const GrantOutcome again = grant(code, machine(4), kT0 + 31 * kDay, beyond.license.seat);
  ASSERT_EQ(again.kind, GrantOutcome::kReplaced) << again.refusal;
  const GrantOutcome ended = grant(code, machine(5), kT0 + 132 * kDay, again.license.seat);
  ASSERT_EQ(ended.kind, GrantOutcome::kReplaced) << ended.refusal;
  EXPECT_TRUE(ended.moved.empty());
  std::vector<Seat> seats;
  ASSERT_TRUE(ledger_->seats(code, true, seats, error)) << error;
  std::vector<std::string> kinds;
  for (const Seat& s : seats) kinds.push_back(s.releaseKind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"moved", "moved-beyond", "moved", "released", ""}));
  verifies();
}

// The same request gets its license again in the first two thirds of the license's life, and a
// new one after; no change is dated before the ledger's last event.
TEST_F(LedgerSeats, RenewalsExtendLeasesAndEventsStayInTimeOrder) {
  EntitlementTerms terms = bound(1, {"device"}, 0);
  terms.lease = 30 * kDay;
  const std::string code = add(terms);
  const RequestMembers a = box("02-00-00-00-00-01", "02-00-00-00-00-11", "a");
  const GrantOutcome first = grant(code, a, kT0, std::nullopt, false, "same");
  EXPECT_EQ(grant(code, a, kT0 + 19 * kDay, std::nullopt, false, "same").kind, GrantOutcome::kSameAgain);
  const GrantOutcome renewed = grant(code, a, kT0 + 21 * kDay, std::nullopt, false, "same");
  ASSERT_EQ(renewed.kind, GrantOutcome::kRenewed);
  EXPECT_EQ(*renewed.license.expires, kT0 + 51 * kDay);
  const GrantOutcome late = grant(code, box("02-00-00-00-00-01", "02-00-00-00-00-11", "new disk"), kT0);
  EXPECT_EQ(late.license.issued, kT0 + 21 * kDay);  // not before the renewal
  std::vector<LedgerEvent> events;
  std::string error;
  ASSERT_TRUE(ledger_->events(events, error)) << error;
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i].at, events[i - 1].at) << i;
  verifies();
}

// A seat cannot be walked to another machine by requests that each share enough with the one
// before: while the seat's license runs, every changed part is a move, and moves are counted.
TEST_F(LedgerSeats, ASeatCannotBeWalkedToAnotherMachine) {
  EntitlementTerms terms = bound(1, {"device", "first", "disk"}, 2);
  std::string error;
  ASSERT_TRUE(parseMoves("0/365d", terms, error)) << error;
  const std::string code = add(terms);
  ASSERT_EQ(grant(code, box("02-00-00-00-00-01", "02-00-00-00-00-02", "a3"), kT0).kind, GrantOutcome::kSeated);
  const GrantOutcome step = grant(code, box("02-00-00-00-00-0B", "02-00-00-00-00-02", "a3"), kT0 + 1);
  EXPECT_EQ(step.why, GrantOutcome::kMovesSpent) << step.refusal;
  EXPECT_NE(step.refusal.find("which makes this a move"), std::string::npos) << step.refusal;
  // The same machine with the same parts still renews in place.
  EXPECT_EQ(grant(code, box("02-00-00-00-00-01", "02-00-00-00-00-02", "a3"), kT0 + 2).kind, GrantOutcome::kRenewed);
  verifies();
}

// While a seat's license runs, a renewal leaves the components the seat records as they were,
// those the terms do not bind too: a later change of the binding then finds the old machine's
// parts, and a request carrying another machine's needs a seat of its own.
TEST_F(LedgerSeats, ABindingChangedLaterStillFindsWhereTheLicenseIsValid) {
  EntitlementTerms terms = bound(1, {"device"}, 0);
  terms.lease = 30 * kDay;
  std::string error;
  ASSERT_TRUE(parseMoves("0/365d", terms, error)) << error;
  const std::string code = add(terms);
  const RequestMembers a = box("02-00-00-00-00-01", "02-00-00-00-00-01", "disk a");
  const RequestMembers blend = box("02-00-00-00-00-01", "02-00-00-00-00-02", "disk b");
  ASSERT_EQ(grant(code, a, kT0).kind, GrantOutcome::kSeated);
  ASSERT_EQ(grant(code, blend, kT0 + 100).kind, GrantOutcome::kRenewed);
  std::vector<Seat> seats;
  ASSERT_TRUE(ledger_->seats(code, false, seats, error)) << error;
  ASSERT_EQ(seats.size(), 1u);
  EXPECT_EQ(seats[0].components, offeredComponents(a));

  EntitlementTerms wider = terms;
  wider.bind = {"device", "first", "disk"};
  wider.match = 2;
  Entitlement changed;
  ASSERT_TRUE(ledger_->changeEntitlement(code, wider, "t", kT0 + 200, changed, error)) << error;
  // The blend shares only the device with the seat's recorded machine: another machine.
  EXPECT_EQ(grant(code, blend, kT0 + 300).why, GrantOutcome::kNoFreeSeat);
  EXPECT_EQ(grant(code, a, kT0 + 400).kind, GrantOutcome::kRenewed);
  verifies();
}

// A ledger of schema version 6 (its seats taken without their machines) is migrated: its seats
// have no machine and still verify; seats taken after keep theirs.
TEST_F(LedgerSeats, SeatsTakenBeforeTheirMachinesWereKeptHaveNone) {
  const std::string code = add(bound(2, {"device"}, 0));
  EXPECT_EQ(grant(code, box("02-00-00-00-00-01", "", ""), kT0).kind, GrantOutcome::kSeated);
  ledger_.reset();
  const std::string path = dir_.at("l.sqlite");
  forgeAndRechain(path, "UPDATE events SET details = json_remove(details, '$.machine');"
                        " UPDATE events SET details = json_set(details, '$.to', 6) WHERE seq = 1;"
                        " UPDATE meta SET value = '6' WHERE key = 'schema_version';" +
                            std::string(kDropSchema7));
  std::string error;
  ledger_ = Ledger::open(path, LedgerAccess::kCreate, 1000, error);
  int from = 0;
  ASSERT_TRUE(ledger_ && ledger_->init("t", kT0 + 1, from, error)) << error;
  EXPECT_EQ(from, 6);
  verifies();
  EXPECT_EQ(grant(code, box("02-00-00-00-00-02", "", ""), kT0 + 2).kind, GrantOutcome::kSeated);
  std::vector<Seat> seats;
  ASSERT_TRUE(ledger_->seats(code, true, seats, error)) << error;
  ASSERT_EQ(seats.size(), 2u);
  EXPECT_FALSE(seats[0].machine);
  EXPECT_NE(seatJson(seats[0]).find("\"machine\":null,"), std::string::npos) << seatJson(seats[0]);
  ASSERT_TRUE(seats[1].machine);
  EXPECT_EQ(seats[1].machine->mac, "02-00-00-00-00-02");
  EXPECT_EQ(seats[1].machine->firstMac, "");
  verifies();

  // An event rewritten to record a machine no request gives (a disk longer than a disk's
  // identity holds), row and chain made to fit, is caught by the replay.
  ledger_.reset();
  forgeAndRechain(path, "UPDATE events SET details = json_set(details, '$.machine.disk', '" + std::string(21, 'x') +
                            "') WHERE kind = 'grant' AND seat = 2;"
                            " UPDATE seats SET machine = json_set(machine, '$.disk', '" + std::string(21, 'x') +
                            "') WHERE id = 2;");
  ledger_ = Ledger::open(path, LedgerAccess::kRead, 1000, error);
  ChainCheck check;
  ASSERT_TRUE(ledger_ && ledger_->verify(check, error)) << error;
  EXPECT_FALSE(check.intact);
  EXPECT_NE(check.problem.find("records a machine no request gives"), std::string::npos) << check.problem;
}

// A license is live, superseded once a newer one of its seat is granted, and expired once its
// expiry passed, whatever else.
TEST_F(LedgerSeats, LicensesAreLiveSupersededOrExpired) {
  EntitlementTerms terms = bound(2, {"device"}, 0);
  terms.lease = 30 * kDay;
  const std::string code = add(terms);
  EXPECT_EQ(grant(code, box("02-00-00-00-00-01", "", ""), kT0).kind, GrantOutcome::kSeated);
  EXPECT_EQ(grant(code, box("02-00-00-00-00-02", "", ""), kT0).kind, GrantOutcome::kSeated);
  EXPECT_EQ(grant(code, box("02-00-00-00-00-01", "", ""), kT0 + 25 * kDay).kind, GrantOutcome::kRenewed);
  std::vector<LicenseRecord> licenses;
  PageBounds bounds;
  std::string error;
  ASSERT_TRUE(ledger_->licensesPage(code, PageSpec(), licenses, bounds, error)) << error;
  ASSERT_EQ(licenses.size(), 3u);  // newest first: the renewal, the second machine's, the first's
  const auto states = [&](std::int64_t now) {
    std::vector<std::string> out;
    for (const LicenseRecord& l : licenses) out.push_back(licenseState(l, now));
    return out;
  };
  EXPECT_EQ(states(kT0 + 26 * kDay), (std::vector<std::string>{"live", "live", "superseded"}));
  EXPECT_EQ(states(kT0 + 40 * kDay), (std::vector<std::string>{"live", "expired", "expired"}));
}
