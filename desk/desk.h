// SPDX-License-Identifier: Apache-2.0
// The desk's rules over the ledger. Every door (the command line, the staff's pages, the
// customers' page, the API) parses its input, calls one function here for each change, and
// presents the result: a grant, an entitlement added, changed, suspended or resumed, a seat
// released, a user added, changed or disabled, a sign-in. The functions are safe to call from
// several threads at once, each with a ledger connection of its own; the changes of one process
// are written one at a time, and grants that wait at once are decided in one transaction.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "opening/opener.h"
#include "opening/opening_key.h"
#include "signing/signing_key.h"

// A grant asked for at a door: the request file's text, the entitlement it is granted under, who
// asks, and the seat it replaces (its number within the entitlement), if any.
struct GrantAsk {
  std::string code;
  std::string requestText;
  std::optional<std::int64_t> replaceSeat;
  std::string operatorName;
  bool beyondAllowance = false;  // a move beyond the allowance: staff's say (admin on the web)
};

// What came of a grant: the request as opened, and when it verified the ledger's decision (a
// refusal among them) or the ledger's fault.
struct GrantResult {
  Opening opening;
  bool ledgerFault = false;
  std::string error;  // the ledger's fault, a sentence
  GrantOutcome outcome;
  bool opened() const { return opening.verified(); }
};

// The outcome of a change other than a grant.
enum class DeskResult {
  kDone,
  kBadTerms,    // the terms asked for (or a user's name, role or password) are refused; `error` says why
  kNotFound,    // no entitlement has the code (no user the name, no token the number)
  kRefused,     // the ledger's state refuses the change (suspended already, a seat not held there, the last admin)
  kLedgerFault, // the ledger could not be read or written
  kBusy         // too many password hashes wait already: try again in a moment
};

class Desk {
 public:
  // A desk that grants with `signingKey` (kept by the caller, and outliving the desk); null for a
  // desk that only changes entitlements, seats and users.
  // `clock`, when given, dates every change: read under the writer lock (Ledger::setClock), in
  // place of the `now` a door gives.
  explicit Desk(const SigningKey* signingKey = nullptr, Ledger::Clock clock = nullptr)
      : signingKey_(signingKey), clock_(clock) {}
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  // Grants are then decided on `ledger` (kept by the caller, outliving the desk), whichever
  // ledger a door passes: one connection, whose replay of the entitlements' events is kept once
  // and current, rather than one replay per connection, each catching up on the others' grants.
  void decideOn(Ledger* ledger) { granting_ = ledger; }

  // Opens `ask.requestText` with `requestKey` (named "the request" in its sentences) and grants it.
  GrantResult grant(Ledger& ledger, const OpeningKey& requestKey, const GrantAsk& ask,
                    std::int64_t now);
  // Grants a request the caller opened already (from `ask.requestText`); a request that did not
  // verify is returned as it is, nothing decided.
  GrantResult grant(Ledger& ledger, Opening opening, const GrantAsk& ask, std::int64_t now);

  // The terms are checked (and normalised) before anything is written.
  // With `key`, once for the key's token and key: the same key again with the same body is
  // kDone with the entitlement it made and `again` true; with another body, kRefused.
  DeskResult addEntitlement(Ledger& ledger, EntitlementTerms terms, const std::string& operatorName,
                            std::int64_t now, Entitlement& added, std::string& error,
                            const CreationKey* key = nullptr, bool* again = nullptr);
  // Every one of `terms` checked as addEntitlement checks them and added in one transaction, or
  // none: kBadTerms with `error` naming the first refused (counted from 1).
  DeskResult addEntitlements(Ledger& ledger, std::vector<EntitlementTerms> terms, const std::string& operatorName,
                             std::int64_t now, std::vector<Entitlement>& added, std::string& error);
  // `edit` changes the terms as read under the writer lock (so a change another desk made
  // meanwhile is kept); the edited terms are checked as a new entitlement's are. Fewer seats than
  // are held is refused (kRefused), naming the seats to release first.
  DeskResult changeEntitlement(Ledger& ledger, const std::string& code, const Ledger::TermsEdit& edit,
                               const std::string& operatorName, std::int64_t now,
                               Entitlement& changed, std::string& error);
  DeskResult setSuspended(Ledger& ledger, const std::string& code, bool suspended,
                          const std::string& operatorName, std::int64_t now, Entitlement& changed,
                          std::string& error);
  // Releases seat `number` of the entitlement `code` (its number within it, as people name it):
  // kNotFound for an unknown code, kRefused for a seat it does not have or released already.
  DeskResult releaseSeat(Ledger& ledger, const std::string& code, std::int64_t number,
                         const std::string& operatorName, std::int64_t now, Seat& released,
                         std::string& error);

