// SPDX-License-Identifier: Apache-2.0
// The desk's rules on a real SQLite ledger: grants from many threads at once, and the checks that
// every door relies on being made here.
#include "desk/desk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/desk_support.h"
#include "support/temp_dir.h"

namespace {

constexpr std::int64_t kNow = 1700000000;

std::unique_ptr<OpeningKey> requestKey() {
  std::string error, warning;
  auto key = OpeningKey::load(std::string(TEST_KEYS_DIR) + "/development_private_key.pem", std::nullopt,
                              error, warning);
  EXPECT_TRUE(key) << error;
  return key;
}

std::unique_ptr<SigningKey> signingKey() {
  std::string error, warning;
  auto key = SigningKey::load(std::string(LICENSE_TESTS_DIR) + "/keys/development_signing_key.pem",
                              std::nullopt, error, warning);
  EXPECT_TRUE(key) << error;
  return key;
}

class DeskRules : public testing::Test {
 protected:
  void SetUp() override {
    address_ = "sqlite:" + dir_.at("ledger.sqlite");
    std::string error;
    auto ledger = Ledger::open(address_, true, 5000, error);
    ASSERT_TRUE(ledger) << error;
    int from = 0;
    ASSERT_TRUE(ledger->init("tester", kNow, from, error)) << error;
  }

  std::unique_ptr<Ledger> connect() {
    std::string error;
    auto ledger = Ledger::open(address_, false, 5000, error);
    EXPECT_TRUE(ledger) << error;
    return ledger;
  }

  std::string entitlement(Desk& desk, Ledger& ledger, int seats) {
    EntitlementTerms terms;
    terms.licensee = "Acme";
    terms.seats = seats;
    Entitlement added;
    std::string error;
    EXPECT_EQ(desk.addEntitlement(ledger, terms, "tester", kNow, added, error), DeskResult::kDone) << error;
    return added.code;
  }

  TempDir dir_;
  std::string address_;
};

// Grants asked for at once from several threads, each on a connection of its own, are decided
// together: every one gets its own outcome, and no more seats are held than the entitlement has.
TEST_F(DeskRules, GrantsFromManyThreadsEachGetTheirOwnOutcome) {
  const auto signer = signingKey();
  ASSERT_TRUE(signer);
  Desk desk(signer.get());
  auto admin = connect();
  ASSERT_TRUE(admin);
  const std::string code = entitlement(desk, *admin, 5);
  constexpr int kThreads = 8;
  std::vector<GrantResult> results(kThreads);
  // Two asks for each machine: the second is the same license again. The requests are sealed
  // here, once: the tests' sealing is not made for threads.
  std::vector<std::string> requests;
  for (int t = 0; t < kThreads; ++t) requests.push_back(machineRequest(t / 2 + 1));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto ledger = connect();
      auto key = requestKey();
      if (!ledger || !key) return;
      results[t] = desk.grant(*ledger, *key, {code, requests[t], std::nullopt, "tester"}, kNow);
    });
  }
  for (std::thread& t : threads) t.join();
  int seated = 0, same = 0, refused = 0;
  for (const GrantResult& r : results) {
    ASSERT_TRUE(r.opened()) << r.opening.sentence;
    ASSERT_FALSE(r.ledgerFault) << r.error;
    seated += r.outcome.kind == GrantOutcome::kSeated;
    same += r.outcome.kind == GrantOutcome::kSameAgain;
    refused += r.outcome.kind == GrantOutcome::kRefused;
    if (r.outcome.kind != GrantOutcome::kRefused) {
      EXPECT_EQ(r.outcome.license.text.rfind("-----BEGIN", 0), 0u);
    }
  }
  EXPECT_EQ(seated, 4);  // four machines, five seats
  EXPECT_EQ(same, 4);
  EXPECT_EQ(refused, 0);
  std::vector<Seat> held;
  std::string error;
  ASSERT_TRUE(admin->seats(code, false, held, error)) << error;
  EXPECT_EQ(held.size(), 4u);
}

// Suspensions asked for at once: one is made and the others are refused as made already, never
// answered as a fault of the ledger (which a door would report as "try again").
TEST_F(DeskRules, TheSameSuspensionAtOnceIsMadeOnceAndRefusedOtherwise) {
  Desk desk;
  auto admin = connect();
  ASSERT_TRUE(admin);
  const std::string code = entitlement(desk, *admin, 1);
  constexpr int kThreads = 8;
  for (const bool suspend : {true, false, true}) {
    std::vector<DeskResult> results(kThreads, DeskResult::kLedgerFault);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto ledger = connect();
        Entitlement changed;
        if (ledger) results[t] = desk.setSuspended(*ledger, code, suspend, "tester", kNow, changed, errors[t]);
      });
    }
    for (std::thread& t : threads) t.join();
    int done = 0;
    for (int t = 0; t < kThreads; ++t) {
      done += results[t] == DeskResult::kDone;
      if (results[t] != DeskResult::kDone) {
        EXPECT_EQ(results[t], DeskResult::kRefused) << errors[t];
      }
    }
    EXPECT_EQ(done, 1);
  }
}

