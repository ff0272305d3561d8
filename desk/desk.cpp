// SPDX-License-Identifier: Apache-2.0
#include "desk/desk.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <utility>

#include "ledger/chain.h"
#include "license/license_body.h"
#include "signing/license_issue.h"

// A grant waiting to be decided, and then its outcome.
struct Desk::Pending {
  GrantRequest request;
  GrantOutcome outcome;
  bool done = false, fault = false;
  std::string error;
  std::condition_variable woken;  // when it is decided, or it is to decide the next batch
};

std::string Desk::sign(const LicensePayload& payload) const {
  if (!signingKey_) return "";
  const std::string body = signLicense(*signingKey_, payload);
  return body.empty() ? std::string() : armourLicense(body);
}

GrantResult Desk::grant(Ledger& ledger, const OpeningKey& requestKey, const GrantAsk& ask,
                        std::int64_t now) {
  return grant(ledger, openSealedText(requestKey, "the request", ask.requestText), ask, now);
}

GrantResult Desk::grant(Ledger& ledger, Opening opening, const GrantAsk& ask, std::int64_t now) {
  ledger.setClock(clock_);
  GrantResult result;
  result.opening = std::move(opening);
  if (!result.opened()) return result;
  Pending pending;
  pending.request.code = ask.code;
  pending.request.members = result.opening.members;
  pending.request.requestSha256 = sha256Hex(ask.requestText);
  pending.request.replaceSeat = ask.replaceSeat;
  pending.request.beyondAllowance = ask.beyondAllowance;
  pending.request.operatorName = ask.operatorName;
  pending.request.now = now;
  decide(ledger, pending);
  result.ledgerFault = pending.fault;
  result.error = std::move(pending.error);
  result.outcome = std::move(pending.outcome);
  return result;
}

// Grants waiting at once are decided together: the first to find no batch under way takes all
// that wait (its own among them) and decides them in one transaction, whose one commit syncs the
// ledger once for all; the others wait for their outcome. A batch that fails is decided again one
// grant at a time, so that one grant's fault is its own. A batch is decided on the connection of
// the thread that takes it. A batch's end wakes the threads whose grants it decided, and the first
// of those waiting since, to take theirs: no other.
void Desk::decide(Ledger& taker, Pending& mine) {
  const LicenseSigner signer = [this](const LicensePayload& payload) { return sign(payload); };
  std::unique_lock<std::mutex> lock(queueMutex_);
  queue_.push_back(&mine);
  while (!mine.done) {
    if (deciding_) {
      mine.woken.wait(lock);
      continue;
    }
    deciding_ = true;
    std::vector<Pending*> batch;
    batch.swap(queue_);
    lock.unlock();
    {
      std::lock_guard<std::mutex> writing(writeMutex_);
      Ledger& ledger = granting_ != nullptr ? *granting_ : taker;
      ledger.setClock(clock_);
      std::vector<GrantRequest> requests;
      for (const Pending* g : batch) requests.push_back(g->request);
      std::vector<GrantOutcome> outcomes;
      std::string error;
      if (ledger.grantAll(requests, signer, outcomes, error)) {
        for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->outcome = std::move(outcomes[i]);
      } else if (batch.size() == 1) {
        batch[0]->fault = true;
        batch[0]->error = error;
      } else {
        for (Pending* g : batch) g->fault = !ledger.grant(g->request, signer, g->outcome, g->error);
      }
    }
    lock.lock();
    // Each woken under the lock: once done, a grant's thread may return and its Pending go.
    for (Pending* g : batch) {
      g->done = true;
      if (g != &mine) g->woken.notify_one();
    }
    deciding_ = false;
    if (!queue_.empty()) queue_.front()->woken.notify_one();
  }
}