  // Users: each password hash takes 64 MiB, so one is computed at a time, and at most
  // kMaxHashWaiting more wait for their turn; a sign-in beyond them is kBusy at once, rather than
  // hold one of the threads that answer everyone else. Changes of users wait their turn.
  // Each is kBadTerms for a name, role or password that is none, kNotFound for a user no one
  // added, kRefused for what the users' state refuses (a name taken, a user disabled already).
  DeskResult addUser(Ledger& ledger, const std::string& name, const std::string& role,
                     const std::string& password, const std::string& operatorName, std::int64_t now,
                     DeskUser& added, std::string& error);
  DeskResult setPassword(Ledger& ledger, const std::string& name, const std::string& password,
                         const std::string& operatorName, std::int64_t now, std::string& error);
  // Never the last admin who can sign in disabled or given another role.
  DeskResult disableUser(Ledger& ledger, const std::string& name, const std::string& operatorName,
                         std::int64_t now, std::string& error);
  DeskResult enableUser(Ledger& ledger, const std::string& name, const std::string& operatorName,
                        std::int64_t now, std::string& error);
  DeskResult changeRole(Ledger& ledger, const std::string& name, const std::string& role,
                        const std::string& operatorName, std::int64_t now, std::string& error);
  // A user's changes at once (Ledger::updateUser): all of them made, or none.
  DeskResult updateUser(Ledger& ledger, const std::string& name, const std::optional<bool>& disabled,
                        const std::optional<std::string>& role, const std::optional<std::string>& password,
                        const std::string& operatorName, std::int64_t now, std::string& error);
  // API tokens (roles admin, staff and viewer): `secret` is the new token's, to be shown once and
  // kept nowhere; a revoked token is refused by the API from its next request on. kNotFound for a
  // token no one made, kRefused for one revoked already.
  DeskResult addToken(Ledger& ledger, const std::string& name, const std::string& role,
                      const std::string& operatorName, std::int64_t now, ApiToken& added, std::string& secret,
                      std::string& error);
  DeskResult revokeToken(Ledger& ledger, std::int64_t id, const std::string& operatorName, std::int64_t now,
                         std::string& error);
  // kDone with `user` set for the right password of a user who may sign in, empty otherwise.
  DeskResult signIn(Ledger& ledger, const std::string& name, const std::string& password,
                    const std::string& address, std::int64_t now, std::optional<DeskUser>& user,
                    std::string& error);
  static constexpr int kMaxHashWaiting = 3;

 private:
  struct Pending;
  class HashTurn;
  void decide(Ledger& ledger, Pending& mine);
  static DeskResult find(Ledger& ledger, const std::string& code, Entitlement& found, std::string& error);
  std::string sign(const LicensePayload& payload) const;

  const SigningKey* signingKey_;
  Ledger::Clock clock_;
  Ledger* granting_ = nullptr;  // used under writeMutex_ only
  std::mutex queueMutex_;  // the grants waiting, and whether a batch of them is being decided
  std::vector<Pending*> queue_;
  bool deciding_ = false;
  std::mutex writeMutex_;  // one writer of this process at a time: others wait here, not in the ledger
  std::mutex hashMutex_;  // one password hash at a time, and who waits for it
  std::condition_variable hashFree_;
  bool hashing_ = false;
  int hashWaiting_ = 0;
};