// A request that does not verify is answered as it opened, and nothing reaches the ledger; a desk
// without a signing key records no grant it cannot sign.
TEST_F(DeskRules, NothingIsDecidedForAnUnverifiedRequestOrWithoutASigningKey) {
  Desk unsigned_;
  auto ledger = connect();
  auto key = requestKey();
  ASSERT_TRUE(ledger && key);
  const std::string code = entitlement(unsigned_, *ledger, 1);
  const GrantResult forged = unsigned_.grant(*ledger, *key, {code, "AAAA\n", std::nullopt, "tester"}, kNow);
  EXPECT_FALSE(forged.opened());
  EXPECT_FALSE(forged.opening.sentence.empty());
  const GrantResult cannotSign = unsigned_.grant(*ledger, *key, {code, machineRequest(1), std::nullopt, "tester"}, kNow);
  EXPECT_TRUE(cannotSign.opened());
  EXPECT_TRUE(cannotSign.ledgerFault);
  std::vector<Seat> held;
  std::string error;
  ASSERT_TRUE(ledger->seats(code, true, held, error)) << error;
  EXPECT_TRUE(held.empty());
}

// Terms are checked by the desk whichever door asks, after an edit as for a new entitlement, and a
// refused change leaves the terms as they were.
TEST_F(DeskRules, TermsAreCheckedAtAddAndAfterAnEdit) {
  Desk desk;
  auto ledger = connect();
  ASSERT_TRUE(ledger);
  Entitlement e;
  std::string error;
  EntitlementTerms none;
  none.licensee = "Acme";
  none.seats = 0;
  EXPECT_EQ(desk.addEntitlement(*ledger, none, "tester", kNow, e, error), DeskResult::kBadTerms);
  EXPECT_FALSE(error.empty());

  const std::string code = entitlement(desk, *ledger, 2);
  const Ledger::TermsEdit endedYesterday = [](EntitlementTerms& t, std::string&) {
    t.ends = kNow - 86400;
    return true;
  };
  error.clear();
  EXPECT_EQ(desk.changeEntitlement(*ledger, code, endedYesterday, "tester", kNow, e, error),
            DeskResult::kBadTerms);
  EXPECT_FALSE(error.empty());
  Entitlement now;
  ASSERT_TRUE(ledger->entitlement(code, now, error)) << error;
  EXPECT_FALSE(now.terms.ends.has_value());
}

// Once an entitlement has ended, its notes, contact and order may still be changed (they are no
// term), checked on their own; a change of a term is checked as ever, and refused for the end.
TEST_F(DeskRules, AnEndedEntitlementMayStillBeNoted) {
  Desk desk;
  auto ledger = connect();
  ASSERT_TRUE(ledger);
  EntitlementTerms terms;
  terms.licensee = "Acme";
  terms.seats = 2;
  terms.ends = kNow + 86400;
  Entitlement e;
  std::string error;
  ASSERT_EQ(desk.addEntitlement(*ledger, terms, "tester", kNow, e, error), DeskResult::kDone) << error;
  const std::string code = e.code;
  const std::int64_t later = kNow + 2 * 86400;
  struct Case {
    const char* what;
    std::function<void(EntitlementTerms&)> edit;
    DeskResult result;
  };
  const Case cases[] = {
      {"notes", [](EntitlementTerms& t) { t.notes = "wants to renew"; }, DeskResult::kDone},
      {"contact and order",
       [](EntitlementTerms& t) {
         t.contact = "buyer@example.com";
         t.orderRef = "PO-7";
       },
       DeskResult::kDone},
      {"notes with a control character", [](EntitlementTerms& t) { t.notes = "a\x1b[2Jb"; }, DeskResult::kBadTerms},
      {"a contact that is no address", [](EntitlementTerms& t) { t.contact = "nobody"; }, DeskResult::kBadTerms},
      {"notes and a term", [](EntitlementTerms& t) { t.notes = "more"; t.seats = 3; }, DeskResult::kBadTerms},
  };
  for (const Case& c : cases) {
    const Ledger::TermsEdit edit = [&c](EntitlementTerms& t, std::string&) {
      c.edit(t);
      return true;
    };
    error.clear();
    EXPECT_EQ(desk.changeEntitlement(*ledger, code, edit, "tester", later, e, error), c.result) << c.what << ": " << error;
  }
  ASSERT_TRUE(ledger->entitlement(code, e, error)) << error;
  EXPECT_EQ(e.terms.notes, "wants to renew");
  EXPECT_EQ(e.terms.contact, "buyer@example.com");
  EXPECT_EQ(e.terms.orderRef, "PO-7");
  EXPECT_EQ(e.terms.seats, 2);
  EXPECT_EQ(e.termsVersion, 1);
}

