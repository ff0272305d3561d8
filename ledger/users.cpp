// SPDX-License-Identifier: Apache-2.0
// Who signs in to the web desk, and the API's tokens. Passwords are kept as libsodium's Argon2id
// strings; a token's secret only as its SHA-256. Argon2id takes about 0.1 s and 64 MiB: it runs
// before a transaction begins, so that no desk waits on another's hashing for the writer lock.
#include <sodium.h>

#include <cstdlib>

#include "ledger/ledger.h"
#include "ledger/rows.h"
#include "ledger/state.h"
#include "license/utc_time.h"
#include "text/text_escape.h"

using namespace ledgerrows;

namespace {

constexpr std::size_t kMinPassword = 8;
constexpr std::size_t kMaxPassword = 1024;
constexpr std::size_t kMaxName = 64;
constexpr char kTokenPrefix[] = "adt_";
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kTokenSecretSize = 4 + 43;  // the prefix, then base64url without padding

// What an unknown name's sign-in is verified against, with the costs every user's hash has, so
// that how long a refusal takes does not tell names apart. No password is known to fit it.
constexpr char kUnknownUserHash[] =
    "$argon2id$v=19$m=65536,t=2,p=1$hzXhHAcJo/gYuPVds7Qf9Q$"
    "W+daMvVgClcnk9T1mEcWuqAaTsPr5HludcU4TTDUnaE";

// Every function that uses libsodium calls this first, so no caller has to initialise it; a
// negative return is the only failure, and it becomes the error text with false.
bool sodiumReady(std::string& error) {
  // sodium_init is safe to call from any thread, any number of times: 1 once it has run.
  if (sodium_init() < 0) return fail(error, "libsodium cannot be initialised");
  return true;
}

// Used before any transaction is opened, since one call costs about 0.1 s and 64 MiB. The result
// is the full encoded string, which carries its own salt and cost parameters, so the same password
// hashed twice gives two different strings.
bool hashPassword(const std::string& password, std::string& hash, std::string& error) {
  if (!sodiumReady(error)) return false;
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(),
                            crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return fail(error, "the password cannot be hashed (Argon2id needs 64 MiB of memory)");
  }
  hash = out;
  // The stack buffer is wiped after its copy into `hash` so the encoded string is not left behind
  // in freed stack memory.
  sodium_memzero(out, sizeof out);
  return true;
}

// The stored Argon2id string travels beside the user but is kept out of DeskUser, so lists and
// JSON built from the user never carry it.
struct StoredUser {
  DeskUser user;
  std::string hash;
};

const char kUserColumns[] = "name, role, disabled, created, password_hash";

// Columns are read by position in the order of kUserColumns, so the two must change together.
StoredUser userOf(const DbRow& row) {
  StoredUser stored;
  stored.user.name = str(row[0]);
  stored.user.role = str(row[1]);
  stored.user.disabled = toInt(row[2]) != 0;
  stored.user.created = toInt(row[3]);
  stored.hash = str(row[4]);
  // The user's credential is the SHA-256 of the stored Argon2id string, the same value the
  // user-added and password-changed events record. This lets the chain be compared with the row
  // without the chain holding the hash itself.
  stored.user.credential = sha256Hex(stored.hash);
  return stored;
}

const char kTokenColumns[] = "id, name, role, created, revoked";

// Columns follow kTokenColumns by position; the secret's hash is never read here, so an ApiToken
// never carries it.
ApiToken tokenOf(const DbRow& row) {
  ApiToken token;
  token.id = toInt(row[0]);
  token.name = str(row[1]);
  token.role = str(row[2]);
  token.created = toInt(row[3]);
  // A NULL revoked column leaves the optional empty, which tokenJson shows as null.
  if (row[4]) token.revoked = toInt(row[4]);
  return token;
}