DeskResult Desk::addEntitlement(Ledger& ledger, EntitlementTerms terms,
                                const std::string& operatorName, std::int64_t now,
                                Entitlement& added, std::string& error, const CreationKey* key,
                                bool* again) {
  ledger.setClock(clock_);
  if (again != nullptr) *again = false;
  if (key && !checkCreationKey(key->key, error)) return DeskResult::kBadTerms;
  if (!checkEntitlementTerms(terms, now, error)) return DeskResult::kBadTerms;
  std::lock_guard<std::mutex> writing(writeMutex_);
  KeyUse use = KeyUse::kNew;
  if (!ledger.addEntitlement(terms, key, operatorName, now, added, use, error)) return DeskResult::kLedgerFault;
  if (use == KeyUse::kOtherBody) {
    error = "the idempotency key " + key->key + " was given before with another body";
    return DeskResult::kRefused;
  }
  if (again != nullptr) *again = use == KeyUse::kAgain;
  return DeskResult::kDone;
}

// Whether `code` names an entitlement; kDone with it in `found`, else kNotFound or kLedgerFault.
DeskResult Desk::find(Ledger& ledger, const std::string& code, Entitlement& found, std::string& error) {
  std::optional<Entitlement> entitlement;
  if (!ledger.findEntitlement(code, entitlement, error)) return DeskResult::kLedgerFault;
  if (!entitlement) {
    error = "no entitlement " + code + " in " + ledger.name();
    return DeskResult::kNotFound;
  }
  found = *entitlement;
  return DeskResult::kDone;
}

DeskResult Desk::addEntitlements(Ledger& ledger, std::vector<EntitlementTerms> terms,
                                  const std::string& operatorName, std::int64_t now,
                                  std::vector<Entitlement>& added, std::string& error) {
  ledger.setClock(clock_);
  added.clear();
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (!checkEntitlementTerms(terms[i], now, error)) {
      error = "entitlement " + std::to_string(i + 1) + ": " + error;
      return DeskResult::kBadTerms;
    }
  }
  std::lock_guard<std::mutex> writing(writeMutex_);
  if (!ledger.addEntitlements(terms, operatorName, now, added, error)) return DeskResult::kLedgerFault;
  return DeskResult::kDone;
}

DeskResult Desk::changeEntitlement(Ledger& ledger, const std::string& code,
                                   const Ledger::TermsEdit& edit, const std::string& operatorName,
                                   std::int64_t now, Entitlement& changed, std::string& error) {
  ledger.setClock(clock_);
  if (const DeskResult r = find(ledger, code, changed, error); r != DeskResult::kDone) return r;
  bool badTerms = false, tooFew = false;
  // Checked under the writer lock, against the seats held then: fewer seats than machines hold
  // would leave the surplus ones renewing.
  const Ledger::TermsEdit checked = [&](EntitlementTerms& terms, std::string& why) {
    const EntitlementTerms before = terms;
    badTerms = !edit(terms, why) || !checkEntitlementChange(before, terms, now, why);
    if (badTerms) return false;
    // Held seats count (lapsed ones too: their machines may still renew them), and released ones
    // whose licenses still run.
    std::vector<Seat> all, held;
    if (!ledger.seats(code, true, all, why)) return false;
    std::string ids, releasing;
    for (const Seat& seat : all) {
      const std::string state = seatState(seat, terms.grace, now);
      if (!seat.released) {
        held.push_back(seat);
        ids += (ids.empty() ? "" : ", ") + std::to_string(seat.number);
      } else if (state == "releasing") {
        held.push_back(seat);
        releasing += (releasing.empty() ? "" : ", ") + std::to_string(seat.number);
      }
    }
    tooFew = terms.seats < static_cast<int>(held.size());
    if (!tooFew) return true;
    why = "entitlement " + code + " has " + std::to_string(held.size()) + " seats that count, more than " +
          std::to_string(terms.seats) + ": seats " + (ids.empty() ? "none" : ids) + " held" +
          (releasing.empty() ? "" : ", and released seats " + releasing + ", which count until their licenses end") +
          "; release " + std::to_string(static_cast<int>(held.size()) - terms.seats) + " of the held ones first";
    return false;
  };
  std::lock_guard<std::mutex> writing(writeMutex_);
  if (!ledger.changeEntitlement(code, checked, operatorName, now, changed, error)) {
    return badTerms ? DeskResult::kBadTerms : tooFew ? DeskResult::kRefused : DeskResult::kLedgerFault;
  }
  return DeskResult::kDone;
}

