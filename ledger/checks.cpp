// SPDX-License-Identifier: Apache-2.0
// The checks before a decision or a recorded change: the rows it rests on against the events of
// their part of the ledger, and the chain walked from the last event verified.
#include <algorithm>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "ledger/ledger.h"
#include "ledger/tables.h"

using namespace ledgertables;

// A decision rests on one part of the ledger: an entitlement's row, seats and licenses, the
// users, or the tokens. Before it is taken:
// - the part's events are replayed into the state they make, each against its hash; a desk keeps
//   that state and later reads only the part's events recorded since;
// - the whole chain is walked (each event in its place, following the one before, fitting its
//   hash) from the last event verified to its recorded end;
// - a desk holding the check secret keeps in the ledger, for each part, a mark of what it verified:
//   the event the chain was walked to, its hash, and a digest of the part's events up to it, made
//   with the secret. A new desk process trusts the chain up to a mark only when the part's events
//   up to it are still those digested and the marked event is still there as it was; it then walks
//   from the mark, not from the first event. Without a mark (or the secret) it walks the whole chain.
namespace {

const std::string kScopedEvents = std::string("SELECT ") + kEventColumns + " FROM events WHERE ";

std::string scopeDigest(const std::string& digest, const std::string& hash) { return sha256Hex(digest + hash); }

}  // namespace