// The user `name`, its row locked for the transaction when `lock`.
bool readUser(LedgerBackend& backend, const std::string& name, bool lock,
              std::optional<StoredUser>& out, std::string& error) {
  // With `lock` the backend's lock clause is appended so the row stays fixed until the transaction
  // ends; the unlocked form is for reads before beginWrite.
  DbRows rows;
  if (!backend.run(std::string("SELECT ") + kUserColumns + " FROM users WHERE name = ?" +
                       (lock ? backend.lockClause() : ""),
                   {name}, &rows, error)) {
    return false;
  }
  // Reset before filling, so an earlier value never survives a name that has no row.
  out.reset();
  if (!rows.empty()) out = userOf(rows[0]);
  return true;
}

// Whether `secret` has the form of a token's secret, before anything is looked up.
bool isTokenSecret(const std::string& secret) {
  // The length is checked before anything else: 4 for "adt_" plus 43, since 32 random bytes in
  // base64url without padding take ceil(32 × 4 / 3) = 43 characters. A secret of any other length
  // or prefix is rejected without a loop.
  if (secret.size() != kTokenSecretSize || secret.rfind(kTokenPrefix, 0) != 0) return false;
  // The loop starts after the prefix and allows only the base64url alphabet: letters, digits, '-'
  // and '_'.
  for (std::size_t i = 4; i < secret.size(); ++i) {
    const char c = secret[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_')) {
      return false;
    }
  }
  return true;
}

// A change the ledger's state refuses (not a fault): `refused` set, when given.
bool refuse(bool* refused, std::string& error, const std::string& why) {
  // `refused` is set only for refusals such as a duplicate name or an unknown user, so a caller
  // can tell them from faults such as a failed query. Both return false with `error` set.
  if (refused != nullptr) *refused = true;
  return fail(error, why);
}

std::string nameDetails(const std::string& name) { return "{\"name\":" + jsonString(name) + "}"; }

// The name is a user's, or null: what was typed for a name no user has is not kept (it may be a
// password typed in the wrong field).
std::string addressDetails(const std::string& address, const std::optional<std::string>& name) {
  // Only a name that matched a stored user is written; otherwise the JSON holds null.
  return "{\"address\":" + jsonString(address) + ",\"name\":" + (name ? jsonString(*name) : "null") + "}";
}

}  // namespace

bool checkUserName(const std::string& name, std::string& error) {
  // The empty name and names over 64 bytes fail before the loop, which runs only while `ok` holds.
  bool ok = !name.empty() && name.size() <= kMaxName;
  for (std::size_t i = 0; ok && i < name.size(); ++i) {
    const char c = name[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    ok = alnum || (i > 0 && (c == '.' || c == '_' || c == '-' || c == '+' || c == '@'));
  }
  if (ok) return true;
  return fail(error, shownString(name) +
                         ": not a name (1 to 64 of a-z, 0-9, '.', '_', '-', '+' and '@', starting with a"
                         " letter or digit: a word or an e-mail address)");
}

bool checkUserRole(const std::string& role, std::string& error) {
  if (role == "admin" || role == "staff" || role == "viewer") return true;
  return fail(error, "the role " + shownString(role) + " is not admin, staff or viewer");
}

bool checkPassword(const std::string& password, std::string& error) {
  // The limits count bytes, not characters: a 7-byte password is refused, while multi-byte UTF-8
  // characters count as several bytes each.
  if (password.size() < kMinPassword || password.size() > kMaxPassword) {
    return fail(error, "a password must be " + num(kMinPassword) + " to " + num(kMaxPassword) +
                           " bytes long, not " + num(static_cast<std::int64_t>(password.size())));
  }
  // No one types a control character into a sign-in form: one here is a file's carriage return
  // or the like, and would make a password no one could give.
  for (const char c : password) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x00–0x1F and 0x7F are refused; bytes of 0x80 and above pass, so UTF-8 text is
    // allowed.
    if (byte < 0x20 || byte == 0x7F) {
      return fail(error, "a password must hold no control character (it holds " + hexByte(byte) + ")");
    }
  }
  return true;
}