DeskResult Desk::setSuspended(Ledger& ledger, const std::string& code, bool suspended,
                              const std::string& operatorName, std::int64_t now,
                              Entitlement& changed, std::string& error) {
  ledger.setClock(clock_);
  if (const DeskResult r = find(ledger, code, changed, error); r != DeskResult::kDone) return r;
  if (changed.suspended == suspended) {
    error = "entitlement " + code + (suspended ? " is suspended already" : " is not suspended");
    return DeskResult::kRefused;
  }
  std::lock_guard<std::mutex> writing(writeMutex_);
  // Another door may have made the same change since it was read above.
  bool refused = false;
  if (!ledger.setSuspended(code, suspended, operatorName, now, changed, error, &refused)) {
    return refused ? DeskResult::kRefused : DeskResult::kLedgerFault;
  }
  return DeskResult::kDone;
}

DeskResult Desk::releaseSeat(Ledger& ledger, const std::string& code, std::int64_t number,
                             const std::string& operatorName, std::int64_t now, Seat& released, std::string& error) {
  ledger.setClock(clock_);
  Entitlement entitlement;
  if (const DeskResult r = find(ledger, code, entitlement, error); r != DeskResult::kDone) return r;
  std::lock_guard<std::mutex> writing(writeMutex_);
  bool refused = false;
  if (!ledger.release(code, number, operatorName, now, released, error, &refused)) {
    return refused ? DeskResult::kRefused : DeskResult::kLedgerFault;
  }
  return DeskResult::kDone;
}

// A turn at hashing a password: granted when no other hash runs, after waiting behind at most
// kMaxHashWaiting others (or behind any number, for a change of a user); refused otherwise.
class Desk::HashTurn {
 public:
  HashTurn(Desk& desk, bool mayQueue) : desk_(desk) {
    std::unique_lock<std::mutex> lock(desk_.hashMutex_);
    if (!mayQueue && desk_.hashing_ && desk_.hashWaiting_ >= kMaxHashWaiting) return;
    ++desk_.hashWaiting_;
    desk_.hashFree_.wait(lock, [this] { return !desk_.hashing_; });
    --desk_.hashWaiting_;
    desk_.hashing_ = granted_ = true;
  }
  ~HashTurn() {
    if (!granted_) return;
    {
      std::lock_guard<std::mutex> lock(desk_.hashMutex_);
      desk_.hashing_ = false;
    }
    desk_.hashFree_.notify_one();
  }
  HashTurn(const HashTurn&) = delete;
  HashTurn& operator=(const HashTurn&) = delete;
  bool granted() const { return granted_; }

 private:
  Desk& desk_;
  bool granted_ = false;
};

namespace {

// What became of a change of a user or token the ledger was asked for: refused by its state
// (kNotFound when `exists` says the user or token is not there), or a fault.
DeskResult userResult(bool done, bool refused, const std::function<bool()>& exists) {
  if (done) return DeskResult::kDone;
  if (!refused) return DeskResult::kLedgerFault;
  return exists() ? DeskResult::kRefused : DeskResult::kNotFound;
}

// Whether the user `name` is there, after the ledger refused a change of them (users are never
// removed): a read that fails counts as there, the refusal standing.
bool userExists(Ledger& ledger, const std::string& name) {
  std::optional<DeskUser> user;
  std::string ignored;
  return !ledger.user(name, user, ignored) || user.has_value();
}

}  // namespace

DeskResult Desk::addUser(Ledger& ledger, const std::string& name, const std::string& role,
                         const std::string& password, const std::string& operatorName, std::int64_t now,
                         DeskUser& added, std::string& error) {
  if (!checkUserName(name, error) || !checkUserRole(role, error) || !checkPassword(password, error)) {
    return DeskResult::kBadTerms;
  }
  ledger.setClock(clock_);
  const HashTurn turn(*this, true);
  bool refused = false;
  // A name is refused only when taken: never kNotFound.
  const bool done = ledger.addUser(name, role, password, operatorName, now, added, error, &refused);
  return userResult(done, refused, [] { return true; });
}

DeskResult Desk::setPassword(Ledger& ledger, const std::string& name, const std::string& password,
                             const std::string& operatorName, std::int64_t now, std::string& error) {
  if (!checkPassword(password, error)) return DeskResult::kBadTerms;
  ledger.setClock(clock_);
  const HashTurn turn(*this, true);
  bool refused = false;
  const bool done = ledger.setPassword(name, password, operatorName, now, error, &refused);
  return userResult(done, refused, [&] { return userExists(ledger, name); });
}

