// SPDX-License-Identifier: Apache-2.0
// The desk's promise on seats, held against random histories: at every moment, the machines on
// which the activation check finds a license of an entitlement valid are at most the seats sold
// plus the moves made within the allowance whose old license still runs. Machines change cards
// and disks, lose their disk, renew, are released and moved; terms change; entitlements are
// suspended; several desk processes grant at once and some are killed. A small model of the
// rules predicts every single-process decision and the seats held after it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "check/license_check.h"
#include "desk/desk.h"
#include "ledger/ledger.h"
#include "license/license_body.h"
#include "opening/request_check.h"
#include "signing/license_issue.h"
#include "signing/signing_key.h"
#include "support/postgres_server.h"
#include "support/requests.h"
#include "support/temp_dir.h"

namespace {

// Both are in seconds, the unit of now_, of every expiry and of every term such as lease, grace
// and movesPeriod.
constexpr std::int64_t kHour = 3600, kDay = 86400;
// The clock each history starts at; where() and the seat dump in holdPromise report times relative
// to it, so failures read as offsets.
constexpr std::int64_t kStart = 1700000000;
constexpr int kMachines = 8;
// Each seed gets its own fresh ledger and 200 random steps, and the seeds run one after another
// for each backend.
constexpr int kStepsPerSeed = 200;
const unsigned kSeeds[] = {11, 23, 37};

// Only the low byte is formatted, so the text always fits the three-byte buffer with its
// terminator; for example, 300 & 0xff is 44, which gives "2C".
std::string hex2(int n) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", n & 0xff);
  return text;
}

// A machine of the pool: its network cards and disk change over time; no two machines ever share
// a component.
struct Machine {
  int index = 0;
  // Bumping a count gives the machine a new card or disk; nothing ever decrements it.
  int cards = 0, disks = 0;  // how many were fitted before the present ones
  bool diskMissing = false;

  // The card count fills the last two bytes, so cards 258 gives "...-01-02"; index in the second
  // byte keeps machines apart, and the different leading byte keeps it apart from firstMac.
  std::string mac() const { return "02-" + hex2(index) + "-00-00-" + hex2(cards >> 8) + "-" + hex2(cards); }
  // Never depends on cards, so this component stays stable while mac changes, letting a
  // two-of-three match still find the machine's seat.
  std::string firstMac() const { return "06-" + hex2(index) + "-00-00-00-01"; }
  std::string disk() const {
    // Missing gives an empty string; toggling it back returns the same serial, because disks is
    // unchanged.
    return diskMissing ? std::string() : "SN-" + std::to_string(index) + "-" + std::to_string(disks);
  }
  StringMembers device() const {
    // Only the three component fields are overridden; the rest comes from the sample device.
    StringMembers d = sampleDevice();
    d["macAddress"] = mac();
    d["firstMacAddress"] = firstMac();
    d["diskInfo"] = disk();
    return d;
  }
  RequestMembers members() const {
    RequestMembers members;
    std::string problem;
    // This is EXPECT and not ASSERT, because gtest's ASSERT macros return from the function and so
    // only work in functions returning void.
    EXPECT_EQ(checkRequestDocument(requestDocument(device()), members, problem), Fault::kNone) << problem;
    return members;
  }
  // What the check reads on this machine.
  MachineComponents facts() const {
    MachineComponents facts;
    facts[ACTIVATION_COMPONENT_DEVICE] = fingerprintOf(mac());
    facts[ACTIVATION_COMPONENT_FIRST] = fingerprintOf(firstMac());
    facts[ACTIVATION_COMPONENT_DISK] = diskMissing ? std::string() : fingerprintOf(disk());
    return facts;
  }
  // The components a request from it offers, as the ledger names them.
  std::map<std::string, std::string> offered() const {
    std::map<std::string, std::string> out = {{"device", fingerprintOf(mac())}, {"first", fingerprintOf(firstMac())}};
    // A missing disk is not offered at all, so predict counts at most two bound components for
    // this machine under Model A.
    if (!diskMissing) out["disk"] = fingerprintOf(disk());
    return out;
  }
  // The same request file while nothing changes: "m<index>:" and its components.
  std::string requestSha() const { return "m" + std::to_string(index) + ":" + mac() + "/" + disk(); }
};

// For "m3:02-...", the text between the leading 'm' and the first ':' is "3", which gives pool
// index 3.
int machineOfRequest(const std::string& sha) { return std::stoi(sha.substr(1, sha.find(':') - 1)); }