bool Ledger::addUser(const std::string& name, const std::string& role, const std::string& password,
                     const std::string& operatorName, std::int64_t asked, DeskUser& added,
                     std::string& error, bool* refused) {
  if (!checkUserName(name, error) || !checkUserRole(role, error) ||
      !checkPassword(password, error)) {
    return false;
  }
  // The same refusal text is used for both checks below.
  const std::string taken = "a user " + name + " exists already in " + backend_->name();
  // A name taken already is refused before the slow hash, and again under the writer lock.
  std::optional<StoredUser> existing;
  // This unlocked read lets a duplicate be refused without paying for the hash.
  if (!readUser(*backend_, name, false, existing, error)) return false;
  if (existing) return refuse(refused, error, taken);
  std::string hash;
  if (!hashPassword(password, hash, error)) return false;

  // The writer lock is taken only after the hash is ready, so hashing never holds it.
  if (!backend_->beginWrite(error)) return false;
  std::int64_t now = 0;
  // The time is settled inside the transaction, and a failure rolls back the empty write so the
  // lock is released.
  if (!changeTime(asked, now, error)) {
    backend_->rollback();
    return false;
  }
  // The name is read again under lock, because another desk may have added it since the first
  // read. userFitsChain must also pass, so nothing is decided on a users row that its events do
  // not explain.
  bool ok = readUser(*backend_, name, true, existing, error) && userFitsChain(name, error);
  if (ok && existing) ok = refuse(refused, error, taken);
  if (ok) {
    // A new user always starts enabled, and the credential in the event is the SHA-256 of the hash
    // stored in the row.
    added = DeskUser{name, role, false, now, sha256Hex(hash)};
    LedgerEvent event;
    event.at = now;
    event.operatorName = operatorName;
    event.kind = "user-added";
    event.details = "{\"credential\":" + jsonString(added.credential) + ",\"name\":" + jsonString(name) +
                    ",\"role\":" + jsonString(role) + "}";
    // The row and its event are written in one transaction; if either fails, or the commit does,
    // the rollback below undoes both.
    ok = backend_->run("INSERT INTO users (name, role, password_hash, disabled, created)"
                       " VALUES (?, ?, ?, 0, ?)",
                       {name, role, hash, num(now)}, nullptr, error) &&
         appendEvent(event, error);
  }
  if (ok && backend_->commit(error)) return true;
  backend_->rollback();
  return false;
}

bool Ledger::setPassword(const std::string& name, const std::string& password,
                         const std::string& operatorName, std::int64_t asked, std::string& error,
                         bool* refused) {
  if (!checkPassword(password, error)) return false;
  const std::string unknown = "no user " + shownString(name) + " in " + backend_->name();
  std::optional<StoredUser> existing;
  // An unknown name is refused before the slow hash; it is checked again under the lock in case
  // the user is removed in between.
  if (!readUser(*backend_, name, false, existing, error)) return false;
  if (!existing) return refuse(refused, error, unknown);
  std::string hash;
  if (!hashPassword(password, hash, error)) return false;

  if (!backend_->beginWrite(error)) return false;
  std::int64_t now = 0;
  if (!changeTime(asked, now, error)) {
    backend_->rollback();
    return false;
  }
  bool ok = readUser(*backend_, name, true, existing, error) && userFitsChain(name, error);
  if (ok && !existing) ok = refuse(refused, error, unknown);
  if (ok) {
    LedgerEvent event;
    event.at = now;
    event.operatorName = operatorName;
    event.kind = "password-changed";
    // The event records only the SHA-256 of the new hash, which matches what userOf derives from
    // the updated row.
    event.details = "{\"credential\":" + jsonString(sha256Hex(hash)) + ",\"name\":" + jsonString(name) + "}";
    ok = backend_->run("UPDATE users SET password_hash = ? WHERE name = ?", {hash, name}, nullptr,
                       error) &&
         appendEvent(event, error);
  }
  if (ok && backend_->commit(error)) return true;
  backend_->rollback();
  return false;
}

bool Ledger::disableUser(const std::string& name, const std::string& operatorName,
                         std::int64_t asked, std::string& error, bool* refused) {
  // The role argument is empty for enabling and disabling; changeUser reads it only for
  // role-changed, apart from the last-admin test below.
  return changeUser(name, "user-disabled", "", operatorName, asked, error, refused);
}