std::string Ledger::checkMark(const std::string& scope, std::int64_t seq, const std::string& hash,
                              const std::string& digest) const {
  const std::string marked = num(seq) + " " + hash + " " + digest;
  const std::string message = "activation-desk checked " + scope + " " + marked;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (checkSecret_.empty() ||
      HMAC(EVP_sha256(), checkSecret_.data(), static_cast<int>(checkSecret_.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length) == nullptr) {
    return "";
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out = marked + " ";
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

bool Ledger::hashAt(std::int64_t seq, DbValue& hash, std::string& error) {
  DbRows rows;
  if (!backend_->run("SELECT hash FROM events WHERE seq = ?", {num(seq)}, &rows, error)) return false;
  hash = rows.empty() ? DbValue() : rows[0][0];
  return true;
}

// Walks the chain from event `from` (whose hash is `fromHash`, trusted) to its recorded end,
// unless this desk walked that stretch already.
bool Ledger::walkFrom(std::int64_t from, const std::string& fromHash, std::string& error) {
  VerifiedScopes& v = *verified_;
  if (v.walked && from >= v.walkedFrom && from <= v.walkedTo) {
    from = v.walkedTo;  // the stretch before is walked; the events since are not
  } else {
    v.walked = false;
  }
  std::string prev = v.walked ? v.walkedHash : fromHash;
  if (v.walked) {
    DbValue hash;
    if (!hashAt(from, hash, error)) return false;
    if (hash != DbValue(prev)) {  // rolled back, or rewritten: walked again from `from` as given
      v.walked = false;
      return walkFrom(v.walkedFrom, v.walkedFromHash, error);
    }
  }
  // A page of events at a time: the walk's memory is the same for ten events as for millions.
  constexpr std::size_t kPage = 4096;
  std::string problem;
  std::int64_t seq = from;
  for (std::vector<LedgerEvent> page; page.size() == kPage || seq == from;) {
    if (!eventsAfter(seq, page, error, kPage)) return false;
    for (const LedgerEvent& event : page) {
      if (chainLinkProblem(event, seq + 1, prev, problem)) {
        v.walked = false;
        return unfit("", problem, error);
      }
      seq = event.seq;
      prev = event.hash;
    }
    if (page.empty()) break;
  }
  DbRows head;
  if (!backend_->run("SELECT value FROM meta WHERE key = 'chain_head'", {}, &head, error)) return false;
  if (head.empty() || str(head[0][0]) != num(seq) + " " + prev) {
    v.walked = false;
    return unfit("", "the chain's recorded end does not fit its last event", error);
  }
  if (!v.walked) {
    v.walkedFrom = from;
    v.walkedFromHash = fromHash;
  }
  v.walked = true;
  v.walkedTo = seq;
  v.walkedHash = prev;
  return true;
}

LedgerState* Ledger::caughtUp(const std::string& scope, const std::string& code, std::string& error) {
  if (!verified_) verified_ = std::make_unique<VerifiedScopes>();
  const std::string key = scope + code;
  LedgerState& state = verified_->scopes[key];
  // A batch that appended events holds the chain until it commits: no one else recorded any
  // since, and a state this batch caught up, with the batch's own events applied since, stands
  // as it is. Not one caught up before the batch: it may hold the events of a batch rolled back.
  if (batch_ != nullptr && batch_->head && batch_->caught.count(key) != 0 && state.seq > 0 && verified_->walked &&
      state.caughtTo == verified_->walkedTo) {
    return &state;
  }
  if (!writeBatchHead(error)) return nullptr;
  // Nothing recorded since this desk caught up, as the chain's end, its last event walked and the
  // part's last event applied say: the state stands as it is.
  if (state.seq > 0 && verified_->walked && state.caughtTo == verified_->walkedTo) {
    DbRows rows;
    if (!backend_->run("SELECT (SELECT value FROM meta WHERE key = 'chain_head'),"
                       " (SELECT hash FROM events WHERE seq = ?), (SELECT hash FROM events WHERE seq = ?)",
                       {num(verified_->walkedTo), num(state.seq)}, &rows, error)) {
      return nullptr;
    }
    const std::string& walkedHash = verified_->walkedHash;
    if (!rows.empty() && rows[0][0] == DbValue(num(verified_->walkedTo) + " " + walkedHash) &&
        rows[0][1] == DbValue(walkedHash) && rows[0][2] == DbValue(state.head)) {
      if (batch_ != nullptr) batch_->caught.insert(key);
      return &state;
    }
  }
  if (state.seq > 0) {
    DbValue hash;
    if (!hashAt(state.seq, hash, error)) return nullptr;
    if (hash != DbValue(state.head)) state = LedgerState();  // rolled back, or rewritten
  }
  const bool fresh = state.seq == 0;
  state.partial = true;
  // A fresh replay may start the walk at the part's mark.
  std::int64_t markSeq = 0;
  std::string markHash = kChainStart, markDigest;
  if (fresh && !checkSecret_.empty()) {
    DbRows rows;
    if (!backend_->run("SELECT value FROM meta WHERE key = ?", {"checked " + key}, &rows, error)) return nullptr;
    const std::string mark = rows.empty() ? "" : str(rows[0][0]);
    const std::size_t space = mark.find(' ');
    const std::int64_t seq = space == std::string::npos ? 0 : std::strtoll(mark.c_str(), nullptr, 10);
    if (seq > 0 && mark.size() > space + 130) {
      const std::string hash = mark.substr(space + 1, 64), digest = mark.substr(space + 66, 64);
      if (checkMark(key, seq, hash, digest) == mark) {
        DbValue now;
        if (!hashAt(seq, now, error)) return nullptr;
        if (now != DbValue(hash)) {
          unfit(key, "event " + num(seq) + " is not the one a desk verified: the chain was rewritten", error);
          return nullptr;
        }
        markSeq = seq;
        markHash = hash;
        markDigest = digest;
      }
    }
  }
  std::string where;
  std::vector<DbValue> params;
  if (scope == "entitlement ") {
    where = "entitlement = ? AND seq > ?";
    params = {code, num(state.seq)};
  } else {
    where = scope == "users" ? "kind IN ('user-added', 'password-changed', 'user-disabled', 'user-enabled', 'role-changed')"
                               " AND seq > ?"
                             : "kind IN ('token-added', 'token-revoked') AND seq > ?";
    params = {num(state.seq)};
  }
  // The ledger's making and migrations: the schema each event was recorded under, and the values
  // older events left out.
  params.push_back(num(state.seq));
  DbRows rows;
  if (!backend_->run(kScopedEvents + where + " UNION ALL " + kScopedEvents +
                         "kind IN ('ledger-created', 'ledger-migrated') AND seq > ? ORDER BY 1",
                     params, &rows, error)) {
    return nullptr;
  }
  std::string problem, digestAtMark = markSeq > 0 ? "" : markDigest;
  for (const DbRow& row : rows) {
    const LedgerEvent event = eventOf(row);
    if (event.seq < 1) {
      problem = "an event numbered by other than a whole number is among the events of " + key;
    } else if (sha256Hex(canonicalEvent(event)) != event.hash) {
      problem = "event " + num(event.seq) + " does not fit its hash: it was changed after it was recorded";
    }
    if (!problem.empty() || !applyEvent(state, event, problem)) {
      unfit(key, problem, error);
      return nullptr;
    }
    state.digest = scopeDigest(state.digest, event.hash);
    if (markSeq > 0 && event.seq <= markSeq) digestAtMark = state.digest;
  }
  if (markSeq > 0 && digestAtMark != markDigest) {
    unfit(key, "the events of " + key + " up to event " + num(markSeq) + " are not those a desk verified", error);
    return nullptr;
  }
  // The whole chain from where this desk can trust it: what it walked before, the part's mark, or
  // the first event.
  const bool walked = verified_->walked;
  if (!walkFrom(fresh ? markSeq : (walked ? verified_->walkedTo : 0), fresh ? markHash : (walked ? verified_->walkedHash : kChainStart), error)) {
    state = LedgerState();
    return nullptr;
  }
  state.caughtTo = verified_->walkedTo;
  if (batch_ != nullptr) batch_->caught.insert(key);
  return &state;
}

void Ledger::applyOwnEvent(const LedgerEvent& event) {
  if (!verified_ || !event.entitlement) return;
  const auto it = verified_->scopes.find("entitlement " + *event.entitlement);
  if (it == verified_->scopes.end()) return;
  LedgerState& state = it->second;
  if (state.seq == 0 || state.caughtTo != event.seq - 1) return;
  std::string problem;
  if (!applyEvent(state, event, problem)) {
    verified_->scopes.erase(it);  // replayed afresh from the ledger before the next decision
    return;
  }
  state.digest = scopeDigest(state.digest, event.hash);
  state.seq = event.seq;
  state.head = event.hash;
  state.caughtTo = event.seq;
}

// After a check in a transaction that writes: the part's mark moves to the chain's end.
bool Ledger::keepMark(const std::string& key, const LedgerState& state, std::string& error) {
  if (checkSecret_.empty() || !verified_->walked) return true;
  const std::string mark = checkMark(key, verified_->walkedTo, verified_->walkedHash, state.digest);
  return !mark.empty() &&
         backend_->runLater("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                            {"checked " + key, mark}, error);
}

bool Ledger::unfit(const std::string& scope, const std::string& problem, std::string& error) {
  if (verified_) {
    verified_->scopes.erase(scope);
    verified_->rowsFitAt.clear();
  }
  return fail(error, name() + ": the ledger does not fit its chain (" + problem +
                         "); nothing is decided on it until it is mended: activation-desk log --verify names the fault");
}

bool Ledger::entitlementFitsChain(const std::string& code, std::string& error, const std::vector<std::int64_t>& seats,
                                  const LedgerState** replayed) {
  const LedgerState* state = caughtUp("entitlement ", code, error);
  if (state == nullptr) return false;
  if (replayed != nullptr) *replayed = state;
  const std::string key = "entitlement " + code;
  // What the decision reads: the entitlement's row, how many seats it holds, and the seats it
  // takes, renews or ends.
  std::string difference;
  const bool fitAlready = batch_ != nullptr && batch_->rowsKept && batch_->fit.count(code) != 0;
  // Counting the held seats reads every one of them: it is done again only once someone else
  // changed the ledger since they last fitted.
  std::optional<std::int64_t> others;
  if (!fitAlready && !backend_->othersChanges(others, error)) return false;
  const auto fitAt = verified_->rowsFitAt.find(code);
  const bool unchanged = others && fitAt != verified_->rowsFitAt.end() && fitAt->second == *others;
  if (!fitAlready && !unchanged) {
    verified_->rowsFitAt.erase(code);
    std::map<std::string, DbRow> entitlement;
    std::size_t holds = 0;
    if (const auto e = state->entitlements.find(code); e != state->entitlements.end()) {
      entitlement.emplace(code, entitlementRow(e->second));
      holds = e->second.held.size();
    }
    DbRows count;
    if (!rowsDiffer(*backend_, kEntitlements, "code = ?", {code}, entitlement, difference, error) ||
        !backend_->run("SELECT COUNT(*) FROM seats WHERE entitlement = ? AND released IS NULL", {code}, &count,
                       error)) {
      return false;
    }
    if (difference.empty() && (count.empty() || toInt(count[0][0]) != static_cast<std::int64_t>(holds))) {
      difference = "entitlement " + code + " holds " + (count.empty() ? std::string("?") : str(count[0][0])) +
                   " seats in the table, where its events record " + num(static_cast<std::int64_t>(holds));
    }
  }
  if (!difference.empty()) return unfit(key, difference, error);
  if (!seatsFitChain(code, *state, seats, error)) return false;
  if (fitAlready) return true;
  if (others) verified_->rowsFitAt[code] = *others;
  if (batch_ != nullptr) batch_->fit.insert(code);
  return keepMark(key, *state, error);
}

namespace {

// At most this many keys go in one statement's IN list.
constexpr std::size_t kMostKeys = 256;

// "?, ?, ..." for keys[from, from + n) in `params`, with n padded to a power of two by repeating
// the last key: a few statements of each shape serve every batch (each is prepared once).
std::string inList(const std::vector<std::string>& keys, std::size_t from, std::size_t n,
                   std::vector<DbValue>& params) {
  std::size_t padded = 1;
  while (padded < n) padded *= 2;
  std::string list;
  for (std::size_t i = 0; i < padded; ++i) {
    list += i == 0 ? "?" : ", ?";
    params.emplace_back(keys[from + std::min(i, n - 1)]);
  }
  return list;
}

}  // namespace

bool Ledger::seatsFitChain(const std::string& code, const LedgerState& state, const std::vector<std::int64_t>& ids,
                           std::string& error) {
  const std::string key = "entitlement " + code;
  // In a batch a seat is read once: after that only the batch's own writes change it, each with
  // the event that changes its replay alike.
  std::vector<std::int64_t> unreadIds;
  std::vector<std::string> unread;
  std::map<std::string, DbRow> expected;
  for (const std::int64_t id : ids) {
    if (batch_ != nullptr && batch_->rowsKept && batch_->seatsFit.count(id) != 0) continue;
    if (std::find(unreadIds.begin(), unreadIds.end(), id) != unreadIds.end()) continue;
    const std::string shown = num(id);
    unreadIds.push_back(id);
    unread.push_back(shown);
    const auto s = state.seats.find(id);
    if (s != state.seats.end() && s->second.entitlement == code) {
      if (!s->second.componentsKnown) return unfit(key, "no event records the components of seat " + shown, error);
      expected.emplace(shown, seatRow(s->second));
    }
  }
  std::string difference;
  for (std::size_t from = 0; from < unread.size(); from += kMostKeys) {
    const std::size_t n = std::min(kMostKeys, unread.size() - from);
    std::map<std::string, DbRow> these;
    for (std::size_t i = from; i < from + n; ++i) {
      if (const auto it = expected.find(unread[i]); it != expected.end()) these.insert(*it);
    }
    std::vector<DbValue> params{code};
    const std::string list = inList(unread, from, n, params);
    if (!rowsDiffer(*backend_, kSeats, "entitlement = ? AND id IN (" + list + ")", params, these, difference,
                    error)) {
      return false;
    }
    if (!difference.empty()) return unfit(key, difference, error);
  }
  if (batch_ != nullptr && batch_->rowsKept) {
    batch_->seatsFit.insert(unreadIds.begin(), unreadIds.end());
  }
  return true;
}

bool Ledger::licensesFitChain(const std::string& code, const LedgerState& state,
                              const std::vector<std::string>& serials, std::string& error, DbRows* rows) {
  // Licenses are never changed once recorded: in a batch each is read once.
  const bool kept = batch_ != nullptr && batch_->rowsKept;
  std::vector<std::string> unread;
  for (const std::string& serial : serials) {
    if (kept && batch_->licenses.count(serial) != 0) continue;
    if (std::find(unread.begin(), unread.end(), serial) == unread.end()) unread.push_back(serial);
  }
  std::string difference;
  DbRows read;
  for (std::size_t from = 0; from < unread.size(); from += kMostKeys) {
    const std::size_t n = std::min(kMostKeys, unread.size() - from);
    std::map<std::string, DbRow> these;
    for (std::size_t i = from; i < from + n; ++i) {
      if (const auto l = state.licenses.find(unread[i]); l != state.licenses.end()) {
        these.emplace(unread[i], licenseRow(l->second));
      }
    }
    std::vector<DbValue> params;
    const std::string list = inList(unread, from, n, params);
    DbRows some;
    if (!rowsDiffer(*backend_, kLicenses, "serial IN (" + list + ")", params, these, difference, error, &some)) {
      return false;
    }
    if (!difference.empty()) return unfit("entitlement " + code, difference, error);
    read.insert(read.end(), some.begin(), some.end());
  }
  if (kept) {
    for (const DbRow& row : read) batch_->licenses.emplace(*row[0], row);
  }
  if (rows == nullptr) return true;
  rows->clear();
  for (const std::string& serial : serials) {
    if (kept) {
      if (const auto it = batch_->licenses.find(serial); it != batch_->licenses.end()) rows->push_back(it->second);
    } else {
      for (const DbRow& row : read) {
        if (*row[0] == serial) rows->push_back(row);
      }
    }
  }
  return true;
}

bool Ledger::userFitsChain(const std::string& userName, std::string& error, bool keep) {
  const LedgerState* state = caughtUp("users", "", error);
  if (state == nullptr) return false;
  std::map<std::string, DbRow> user;
  if (const auto u = state->users.find(userName); u != state->users.end()) {
    user.emplace(userName, userRow(u->second));
  }
  std::string difference;
  if (!rowsDiffer(*backend_, kUsers, "name = ?", {userName}, user, difference, error)) return false;
  if (difference.empty() && state->users.count(userName) != 0 && !state->users.at(userName).credential) {
    difference = "no event records the password of user " + shownName(userName);
  }
  if (!difference.empty()) return unfit("users", difference, error);
  return !keep || keepMark("users", *state, error);
}

bool Ledger::tokenFitsChain(const std::string& secretSha256, std::string& error) {
  const LedgerState* state = caughtUp("tokens", "", error);
  if (state == nullptr) return false;
  std::map<std::string, DbRow> tokens;
  for (const auto& [id, token] : state->tokens) {
    if (token.secretSha256 == secretSha256 && !token.revoked) tokens.emplace(num(id), tokenRow(token));
  }
  std::string difference;
  if (!rowsDiffer(*backend_, kTokens, "secret_sha256 = ? AND revoked IS NULL", {secretSha256}, tokens, difference,
                  error)) {
    return false;
  }
  return difference.empty() || unfit("tokens", difference, error);
}

bool Ledger::tokensFitChain(std::string& error) {
  const LedgerState* state = caughtUp("tokens", "", error);
  if (state == nullptr) return false;
  std::map<std::string, DbRow> tokens;
  for (const auto& [id, token] : state->tokens) tokens.emplace(num(id), tokenRow(token));
  std::string difference;
  for (const auto& [id, token] : state->tokens) {
    if (!token.secretSha256) return unfit("tokens", "no event records the secret of token " + num(id), error);
  }
  if (!rowsDiffer(*backend_, kTokens, "1 = 1", {}, tokens, difference, error)) return false;
  if (!difference.empty()) return unfit("tokens", difference, error);
  return keepMark("tokens", *state, error);
}