// The rules, as a model: seats, and what each grant should come to.
struct ModelSeat {
  std::string code;
  std::int64_t number = 0;  // within its entitlement
  // Fingerprints keyed "device", "first" and "disk", as offered() names them, taken from the grant
  // that last recorded them.
  std::map<std::string, std::string> components;
  bool held = true;
  // One of "released", "moved" or "lapsed" once held is false; only "released" seats whose license
  // runs still count toward seats.
  std::string releaseKind;
  // The latest expiry of any license given to the seat, kept as a maximum, since a lowered lease
  // can issue a license ending before an earlier one.
  std::int64_t liveUntil = 0;
  // Taken from the seat's most recent license; predict uses them to choose between same-again and
  // renewed.
  std::string lastSha;
  int lastTerms = 0;
  std::int64_t lastIssued = 0, lastExpires = 0;
};

struct ModelEntitlement {
  std::string code;
  EntitlementTerms terms;
  int termsVersion = 1;
  bool suspended = false;
  std::vector<std::int64_t> moves;  // times of the moves within the allowance
};

struct Expected {
  // Defaults describe a success with no refusal reason; predict sets why on every refusal, and
  // grantOne compares it with the ledger's out.why in both cases.
  GrantOutcome::Kind kind = GrantOutcome::kRefused;
  GrantOutcome::Refusal why = GrantOutcome::kNotRefused;
  std::optional<std::int64_t> seat;  // a renewal's seat
  // Seat ids, in the order the ledger is expected to report them: earliest liveUntil first.
  std::vector<std::int64_t> lapsed;
  bool move = false;  // a move within the allowance
  std::optional<std::int64_t> replaced;  // the seat a replacement ends
};

struct Model {
  std::map<std::string, ModelEntitlement> entitlements;
  std::map<std::int64_t, ModelSeat> seats;
  std::map<std::string, int> termsOfLicense;  // serial: the terms version it was granted under

  std::set<std::int64_t> held(const std::string& code) const {
    std::set<std::int64_t> out;
    for (const auto& [id, s] : seats) {
      if (s.code == code && s.held) out.insert(id);
    }
    return out;
  }