bool Ledger::enableUser(const std::string& name, const std::string& operatorName,
                        std::int64_t asked, std::string& error, bool* refused) {
  return changeUser(name, "user-enabled", "", operatorName, asked, error, refused);
}

bool Ledger::changeRole(const std::string& name, const std::string& role, const std::string& operatorName,
                        std::int64_t asked, std::string& error, bool* refused) {
  // An invalid role is refused before any transaction is opened.
  return checkUserRole(role, error) && changeUser(name, "role-changed", role, operatorName, asked, error, refused);
}

bool Ledger::changeUser(const std::string& name, const std::string& kind, const std::string& role,
                        const std::string& operatorName, std::int64_t asked, std::string& error,
                        bool* refused) {
  // No slow work is needed here, so the writer lock is taken at once and every check runs under
  // it.
  if (!backend_->beginWrite(error)) return false;
  std::int64_t now = 0;
  if (!changeTime(asked, now, error)) {
    backend_->rollback();
    return false;
  }
  std::optional<StoredUser> existing;
  bool ok = readUser(*backend_, name, true, existing, error) && userFitsChain(name, error);
  // The admins who could still sign in afterwards, as the users' events have them.
  const LedgerState* state = ok ? caughtUp("users", "", error) : nullptr;
  ok = state != nullptr;
  if (ok && !existing) ok = refuse(refused, error, "no user " + shownString(name) + " in " + backend_->name());
  if (ok) {
    // existing->user is used only once `ok` shows that both the read and the refusal test passed,
    // which needs a row.
    const DeskUser& user = existing->user;
    int otherAdmins = 0;
    // Counts enabled admins other than this user. With admins A and B enabled, disabling A sees
    // one other and passes; disabling B afterwards sees none and is refused.
    for (const auto& [other, u] : state->users) otherAdmins += other != name && u.role == "admin" && !u.disabled;
    // For enable and disable calls the role is "", so `role != "admin"` is true. That is why the
    // user-enabled case is excluded below: enabling never takes an admin away.
    const bool losesAdmin = user.role == "admin" && !user.disabled && (kind == "user-disabled" || role != "admin");
    // Refusals for a change that changes nothing are checked before the last-admin rule, so asking
    // to disable a disabled admin reports that state instead.
    if (kind == "user-disabled" && user.disabled) {
      ok = refuse(refused, error, "user " + name + " is disabled already");
    } else if (kind == "user-enabled" && !user.disabled) {
      ok = refuse(refused, error, "user " + name + " is not disabled");
    } else if (kind == "role-changed" && user.role == role) {
      ok = refuse(refused, error, "user " + name + " is " + (role == "admin" ? "an " : "a ") + role + " already");
    } else if (kind != "user-enabled" && losesAdmin && otherAdmins == 0) {
      ok = refuse(refused, error, "user " + name + " is the last admin who can sign in; nothing is changed (make another admin first)");
    }
  }
  if (ok) {
    LedgerEvent event;
    event.at = now;
    event.operatorName = operatorName;
    event.kind = kind;
    if (kind == "role-changed") {
      event.details = "{\"name\":" + jsonString(name) + ",\"role\":" + jsonString(role) + "}";
      ok = backend_->run("UPDATE users SET role = ? WHERE name = ?", {role, name}, nullptr, error);
    } else {
      event.details = nameDetails(name);
      // The disabled column is written as the text "1" or "0".
      ok = backend_->run("UPDATE users SET disabled = ? WHERE name = ?", {kind == "user-disabled" ? "1" : "0", name},
                         nullptr, error);
    }
    ok = ok && appendEvent(event, error);
  }
  if (ok && backend_->commit(error)) return true;
  backend_->rollback();
  return false;
}