// A release names the entitlement and the seat's number within it: the number of a seat of
// another entitlement frees nothing there, an unknown code is not found.
TEST_F(DeskRules, ReleaseUnderACodeFreesOnlyItsOwnSeats) {
  const auto signer = signingKey();
  Desk desk(signer.get());
  auto ledger = connect();
  auto key = requestKey();
  ASSERT_TRUE(ledger && key);
  const std::string mine = entitlement(desk, *ledger, 1), other = entitlement(desk, *ledger, 1);
  const GrantResult granted = desk.grant(*ledger, *key, {mine, machineRequest(1), std::nullopt, "tester"}, kNow);
  ASSERT_EQ(granted.outcome.kind, GrantOutcome::kSeated) << granted.error << granted.outcome.refusal;
  const std::int64_t seat = granted.outcome.license.seatNumber;
  EXPECT_EQ(seat, 1);
  Seat released;
  std::string error;
  EXPECT_EQ(desk.releaseSeat(*ledger, other, seat, "tester", kNow, released, error), DeskResult::kRefused);
  EXPECT_NE(error.find("entitlement " + other + " has no seat 1"), std::string::npos) << error;
  EXPECT_EQ(desk.releaseSeat(*ledger, "NTYNK-9DY3M-4FHDF-580Y2-99W3A", seat, "tester", kNow, released, error),
            DeskResult::kNotFound);
  std::vector<Seat> held;
  ASSERT_TRUE(ledger->seats(mine, false, held, error)) << error;
  EXPECT_EQ(held.size(), 1u);
  EXPECT_EQ(desk.releaseSeat(*ledger, mine, seat, "tester", kNow, released, error), DeskResult::kDone) << error;
  EXPECT_EQ(released.id, granted.outcome.license.seat);
  // A seat no event took is a fault of the ledger, not a refusal.
  sql(dir_.at("ledger.sqlite"),
      "INSERT INTO seats (id, entitlement, device, taken, number) VALUES (99, '" + other + "', 'd', 1, 1)");
  EXPECT_EQ(desk.releaseSeat(*ledger, other, 1, "tester", kNow, released, error), DeskResult::kLedgerFault);
  EXPECT_NE(error.find("does not fit its chain"), std::string::npos) << error;
}

// Fewer seats than machines hold is refused, naming the seats to release, and changes nothing;
// as many as are held is a change like any other.
TEST_F(DeskRules, SeatsAreNeverLoweredBelowThoseHeld) {
  const auto signer = signingKey();
  Desk desk(signer.get());
  auto ledger = connect();
  auto key = requestKey();
  ASSERT_TRUE(ledger && key);
  const std::string code = entitlement(desk, *ledger, 3);
  for (int n = 1; n <= 2; ++n) {
    const GrantResult granted = desk.grant(*ledger, *key, {code, machineRequest(n), std::nullopt, "tester"}, kNow);
    ASSERT_EQ(granted.outcome.kind, GrantOutcome::kSeated) << granted.error << granted.outcome.refusal;
  }
  const auto seatsTo = [](int seats) {
    return Ledger::TermsEdit([seats](EntitlementTerms& t, std::string&) {
      t.seats = seats;
      return true;
    });
  };
  Entitlement e;
  std::string error;
  EXPECT_EQ(desk.changeEntitlement(*ledger, code, seatsTo(1), "tester", kNow, e, error), DeskResult::kRefused);
  EXPECT_NE(error.find("has 2 seats that count, more than 1: seats 1, 2 held; release 1 of the held ones first"), std::string::npos)
      << error;
  ASSERT_TRUE(ledger->entitlement(code, e, error)) << error;
  EXPECT_EQ(e.terms.seats, 3);
  EXPECT_EQ(desk.changeEntitlement(*ledger, code, seatsTo(2), "tester", kNow, e, error), DeskResult::kDone) << error;
  EXPECT_EQ(e.terms.seats, 2);
}

// Sign-ins wait for one password hash at a time, at most kMaxHashWaiting of them: the others are
// told the desk is busy at once, rather than hold a thread each that everyone else needs.
TEST_F(DeskRules, SignInsBeyondTheWaitingOnesAreToldTheDeskIsBusy) {
  Desk desk;
  auto admin = connect();
  ASSERT_TRUE(admin);
  DeskUser added;
  std::string error;
  ASSERT_EQ(desk.addUser(*admin, "ada", "admin", "correct horse battery", "tester", kNow, added, error), DeskResult::kDone)
      << error;
  constexpr int kThreads = 8;
  std::vector<DeskResult> results(kThreads);
  std::vector<bool> signedIn(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto ledger = connect();
      if (!ledger) return;
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      std::optional<DeskUser> user;
      std::string why;
      results[t] = desk.signIn(*ledger, "ada", "correct horse battery", "192.0.2.1", kNow, user, why);
      signedIn[t] = user.has_value();
    });
  }
  for (std::thread& t : threads) t.join();
  int done = 0, busy = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(results[t] == DeskResult::kDone || results[t] == DeskResult::kBusy) << t;
    done += results[t] == DeskResult::kDone;
    busy += results[t] == DeskResult::kBusy;
    EXPECT_EQ(signedIn[t], results[t] == DeskResult::kDone) << t;
  }
  EXPECT_EQ(done + busy, kThreads);
  EXPECT_GE(done, 1);
  EXPECT_GE(busy, 1);  // eight at once, each hash a tenth of a second: not all of them wait
}

}  // namespace