  // The checks run in a fixed order that mirrors the ledger's decisions. Suspension refuses even a
  // renewal. Missing components come before the search for the machine's seat. The machine's own
  // seat comes before any requested replacement. A fresh seat is taken only when none of the
  // earlier cases apply.
  Expected predict(const ModelEntitlement& e, const Machine& m, const std::string& sha,
                   std::optional<std::int64_t> replace, std::int64_t now) const {
    Expected x;
    if (e.suspended) {
      x.why = GrantOutcome::kSuspended;
      return x;
    }
    const auto offered = m.offered();
    std::map<std::string, std::string> bound;
    for (const std::string& c : e.terms.bind) {
      if (offered.count(c)) bound[c] = offered.at(c);
    }
    // A match of 0 means every bound component must match; for example, Model B binds only device,
    // so need is 1, while Model A needs 2 of its three.
    const int need = e.terms.match > 0 ? e.terms.match : static_cast<int>(e.terms.bind.size());
    if (static_cast<int>(bound.size()) < need) {
      x.why = GrantOutcome::kComponentsMissing;
      return x;
    }
    std::vector<std::int64_t> mine;
    // A held seat belongs to this machine when at least need of its bound components equal what
    // the seat recorded; with only a new card under Model A, first and disk still match, giving 2.
    for (const auto& [id, s] : seats) {
      if (s.code != e.code || !s.held) continue;
      int same = 0;
      for (const auto& [c, v] : bound) {
        const auto it = s.components.find(c);
        same += it != s.components.end() && it->second == v;
      }
      if (same >= need) mine.push_back(id);
    }
    // A machine that matches two held seats is refused rather than given one of them.
    if (mine.size() > 1) {
      x.why = GrantOutcome::kTwoSeats;
      return x;
    }
    // A machine whose bound parts differ from its seat's while the seat's license may still be
    // valid somewhere moves to a new seat, as a replacement of its own.
    bool partsChanged = false;
    // Any bound component that is absent from the seat or different marks a change, but the change
    // only forces a move while the seat's license may still run within the clock drift; after
    // that, an ordinary renewal takes the new parts.
    if (mine.size() == 1) {
      const ModelSeat& s = seats.at(mine[0]);
      for (const auto& [c, v] : bound) {
        const auto it = s.components.find(c);
        partsChanged = partsChanged || it == s.components.end() || it->second != v;
      }
      partsChanged = partsChanged && s.liveUntil >= now - kCheckClockDrift;
      if (partsChanged) replace = mine[0];
    }
    if (mine.size() == 1 && !partsChanged) {
      const ModelSeat& s = seats.at(mine[0]);
      // Fresh lasts for the first two thirds of the last license's life; a 10-day lease issued at
      // 0 stays fresh until 576000 s, that is, 6 days 16 hours.
      const bool fresh = now < s.lastIssued + (s.lastExpires - s.lastIssued) * 2 / 3;
      x.kind = s.lastSha == sha && s.lastTerms == e.termsVersion && fresh ? GrantOutcome::kSameAgain
                                                                          : GrantOutcome::kRenewed;
      x.seat = mine[0];
      return x;
    }
    if (replace) {
      const auto it = seats.find(*replace);
      // The seat to replace must exist, be held and belong to this entitlement.
      if (it == seats.end() || !it->second.held || it->second.code != e.code) {
        x.why = GrantOutcome::kSeatNotHeld;
        return x;
      }
      if (it->second.liveUntil >= now - kCheckClockDrift) {
        // Only moves made strictly after now minus the period count; with 2 moves per 30 days made
        // at day 1 and day 20, at day 31 the day-1 move is not after day 1, so one counts and the
        // move is allowed.
        const auto made = std::count_if(e.moves.begin(), e.moves.end(),
                                        [&](std::int64_t at) { return at > now - e.terms.movesPeriod; });
        if (made >= e.terms.moves) {
          x.why = GrantOutcome::kMovesSpent;
          return x;
        }
        x.move = true;
      }
      // Replacing a seat whose license has already run out is not a move, and it spends no
      // allowance.
      x.kind = GrantOutcome::kReplaced;
      x.replaced = replace;
      return x;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> heldUntil;
    std::size_t taken = 0;
    // Moved and lapsed seats free their place; released ones hold it until their license, plus the
    // drift, has passed.
    for (const auto& [id, s] : seats) {
      if (s.code != e.code) continue;
      if (s.held) heldUntil.emplace_back(s.liveUntil, id);
      taken += s.held || (s.releaseKind == "released" && s.liveUntil >= now - kCheckClockDrift);
    }
    // Sorting by (liveUntil, id) lapses the seat that ran out earliest first, with ties broken by
    // id.
    std::sort(heldUntil.begin(), heldUntil.end());
    for (const auto& [until, id] : heldUntil) {
      // The loop stops as soon as a seat is free, or when the earliest remaining seat is still
      // within grace; all later ones are too, since the list is sorted. For example, with 3 seats
      // held and the first past liveUntil + 2 days, that seat lapses and taken drops to 2.
      if (taken < static_cast<std::size_t>(e.terms.seats) || until + e.terms.grace >= now - kCheckClockDrift) break;
      x.lapsed.push_back(id);
      --taken;
    }
    if (taken >= static_cast<std::size_t>(e.terms.seats)) {
      // A refusal lapses nothing, even if some seats qualified.
      x.lapsed.clear();
      x.why = GrantOutcome::kNoFreeSeat;
      return x;
    }
    x.kind = GrantOutcome::kSeated;
    return x;
  }

  // Seats held and released ones whose licenses still run: what lowering the seats must leave room for.
  int counted(const ModelEntitlement& e, std::int64_t now) const {
    // This is the same count as taken in predict, before any lapsing.
    int n = 0;
    for (const auto& [id, s] : seats) {
      if (s.code != e.code) continue;
      n += s.held || (s.releaseKind == "released" && s.liveUntil >= now - kCheckClockDrift);
    }
    return n;
  }
};

// Only used to word failure messages.
const char* kindName(GrantOutcome::Kind kind) {
  switch (kind) {
    case GrantOutcome::kRefused: return "refused";
    case GrantOutcome::kSameAgain: return "same again";
    case GrantOutcome::kRenewed: return "renewed";
    case GrantOutcome::kSeated: return "seated";
    case GrantOutcome::kReplaced: return "replaced";
  }
  return "?";
}

// The parameter names the ledger backend: "sqlite" or "postgresql".
class SeatModel : public testing::TestWithParam<std::string> {
 protected:
  static void TearDownTestSuite() {
    // The PostgreSQL server is created lazily by the first SetUp that needs it, and is shared by
    // every test of the suite until this point.
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    std::string keyError, warning;
    key_ = SigningKey::load(std::string(LICENSE_TESTS_DIR) + "/keys/development_signing_key.pem", std::nullopt,
                            keyError, warning);
    ASSERT_TRUE(key_) << keyError;
    // Every granted license is checked with checkLicenseText against the compiled trust store,
    // which could not succeed without the development key.
    if (!compiledTrustStore().development) {
      GTEST_SKIP() << "the check's library does not trust the development signing key in this build";
    }
    if (GetParam() == "postgresql") {
#ifndef DESK_POSTGRESQL
      GTEST_SKIP() << "built without PostgreSQL (libpq-dev not found for this build's architecture)";
#else
      if (server_ == nullptr) server_ = new PostgresServer();
      if (!server_->running()) GTEST_SKIP() << server_->skipReason();
#endif
    }
  }
  std::string newLedger(unsigned seed) {
    // Naming by seed gives each seed a ledger of its own, either a file in the temporary directory
    // or a database on the shared server.
    if (GetParam() == "sqlite") return "sqlite:" + dir_.at("seed" + std::to_string(seed) + ".sqlite");
    return server_->createDatabase("seats" + std::to_string(seed));
  }