bool Ledger::updateUser(const std::string& name, const std::optional<bool>& disabled,
                        const std::optional<std::string>& role, const std::optional<std::string>& password,
                        const std::string& operatorName, std::int64_t asked, std::string& error,
                        bool* refused) {
  // Both arguments are checked before any lookup or hash; an absent optional is not checked and
  // not changed.
  if ((role && !checkUserRole(*role, error)) || (password && !checkPassword(*password, error))) return false;
  const std::string unknown = "no user " + shownString(name) + " in " + backend_->name();
  std::optional<StoredUser> existing;
  std::string hash;
  // Only a password needs the slow hash, so only then is the user read before the lock and an
  // unknown name refused early.
  if (password) {
    // The slow hash before the writer lock, for a user who is there.
    if (!readUser(*backend_, name, false, existing, error)) return false;
    if (!existing) return refuse(refused, error, unknown);
    if (!hashPassword(*password, hash, error)) return false;
  }

  if (!backend_->beginWrite(error)) return false;
  std::int64_t now = 0;
  if (!changeTime(asked, now, error)) {
    backend_->rollback();
    return false;
  }
  // Without a password this locked read is the first lookup, and it also refreshes `existing`
  // after the hash.
  bool ok = readUser(*backend_, name, true, existing, error) && userFitsChain(name, error);
  const LedgerState* state = ok ? caughtUp("users", "", error) : nullptr;
  ok = state != nullptr;
  if (ok && !existing) ok = refuse(refused, error, unknown);
  std::vector<LedgerEvent> events;
  if (ok) {
    const DeskUser& user = existing->user;
    // Each change counts only when it differs from the row. disabled=true for a user who is
    // already disabled makes neither enable nor disable.
    const bool enable = disabled && !*disabled && user.disabled;
    const bool disable = disabled && *disabled && !user.disabled;
    const bool newRole = role && *role != user.role;
    // The final role and disabled state are what the user has after every change in this call.
    const std::string finalRole = newRole ? *role : user.role;
    const bool finalDisabled = disabled ? *disabled : user.disabled;
    int otherAdmins = 0;
    for (const auto& [other, u] : state->users) otherAdmins += other != name && u.role == "admin" && !u.disabled;
    // As though made one after another: a user enabled first is an admin who can sign in when
    // given another role or disabled again.
    const bool losesAdmin = user.role == "admin" && (!user.disabled || enable) && (finalDisabled || finalRole != "admin");
    if (losesAdmin && otherAdmins == 0) {
      ok = refuse(refused, error, "user " + name + " is the last admin who can sign in; nothing is changed (make another admin first)");
    }
    // Events are collected even when the last-admin refusal has cleared `ok`; none are appended
    // then, since the writes and the append loop all test `ok`.
    LedgerEvent event;
    event.at = now;
    event.operatorName = operatorName;
    const auto add = [&](const char* kind, const std::string& details) {
      event.kind = kind;
      event.details = details;
      events.push_back(event);
    };
    // The events follow the fixed order enable, role, disable, password, so replaying them passes
    // through the same steps the last-admin test assumed.
    if (enable) add("user-enabled", nameDetails(name));
    if (newRole) add("role-changed", "{\"name\":" + jsonString(name) + ",\"role\":" + jsonString(*role) + "}");
    if (disable) add("user-disabled", nameDetails(name));
    if (password) {
      add("password-changed", "{\"credential\":" + jsonString(sha256Hex(hash)) + ",\"name\":" + jsonString(name) + "}");
    }
    // The table is updated column by column, and only for changes that differ from the row; when
    // nothing differs, no update runs and no event is appended before the commit.
    if (ok && (enable || disable)) {
      ok = backend_->run("UPDATE users SET disabled = ? WHERE name = ?", {finalDisabled ? "1" : "0", name}, nullptr,
                         error);
    }
    if (ok && newRole) ok = backend_->run("UPDATE users SET role = ? WHERE name = ?", {*role, name}, nullptr, error);
    if (ok && password) {
      ok = backend_->run("UPDATE users SET password_hash = ? WHERE name = ?", {hash, name}, nullptr, error);
    }
  }
  // The events are appended one per change in collected order, and the first failure stops the
  // loop and rolls everything back.
  for (std::size_t i = 0; ok && i < events.size(); ++i) ok = appendEvent(events[i], error);
  if (ok && backend_->commit(error)) return true;
  backend_->rollback();
  return false;
}