DeskResult Desk::disableUser(Ledger& ledger, const std::string& name, const std::string& operatorName,
                             std::int64_t now, std::string& error) {
  ledger.setClock(clock_);
  std::lock_guard<std::mutex> writing(writeMutex_);
  bool refused = false;
  const bool done = ledger.disableUser(name, operatorName, now, error, &refused);
  return userResult(done, refused, [&] { return userExists(ledger, name); });
}

DeskResult Desk::enableUser(Ledger& ledger, const std::string& name, const std::string& operatorName,
                            std::int64_t now, std::string& error) {
  ledger.setClock(clock_);
  std::lock_guard<std::mutex> writing(writeMutex_);
  bool refused = false;
  const bool done = ledger.enableUser(name, operatorName, now, error, &refused);
  return userResult(done, refused, [&] { return userExists(ledger, name); });
}

DeskResult Desk::changeRole(Ledger& ledger, const std::string& name, const std::string& role,
                            const std::string& operatorName, std::int64_t now, std::string& error) {
  if (!checkUserRole(role, error)) return DeskResult::kBadTerms;
  ledger.setClock(clock_);
  std::lock_guard<std::mutex> writing(writeMutex_);
  bool refused = false;
  const bool done = ledger.changeRole(name, role, operatorName, now, error, &refused);
  return userResult(done, refused, [&] { return userExists(ledger, name); });
}

DeskResult Desk::updateUser(Ledger& ledger, const std::string& name, const std::optional<bool>& disabled,
                            const std::optional<std::string>& role, const std::optional<std::string>& password,
                            const std::string& operatorName, std::int64_t now, std::string& error) {
  if ((role && !checkUserRole(*role, error)) || (password && !checkPassword(*password, error))) {
    return DeskResult::kBadTerms;
  }
  ledger.setClock(clock_);
  // A new password waits its turn at hashing, as setPassword does; other changes the writer's.
  std::optional<HashTurn> turn;
  std::unique_lock<std::mutex> writing(writeMutex_, std::defer_lock);
  if (password) {
    turn.emplace(*this, true);
  } else {
    writing.lock();
  }
  bool refused = false;
  const bool done = ledger.updateUser(name, disabled, role, password, operatorName, now, error, &refused);
  return userResult(done, refused, [&] { return userExists(ledger, name); });
}

DeskResult Desk::addToken(Ledger& ledger, const std::string& name, const std::string& role,
                          const std::string& operatorName, std::int64_t now, ApiToken& added, std::string& secret,
                          std::string& error) {
  if (!checkUserName(name, error) || !checkUserRole(role, error)) return DeskResult::kBadTerms;
  ledger.setClock(clock_);
  std::lock_guard<std::mutex> writing(writeMutex_);
  return ledger.addToken(name, role, operatorName, now, added, secret, error) ? DeskResult::kDone
                                                                              : DeskResult::kLedgerFault;
}

DeskResult Desk::revokeToken(Ledger& ledger, std::int64_t id, const std::string& operatorName, std::int64_t now,
                             std::string& error) {
  ledger.setClock(clock_);
  std::lock_guard<std::mutex> writing(writeMutex_);
  bool refused = false;
  const bool done = ledger.revokeToken(id, operatorName, now, error, &refused);
  return userResult(done, refused, [&] {
    std::vector<ApiToken> tokens;
    std::string ignored;
    return !ledger.tokens(tokens, ignored) ||
           std::any_of(tokens.begin(), tokens.end(), [id](const ApiToken& t) { return t.id == id; });
  });
}

DeskResult Desk::signIn(Ledger& ledger, const std::string& name, const std::string& password,
                        const std::string& address, std::int64_t now, std::optional<DeskUser>& user,
                        std::string& error) {
  ledger.setClock(clock_);
  const HashTurn turn(*this, false);
  if (!turn.granted()) {
    error = "too many sign-ins are waiting";
    return DeskResult::kBusy;
  }
  return ledger.signIn(name, password, address, now, user, error) ? DeskResult::kDone : DeskResult::kLedgerFault;
}