  void runSeed(unsigned seed);

  static PostgresServer* server_;
  TempDir dir_;
  std::unique_ptr<SigningKey> key_;
};
PostgresServer* SeatModel::server_ = nullptr;

// The history of one seed.
class History {
 public:
  History(const std::string& address, const SigningKey& key, unsigned seed)
      : address_(address), key_(key), secret_(key.derivedSecret(kLedgerCheckPurpose)), random_(seed), seed_(seed) {
    // The lambda captures this, so it signs with this History's key_.
    sign_ = [this](const LicensePayload& payload) { return armourLicense(signLicense(key_, payload)); };
    for (int i = 0; i < kMachines; ++i) pool_[i].index = i;
  }

  void begin() {
    std::string error;
    int from = 0;
    ledger_ = Ledger::open(address_, true, 5000, error);
    ASSERT_TRUE(ledger_ && ledger_->init("t", now_, from, error)) << error;
    ledger_->setCheckSecret(secret_);
    // Model A lets one of its three components change without losing the seat, and allows 2 moves
    // per 30 days; Model B binds only the device card, so any card change makes a different
    // machine.
    EntitlementTerms a;
    a.licensee = "Model A";
    a.seats = 3;
    a.bind = {"device", "first", "disk"};
    a.match = 2;
    a.lease = 10 * kDay;
    a.grace = 2 * kDay;
    a.moves = 2;
    a.movesPeriod = 30 * kDay;
    EntitlementTerms b = a;
    b.licensee = "Model B";
    b.seats = 2;
    b.bind = {"device"};
    b.match = 0;
    for (const EntitlementTerms& terms : {a, b}) {
      Entitlement added;
      ASSERT_EQ(desk_.addEntitlement(*ledger_, terms, "t", now_, added, error), DeskResult::kDone) << error;
      ModelEntitlement& e = model_.entitlements[added.code];
      e.code = added.code;
      // The model takes the terms as the desk stored them, not as they were asked for.
      e.terms = added.terms;
      e.termsVersion = added.termsVersion;
      codes_.push_back(added.code);
    }
  }

  void step(int n) {
    step_ = n;
    for (auto it = suspendedTill_.begin(); it != suspendedTill_.end();) {
      // The iterator is advanced before the call, because suspendOrResume erases this entry when
      // it resumes.
      const std::string code = it++->first;
      if (suspendedTill_.at(code) <= step_) suspendOrResume(code);
    }
    if (testing::Test::HasFatalFailure()) return;
    // Of a hundred rolls, 35 grant plainly, 5 replace a seat, 4 release, 6 change a machine, 5
    // change terms, 2 suspend, 10 grant concurrently and 33 let time pass.
    const int roll = pick(100);
    if (roll < 35) {
      grantOne(std::nullopt);
    } else if (roll < 40) {
      grantOne(randomSeat(true));
    } else if (roll < 44) {
      release();
    } else if (roll < 50) {
      changeMachine();
    } else if (roll < 55) {
      changeTerms();
    } else if (roll < 57) {
      const std::string code = randomCode();
      // Only suspends here; resuming happens at the step scheduled in suspendedTill_.
      if (!model_.entitlements.at(code).suspended) suspendOrResume(code);
    } else if (roll < 67) {
      grantAtOnce();
    } else {
      // One time step in six jumps 1 to 7 days, and the rest 1 to 24 hours; the clock never goes
      // back, which holdPromise's expired_ set relies on.
      now_ += pick(6) == 0 ? (1 + pick(7)) * kDay : (1 + pick(24)) * kHour;
    }
    if (testing::Test::HasFatalFailure()) return;
    holdPromise();
  }

  void end() {
    ChainCheck check;
    std::string error;
    ASSERT_TRUE(ledger_->verify(check, error)) << error;
    EXPECT_TRUE(check.intact) << check.problem;
  }