bool Ledger::users(std::vector<DeskUser>& out, std::string& error) {
  DbRows rows;
  // Rows are ordered by name; the hash is read but only the DeskUser part is kept.
  if (!backend_->run(std::string("SELECT ") + kUserColumns + " FROM users ORDER BY name", {}, &rows,
                     error)) {
    return false;
  }
  out.clear();
  for (const DbRow& row : rows) out.push_back(userOf(row).user);
  return true;
}

bool Ledger::user(const std::string& name, std::optional<DeskUser>& out, std::string& error) {
  std::optional<StoredUser> stored;
  // This reads the row alone, with no transaction and no check against the chain; verifiedUser
  // adds both.
  if (!readUser(*backend_, name, false, stored, error)) return false;
  out.reset();
  if (stored) out = stored->user;
  return true;
}

bool Ledger::verifiedUser(const std::string& name, std::optional<DeskUser>& out, std::string& error) {
  if (!backend_->beginRead(error)) return false;
  // In one read transaction, the row, its fit with the users' events and the changed stamp are
  // taken from the same snapshot. The rollback below only ends that read.
  const bool ok = user(name, out, error) && userFitsChain(name, error, false) && stampChanged(out, error);
  backend_->rollback();
  // On any failure `out` is cleared, so a caller never holds a user that was not checked.
  if (!ok) out.reset();
  return ok;
}

bool Ledger::stampChanged(std::optional<DeskUser>& user, std::string& error) {
  if (!user) return true;
  const LedgerState* state = caughtUp("users", "", error);
  if (state == nullptr) return false;
  const auto it = state->users.find(user->name);
  // `changed` is the users' replayed event number for this name, or 0 when the replay has no such
  // user.
  user->changed = it == state->users.end() ? 0 : it->second.changed;
  return true;
}

bool Ledger::signIn(const std::string& name, const std::string& password,
                    const std::string& address, std::int64_t asked, std::optional<DeskUser>& user,
                    std::string& error) {
  // `user` stays empty unless the sign-in is accepted and committed; a refusal still returns true,
  // so only a fault returns false.
  user.reset();
  if (!sodiumReady(error)) return false;
  std::string ignored;
  std::optional<StoredUser> stored;
  // A name that fails checkUserName is not looked up and gives no error; it goes on as an unknown
  // name.
  if (checkUserName(name, ignored) && !readUser(*backend_, name, false, stored, error)) return false;
  // Every refusal costs one verification: a disabled user's and an unknown name's too.
  const std::string hash = stored ? stored->hash : kUnknownUserHash;
  const bool verified =
      crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0 && stored &&
      !stored->user.disabled;

  // Both outcomes write an event, so the writer lock is taken for a refusal too, but only after
  // the verification.
  if (!backend_->beginWrite(error)) return false;
  std::int64_t now = 0;
  if (!changeTime(asked, now, error)) {
    backend_->rollback();
    return false;
  }
  // The user as it stands now: disabled, or given another password, since the verification
  // began, the sign-in is refused.
  std::optional<StoredUser> current;
  // A failed verification needs no locked read: `ok` stays true so the sign-in-failed event is
  // still written.
  bool ok = !verified || (readUser(*backend_, name, true, current, error) && userFitsChain(name, error));
  const bool accepted = ok && verified && current && !current->user.disabled &&
                        current->hash == hash;
  std::optional<DeskUser> signedIn;
  if (accepted) {
    signedIn = current->user;
    ok = stampChanged(signedIn, error);
  }
  if (ok) {
    LedgerEvent event;
    event.at = now;
    // A refused attempt is recorded under "activation-desk" rather than the typed name, which may
    // not be a user's.
    event.operatorName = accepted ? name : "activation-desk";
    event.kind = accepted ? "sign-in" : "sign-in-failed";
    event.details = addressDetails(address, stored ? std::optional<std::string>(name) : std::nullopt);
    ok = appendEvent(event, error);
  }
  if (ok && backend_->commit(error)) {
    // The user is handed out only after the event is committed.
    if (accepted) user = signedIn;
    return true;
  }
  backend_->rollback();
  return false;
}

