// SPDX-License-Identifier: Apache-2.0
// What the chain of events says the ledger holds. Every change of state is an event carrying what
// it changed, so replaying the events one by one gives the entitlements, seats, licenses, users
// and tokens the tables must hold; a row that no event explains was written behind the desk's
// back. It reads no database: the ledger feeds it events and compares its tables with the result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>
#include <string>

#include "ledger/chain.h"
#include "ledger/ledger.h"

// A time no license reaches: the end of one that never expires.
constexpr std::int64_t kForever = INT64_MAX;

struct StateEntitlement {
  EntitlementTerms terms;
  bool suspended = false;
  int termsVersion = 1;
  std::int64_t created = 0;
  std::set<std::int64_t> held;  // the seats held now
  std::int64_t seatsTaken = 0;  // every seat ever taken under it: the number of its newest
  // What a grant decides on, kept as the events are applied so that it costs the same with one
  // seat or a hundred thousand: the held seats by each bound component's value ("device VALUE"),
  // the held seats by the end of their licenses, the ends of the licenses of seats released but
  // not moved, and the times of the moves made within the allowance.
  std::map<std::string, std::set<std::int64_t>> byComponent;
  std::set<std::pair<std::int64_t, std::int64_t>> heldUntil;
  std::multiset<std::int64_t> releasingUntil;
  std::vector<std::int64_t> moves;
};

struct StateSeat {
  std::string entitlement, device;
  std::int64_t number = 0;  // within its entitlement: 1 for the first seat taken under it, and so on
  std::optional<std::string> first, disk;
  bool componentsKnown = false;  // false until an event records first and disk
  std::optional<std::string> machine;  // as the request gave it (machineJson); none before schema 7
  std::int64_t taken = 0;
  std::optional<std::int64_t> released;
  std::string releaseKind;            // when released: "released", "moved", "moved-beyond", "lapsed"
  std::int64_t liveUntil = 0;         // when its licenses end, kForever for never
  std::string lastSerial;             // its newest license
};

struct StateLicense {
  std::string entitlement;
  std::int64_t seat = 0;
  std::string requestSha256, textSha256, operatorName;
  int termsVersion = 0;
  std::int64_t issued = 0, event = 0;
  std::optional<std::int64_t> expires;
};

struct StateUser {
  std::string role;
  bool disabled = false;
  std::int64_t created = 0;
  std::optional<std::string> credential;  // the SHA-256 of the password's hash, once recorded
  std::int64_t changed = 0;  // the event that added or last changed the user
};

struct StateToken {
  std::string name, role;
  std::optional<std::string> secretSha256;  // once recorded
  std::int64_t created = 0;
  std::optional<std::int64_t> revoked;
};

struct LedgerState {
  // Replaying only some events (those of one entitlement, or of the users): the migration's
  // records of rows outside them are passed over.
  bool partial = false;
  int schema = 0;
  std::int64_t seq = 0;            // the last event applied
  std::string head = kChainStart;  // its hash
  std::string digest;              // of the hashes of the events applied, in order
  std::int64_t caughtTo = 0;       // every event of the part up to this one of the chain is applied
  std::map<std::string, StateEntitlement> entitlements;
  std::map<std::int64_t, StateSeat> seats;
  std::map<std::string, StateLicense> licenses;
  std::map<std::string, StateUser> users;
  std::map<std::int64_t, StateToken> tokens;
};

// Applies `event`, the one after `state.seq`, whose link and hash fit (the caller checked them).
// False with `problem` (a sentence beginning "event N") when the event cannot follow the state:
// a grant under no entitlement, a seat taken twice, details that do not say what changed.
bool applyEvent(LedgerState& state, const LedgerEvent& event, std::string& problem);

// The seat's components as a map ("device", and "first" and "disk" when known).
std::map<std::string, std::string> stateComponents(const StateSeat& seat);

// Whether the replayed state says everything the tables hold: events of older desks left out a
// seat's first and disk components, a password's hash and a token's secret, which the migration
// that followed them recorded. False with `problem` naming the first row left unexplained.
bool stateComplete(const LedgerState& state, std::string& problem);

// What the migration event records that older events left out: each seat's first and disk
// components, each user's credential and each token's secret's SHA-256, read from the tables as
// they stood when it was migrated. JSON members of the migration event's details.
std::string migrationRecords(const std::map<std::int64_t, StateSeat>& seats,
                             const std::map<std::string, StateUser>& users,
                             const std::map<std::int64_t, StateToken>& tokens);

// What a desk has verified so far, by the part of the ledger a decision rests on: one
// entitlement's events ("entitlement CODE"), the users' ("users") or the tokens' ("tokens").
struct VerifiedScopes {
  std::map<std::string, LedgerState> scopes;
  // Entitlements whose row and held seats fitted their replay, each with the count of others'
  // changes (LedgerBackend::othersChanges) then: while no one else changed the ledger, only this
  // desk's own writes did, each with the event its replay applies.
  std::map<std::string, std::int64_t> rowsFitAt;
  // The stretch of the chain this desk walked: from event `walkedFrom` (trusted as
  // `walkedFromHash`) to event `walkedTo`, whose hash is `walkedHash`.
  bool walked = false;
  std::int64_t walkedFrom = 0, walkedTo = 0;
  std::string walkedFromHash = kChainStart, walkedHash = kChainStart;
};