 private:
  // Uniform in 0 to n - 1, drawn from the seeded generator, so each seed replays the same history;
  // n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  // The seats of `code` as the ledger and the model hold them, side by side: for a failure.
  std::string seatsSide(const std::string& code) {
    std::vector<Seat> all;
    std::string error, out = " the ledger's seats:";
    if (!ledger_->seats(code, true, all, error)) return error;
    // Times are shown relative to now_, so a negative value means already past.
    const auto until = [&](std::int64_t t) { return std::to_string(t - now_); };
    for (const Seat& x : all) {
      out += " " + std::to_string(x.id) + ":" + (x.released ? x.releaseKind : "held") + "@" +
             (x.liveUntil ? until(*x.liveUntil) : "never");
    }
    out += "; the model's:";
    for (const auto& [id, m] : model_.seats) {
      if (m.code == code) out += " " + std::to_string(id) + ":" + (m.held ? "held" : m.releaseKind) + "@" + until(m.liveUntil);
    }
    return out;
  }

  std::string where() const {
    return "seed " + std::to_string(seed_) + ", step " + std::to_string(step_) + ", at " + std::to_string(now_ - kStart);
  }
  const std::string& randomCode() { return codes_[pick(static_cast<int>(codes_.size()))]; }
  // A seat of the model: mostly a held one, sometimes any.
  std::optional<std::int64_t> randomSeat(bool mostlyHeld) {
    std::vector<std::int64_t> ids;
    for (const auto& [id, s] : model_.seats) {
      if (s.held || !mostlyHeld || pick(100) == 0) ids.push_back(id);
    }
    if (ids.empty()) return std::nullopt;
    return ids[pick(static_cast<int>(ids.size()))];
  }

  GrantRequest requestFor(const std::string& code, const Machine& m, std::optional<std::int64_t> replace) const {
    GrantRequest r;
    r.code = code;
    r.members = m.members();
    r.requestSha256 = m.requestSha();
    // The ledger is asked by the seat's number within its entitlement, not by its id.
    if (replace) r.replaceSeat = model_.seats.at(*replace).number;
    r.operatorName = "t";
    r.now = now_;
    return r;
  }

  void grantOne(std::optional<std::int64_t> replace) {
    const Machine& m = pool_[pick(kMachines)];
    std::string code = randomCode();
    // A replacement is always asked under the entitlement of the seat it replaces.
    if (replace) code = model_.seats.at(*replace).code;
    ModelEntitlement& e = model_.entitlements.at(code);
    // The prediction is made before the grant, from the model's state as it was before this
    // request.
    const Expected x = model_.predict(e, m, m.requestSha(), replace, now_);
    GrantOutcome out;
    std::string error;
    ASSERT_TRUE(ledger_->grant(requestFor(code, m, replace), sign_, out, error)) << error << " (" << where() << ")";
    ASSERT_EQ(out.kind, x.kind) << "machine " << m.index << " under " << code << ": " << kindName(out.kind)
                                << " (" << out.refusal << "), the model says " << kindName(x.kind) << " (" << where()
                                << ")";
    ASSERT_EQ(out.why, x.why) << out.refusal << " (" << where() << ")";
    // Refusals and same-again grants change no seat, so the model is left as it is.
    if (out.kind == GrantOutcome::kRefused || out.kind == GrantOutcome::kSameAgain) {
      if (x.seat) {
        EXPECT_EQ(out.license.seat, *x.seat) << where();
      }
      if (out.kind == GrantOutcome::kSameAgain) expectValidOn(out.license, m);
      return expectHeldAsModelled(code);
    }
    std::vector<std::int64_t> lapsedNumbers;
    for (const std::int64_t id : x.lapsed) lapsedNumbers.push_back(model_.seats.at(id).number);
    EXPECT_EQ(out.lapsed, lapsedNumbers) << where();
    ASSERT_EQ(out.license.expires, std::optional<std::int64_t>(now_ + *e.terms.lease)) << where();
    expectValidOn(out.license, m);
    for (const std::int64_t id : x.lapsed) {
      // Lapses are applied before the new seat is recorded, matching the order in which predict
      // freed them.
      model_.seats.at(id).held = false;
      model_.seats.at(id).releaseKind = "lapsed";
    }
    if (out.kind == GrantOutcome::kReplaced) {
      ModelSeat& old = model_.seats.at(*x.replaced);
      EXPECT_EQ(out.replacedSeat, std::optional<std::int64_t>(old.number)) << where();
      old.held = false;
      // A move is recorded with its time, so later predictions count it against the allowance.
      old.releaseKind = x.move ? "moved" : "released";
      if (x.move) e.moves.push_back(now_);
    }
    if (x.seat) {
      EXPECT_EQ(out.license.seat, *x.seat) << where();
    }
    if (out.kind != GrantOutcome::kRenewed) {
      // A new seat takes the number after every seat its entitlement took before, released ones too.
      const auto before = std::count_if(model_.seats.begin(), model_.seats.end(),
                                        [&](const auto& seat) { return seat.second.code == code; });
      EXPECT_EQ(out.license.seatNumber, before + 1) << where();
    }
    // For a new seat, operator[] creates the entry; a renewal finds the existing one.
    ModelSeat& s = model_.seats[out.license.seat];
    if (out.kind != GrantOutcome::kRenewed) {
      ASSERT_TRUE(s.code.empty()) << "seat " << out.license.seat << " given twice (" << where() << ")";
      s.code = code;
      s.number = out.license.seatNumber;
    }
    // A renewal while the seat's license runs keeps the components the seat records.
    if (out.kind != GrantOutcome::kRenewed || s.liveUntil < now_ - kCheckClockDrift) {
      for (const auto& [c, v] : m.offered()) s.components[c] = v;
    }
    // Kept as a maximum, because a lowered lease can give a renewal an expiry earlier than the
    // license already out.
    s.liveUntil = std::max(s.liveUntil, *out.license.expires);
    s.lastSha = m.requestSha();
    s.lastTerms = e.termsVersion;
    s.lastIssued = now_;
    s.lastExpires = *out.license.expires;
    // resync reads this back, so it keeps the version this grant was made under.
    model_.termsOfLicense[out.license.serial] = e.termsVersion;
    expectHeldAsModelled(code);
  }