bool Ledger::signOut(const std::string& name, const std::string& address, std::int64_t asked,
                     std::string& error) {
  // No user row is read or changed; only a sign-out event under the given name is appended.
  if (!backend_->beginWrite(error)) return false;
  std::int64_t now = 0;
  if (!changeTime(asked, now, error)) {
    backend_->rollback();
    return false;
  }
  LedgerEvent event;
  event.at = now;
  event.operatorName = name;
  event.kind = "sign-out";
  event.details = addressDetails(address, name);
  if (appendEvent(event, error) && backend_->commit(error)) return true;
  backend_->rollback();
  return false;
}

bool Ledger::addToken(const std::string& name, const std::string& role,
                      const std::string& operatorName, std::int64_t asked, ApiToken& added,
                      std::string& secret, std::string& error) {
  if (!checkUserName(name, error) || !checkUserRole(role, error) || !sodiumReady(error)) {
    return false;
  }
  unsigned char random[kTokenBytes];
  // 32 random bytes become 43 base64url characters; the buffer's size includes the terminating NUL
  // that sodium_bin2base64 writes.
  randombytes_buf(random, sizeof random);
  char encoded[sodium_base64_ENCODED_LEN(kTokenBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(encoded, sizeof encoded, random, sizeof random,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The raw bytes and the encoded copy are wiped once the secret exists as `made`; only its
  // SHA-256 goes to the table and the event.
  sodium_memzero(random, sizeof random);
  const std::string made = kTokenPrefix + std::string(encoded);
  sodium_memzero(encoded, sizeof encoded);
  const std::string hash = sha256Hex(made);
  // An empty digest means SHA-256 failed, and the token is refused before any transaction opens.
  if (hash.empty()) return fail(error, "SHA-256 cannot be computed");

  if (!backend_->beginWrite(error)) return false;
  std::int64_t now = 0;
  if (!changeTime(asked, now, error)) {
    backend_->rollback();
    return false;
  }
  DbRows rows;
  // The new id is the highest plus one, read under the writer lock after the tokens are checked
  // against their events: an empty table gives 1, and ids 1, 2 and 5 give 6.
  bool ok = tokensFitChain(error) && backend_->run("SELECT COALESCE(MAX(id), 0) + 1 FROM api_tokens", {}, &rows, error);
  if (ok) {
    added = ApiToken{toInt(rows[0][0]), name, role, now, std::nullopt};
    LedgerEvent event;
    event.at = now;
    event.operatorName = operatorName;
    event.kind = "token-added";
    event.details = "{\"id\":" + num(added.id) + ",\"name\":" + jsonString(name) +
                    ",\"role\":" + jsonString(role) + ",\"secretSha256\":" + jsonString(hash) + "}";
    ok = backend_->run("INSERT INTO api_tokens (id, name, role, secret_sha256, created)"
                       " VALUES (?, ?, ?, ?, ?)",
                       {num(added.id), name, role, hash, num(now)}, nullptr, error) &&
         appendEvent(event, error);
  }
  if (ok && backend_->commit(error)) {
    // The secret is returned only after the commit, and nothing kept can give it again.
    secret = made;
    return true;
  }
  backend_->rollback();
  return false;
}

bool Ledger::tokens(std::vector<ApiToken>& out, std::string& error) {
  DbRows rows;
  // Tokens are listed by id and include revoked ones; secrets are never read.
  if (!backend_->run(std::string("SELECT ") + kTokenColumns + " FROM api_tokens ORDER BY id", {},
                     &rows, error)) {
    return false;
  }
  out.clear();
  for (const DbRow& row : rows) out.push_back(tokenOf(row));
  return true;
}

bool Ledger::secretHashes(std::map<std::string, std::string>& passwords,
                          std::map<std::int64_t, std::string>& tokens, std::string& error) {
  DbRows users, secrets;
  if (!backend_->run("SELECT name, password_hash FROM users", {}, &users, error) ||
      !backend_->run("SELECT id, secret_sha256 FROM api_tokens", {}, &secrets, error)) {
    return false;
  }
  passwords.clear();
  tokens.clear();
  // Passwords are keyed by name and give the stored Argon2id strings; tokens are keyed by id and
  // give the stored SHA-256 of each secret.
  for (const DbRow& row : users) passwords[str(row[0])] = str(row[1]);
  for (const DbRow& row : secrets) tokens[toInt(row[0])] = str(row[1]);
  return true;
}

bool Ledger::revokeToken(std::int64_t id, const std::string& operatorName, std::int64_t asked,
                         std::string& error, bool* refused) {
  if (!backend_->beginWrite(error)) return false;
  std::int64_t now = 0;
  if (!changeTime(asked, now, error)) {
    backend_->rollback();
    return false;
  }
  DbRows rows;
  // The token row is read with the lock clause, after the tokens are checked against their events.
  bool ok = tokensFitChain(error) &&
            backend_->run(std::string("SELECT ") + kTokenColumns + " FROM api_tokens WHERE id = ?" +
                              backend_->lockClause(),
                          {num(id)}, &rows, error);
  if (ok && rows.empty()) ok = refuse(refused, error, "no token " + num(id) + " in " + backend_->name());
  // This is reached only when a row exists, since a refusal for no row clears `ok`; column 4 is
  // revoked, so a non-NULL value means the token was already revoked.
  if (ok && rows[0][4]) ok = refuse(refused, error, "token " + num(id) + " was revoked already");
  if (ok) {
    LedgerEvent event;
    event.at = now;
    event.operatorName = operatorName;
    event.kind = "token-revoked";
    event.details = "{\"id\":" + num(id) + ",\"name\":" + jsonString(str(rows[0][1])) + "}";
    // The revoked column takes the transaction's time, and the event names the token by id and by
    // the name read from its row.
    ok = backend_->run("UPDATE api_tokens SET revoked = ? WHERE id = ?", {num(now), num(id)},
                       nullptr, error) &&
         appendEvent(event, error);
  }
  if (ok && backend_->commit(error)) return true;
  backend_->rollback();
  return false;
}

bool Ledger::tokenFor(const std::string& secret, std::optional<ApiToken>& out,
                      std::string& error) {
  out.reset();
  // A malformed secret returns true with no token and no lookup, so it is indistinguishable from
  // an unknown one.
  if (!isTokenSecret(secret)) return true;
  const std::string hash = sha256Hex(secret);
  if (hash.empty()) return fail(error, "SHA-256 cannot be computed");
  // The token's row is taken only as its events record it.
  DbRows rows;
  if (!backend_->beginRead(error)) return false;
  // Only unrevoked rows match; tokenFitsChain must pass in the same read transaction, or the
  // lookup is a fault rather than a miss.
  const bool ok = backend_->run(std::string("SELECT ") + kTokenColumns +
                                    " FROM api_tokens WHERE secret_sha256 = ? AND revoked IS NULL",
                                {hash}, &rows, error) &&
                  tokenFitsChain(hash, error);
  backend_->rollback();
  if (!ok) return false;
  // An unmatched or revoked secret leaves `out` empty with true.
  if (!rows.empty()) out = tokenOf(rows[0]);
  return true;
}

std::string userJson(const DeskUser& user) {
  // The credential is left out; created is shown as UTC text.
  return "{\"name\":" + jsonString(user.name) + ",\"role\":" + jsonString(user.role) +
         ",\"disabled\":" + (user.disabled ? "true" : "false") +
         ",\"created\":" + jsonString(formatUtcTime(user.created)) + "}";
}

std::string tokenJson(const ApiToken& token) {
  return "{\"id\":" + num(token.id) + ",\"name\":" + jsonString(token.name) +
         ",\"role\":" + jsonString(token.role) +
         ",\"created\":" + jsonString(formatUtcTime(token.created)) + ",\"revoked\":" +
         (token.revoked ? jsonString(formatUtcTime(*token.revoked)) : "null") + "}";
}