  void expectValidOn(const LicenseRecord& license, const Machine& m) {
    activation_check_result result;
    EXPECT_EQ(checkLicenseText(license.text, now_, compiledTrustStore(), [&] { return m.facts(); }, result),
              ACTIVATION_CHECK_VALID)
        << "license " << license.serial << " just granted to machine " << m.index << " (" << where() << ")";
  }

  // Compares both the ids of the held seats and the entitlement's stored count of held seats with
  // the model.
  void expectHeldAsModelled(const std::string& code) {
    std::vector<Seat> held;
    Entitlement e;
    std::string error;
    ASSERT_TRUE(ledger_->seats(code, false, held, error) && ledger_->entitlement(code, e, error)) << error;
    std::set<std::int64_t> ids;
    for (const Seat& s : held) ids.insert(s.id);
    EXPECT_EQ(ids, model_.held(code)) << code << " (" << where() << ")";
    EXPECT_EQ(e.held, static_cast<int>(model_.held(code).size())) << code << " (" << where() << ")";
  }

  void release() {
    const std::optional<std::int64_t> id = randomSeat(true);
    if (!id) return;
    Seat released;
    std::string error;
    bool refused = false;
    ModelSeat& s = model_.seats.at(*id);
    const bool ok = ledger_->release(s.code, s.number, "t", now_, released, error, &refused);
    // Releasing a seat that is not held must fail, and must report it as a refusal.
    ASSERT_EQ(ok, s.held) << "seat " << *id << ": " << error << " (" << where() << ")";
    if (!ok) {
      EXPECT_TRUE(refused) << error;
      return;
    }
    s.held = false;
    s.releaseKind = "released";
    expectHeldAsModelled(s.code);
  }

  void changeMachine() {
    Machine& m = pool_[pick(kMachines)];
    // Each change is equally likely; a new disk also ends a missing-disk state, because the new
    // one is fitted.
    const int what = pick(3);
    if (what == 0) ++m.cards;
    if (what == 1) {
      ++m.disks;
      m.diskMissing = false;
    }
    if (what == 2) m.diskMissing = !m.diskMissing;  // the same disk back when it returns
  }

  void changeTerms() {
    const std::string code = randomCode();
    ModelEntitlement& e = model_.entitlements.at(code);
    EntitlementTerms wanted = e.terms;
    if (pick(2) == 0) {
      // Either the seats become 1 to 4, or the lease becomes 5, 10 or 15 days; the other field
      // keeps its value.
      wanted.seats = 1 + pick(4);
    } else {
      wanted.lease = (5 + 5 * pick(3)) * kDay;
    }
    const int counted = model_.counted(e, now_);
    // For example, with 3 seats counted, asking for 2 must be refused, while asking for 3 is done.
    const bool tooFew = wanted.seats < counted;
    const bool differ = wanted.seats != e.terms.seats || wanted.lease != e.terms.lease;
    const Ledger::TermsEdit edit = [&](EntitlementTerms& terms, std::string&) {
      terms.seats = wanted.seats;
      terms.lease = wanted.lease;
      return true;
    };
    Entitlement changed;
    std::string error;
    const DeskResult r = desk_.changeEntitlement(*ledger_, code, edit, "t", now_, changed, error);
    ASSERT_EQ(r, tooFew ? DeskResult::kRefused : DeskResult::kDone)
        << "seats " << e.terms.seats << " to " << wanted.seats << ": " << error << " (" << where() << ");"
        << seatsSide(code);
    if (tooFew) return;
    // The version rises only when a field actually changes; re-asking for the same terms keeps it.
    EXPECT_EQ(changed.termsVersion, e.termsVersion + (differ ? 1 : 0)) << where();
    e.terms = changed.terms;
    e.termsVersion = changed.termsVersion;
  }

  // Suspended now and then, for a few steps.
  void suspendOrResume(const std::string& code) {
    ModelEntitlement& e = model_.entitlements.at(code);
    if (e.suspended) {
      suspendedTill_.erase(code);
    } else {
      // Resumes 1 to 4 steps later, checked at the start of step().
      suspendedTill_[code] = step_ + 1 + pick(4);
    }
    Entitlement changed;
    std::string error;
    ASSERT_EQ(desk_.setSuspended(*ledger_, code, !e.suspended, "t", now_, changed, error), DeskResult::kDone)
        << error;
    e.suspended = !e.suspended;
  }

  // Two to four desk processes grant at once, each on its own ledger connection; some are killed.
  void grantAtOnce() {
    std::vector<GrantRequest> asks;
    for (int n = 2 + pick(3); n > 0; --n) {
      const Machine& m = pool_[pick(kMachines)];
      std::optional<std::int64_t> replace = pick(4) == 0 ? randomSeat(true) : std::nullopt;
      const std::string code = replace ? model_.seats.at(*replace).code : randomCode();
      asks.push_back(requestFor(code, m, replace));
    }
    std::vector<int> killAfterMs;
    // One child in three is killed after 0 to 24 ms; -1 leaves it to finish.
    for (std::size_t i = 0; i < asks.size(); ++i) killAfterMs.push_back(pick(3) == 0 ? pick(25) : -1);
    ledger_.reset();  // no connection crosses the fork
    std::vector<pid_t> children;
    for (const GrantRequest& ask : asks) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        std::string error;
        // Each child opens its own connection; none is inherited across the fork.
        auto mine = Ledger::open(address_, false, 5000, error);
        if (mine) mine->setCheckSecret(secret_);
        GrantOutcome out;
        // _exit skips atexit handlers and stdio flushing, so the child does not run the parent's
        // test teardown.
        _exit(mine && mine->grant(ask, sign_, out, error) ? 0 : 1);
      }
      children.push_back(pid);
    }
    // Polls once a millisecond up to the latest kill time; asks always has at least two entries,
    // so max_element has something to find.
    for (int ms = 0; ms <= *std::max_element(killAfterMs.begin(), killAfterMs.end()); ++ms) {
      for (std::size_t i = 0; i < children.size(); ++i) {
        if (killAfterMs[i] == ms) kill(children[i], SIGKILL);
      }
      usleep(1000);
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
      int status = 0;
      ASSERT_EQ(waitpid(children[i], &status, 0), children[i]);
      // A killed child may or may not have committed, so only children that were not killed must
      // have succeeded.
      if (killAfterMs[i] < 0) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a desk process failed (" << where() << ")";
      }
    }
    std::string error;
    ledger_ = Ledger::open(address_, false, 5000, error);
    ASSERT_TRUE(ledger_) << error;
    ledger_->setCheckSecret(secret_);
    // The order in which the racing grants committed is unknown, so the model is rebuilt from the
    // ledger instead of predicted.
    resync();
  }

  // What the processes committed is what the ledger holds: the model takes it from there.
  void resync() {
    std::vector<LicenseRecord> licenses;
    std::string error;
    ASSERT_TRUE(ledger_->licenses(licenses, error)) << error;
    for (const std::string& code : codes_) {
      std::vector<Seat> all;
      ASSERT_TRUE(ledger_->seats(code, true, all, error)) << error;
      ModelEntitlement& e = model_.entitlements.at(code);
      // Moves are rebuilt from the seats released as "moved", using their release time.
      e.moves.clear();
      std::int64_t number = 0;
      for (const Seat& seat : all) {  // in the order taken, processes racing or not: 1, 2, 3, ...
        EXPECT_EQ(seat.number, ++number) << "seat " << seat.id << " of " << code << " (" << where() << ")";
        ModelSeat& s = model_.seats[seat.id];
        s.code = code;
        s.number = seat.number;
        s.components = seat.components;
        s.held = !seat.released;
        s.releaseKind = seat.releaseKind;
        ASSERT_TRUE(seat.liveUntil) << where();
        s.liveUntil = *seat.liveUntil;
        // released holds the release time for a moved seat, which is the time the allowance
        // counts.
        if (seat.releaseKind == "moved") e.moves.push_back(*seat.released);
      }
      std::sort(e.moves.begin(), e.moves.end());
    }
    for (const LicenseRecord& l : licenses) {  // in the order granted: the last one wins
      ModelSeat& s = model_.seats.at(l.seat);
      s.lastSha = l.requestSha256;
      s.lastIssued = l.issued;
      s.lastExpires = *l.expires;
      // emplace keeps the version recorded by a single-process grant; a license from a racing
      // process gets the current version, since terms do not change during a race.
      model_.termsOfLicense.emplace(l.serial, model_.entitlements.at(l.entitlement).termsVersion);
      s.lastTerms = model_.termsOfLicense.at(l.serial);
    }
  }

  // The promise, at the model's clock, from every license the ledger ever handed out.
  void holdPromise() {
    std::vector<LicenseRecord> licenses;
    std::string error;
    ASSERT_TRUE(ledger_->licenses(licenses, error)) << error;
    std::map<std::string, std::set<int>> valid;
    for (const LicenseRecord& l : licenses) {
      if (expired_.count(l.serial)) continue;  // expired stays expired: time only goes on
      // The machine is read back from the request text the license was granted for.
      const Machine& m = pool_[machineOfRequest(l.requestSha256)];
      activation_check_result result;
      const int verdict = checkLicenseText(l.text, now_, compiledTrustStore(), [&] { return m.facts(); }, result);
      if (verdict == ACTIVATION_CHECK_EXPIRED) expired_.insert(l.serial);
      // Any other verdict means the license text or its signature was not accepted.
      ASSERT_TRUE(verdict == ACTIVATION_CHECK_VALID || verdict == ACTIVATION_CHECK_EXPIRED ||
                  verdict == ACTIVATION_CHECK_OTHER_MACHINE)
          << activation_check_verdict_text(verdict) << " (" << where() << ")";
      if (verdict != ACTIVATION_CHECK_VALID) continue;
      valid[l.entitlement].insert(m.index);
    }
    for (const std::string& code : codes_) {
      Entitlement e;
      std::vector<Seat> all;
      ASSERT_TRUE(ledger_->entitlement(code, e, error) && ledger_->seats(code, true, all, error)) << error;
      int moved = 0;
      std::string seats;
      for (const Seat& s : all) {
        // Counts moved seats whose old license has no end or has not yet passed now_; each may
        // still be valid on its previous machine.
        moved += s.releaseKind == "moved" && (!s.liveUntil || *s.liveUntil >= now_);
        seats += " " + std::to_string(s.id) + ":" + (s.released ? s.releaseKind : "held") + "@" +
                 (s.liveUntil ? std::to_string(*s.liveUntil - kStart) : "never");
      }
      std::string machines;
      for (const int i : valid[code]) machines += " " + std::to_string(i);
      // The promise itself: for each entitlement, the machines with a valid license never
      // outnumber the seats sold plus those running moves.
      EXPECT_LE(static_cast<int>(valid[code].size()), e.terms.seats + moved)
          << code << ": machines with a valid license:" << machines << "; seats sold " << e.terms.seats
          << ", moves whose old license runs " << moved << "; seats:" << seats << " (" << where() << ")";
    }
  }

  std::string address_;
  // A reference: runSeed's fixture owns the key, and it outlives this History.
  const SigningKey& key_;
  const std::string secret_;
  std::mt19937 random_;
  unsigned seed_;
  int step_ = 0;
  std::int64_t now_ = kStart;
  LicenseSigner sign_;
  Desk desk_;
  std::unique_ptr<Ledger> ledger_;
  Machine pool_[kMachines];
  std::vector<std::string> codes_;
  Model model_;
  // Serials already found expired, skipped from then on.
  std::set<std::string> expired_;
  std::map<std::string, int> suspendedTill_;  // the step at which a suspended entitlement resumes
};

void SeatModel::runSeed(unsigned seed) {
  History history(newLedger(seed), *key_, seed);
  history.begin();
  if (HasFatalFailure()) return;
  for (int n = 1; n <= kStepsPerSeed; ++n) {
    history.step(n);
    // Stops at the first fatal failure, so the step it reports is the one that failed.
    if (HasFatalFailure()) return;
  }
  history.end();
}

TEST_P(SeatModel, ValidLicensesNeverOutnumberSeatsAndMoves) {
  for (const unsigned seed : kSeeds) {
    runSeed(seed);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, SeatModel, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
