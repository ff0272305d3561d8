// SPDX-License-Identifier: Apache-2.0
// Entitlements: what was sold, its terms checked and recorded, listed, changed and suspended.
#include <string>

#include "ledger/code.h"
#include "ledger/keyset.h"
#include "ledger/ledger.h"
#include "ledger/rows.h"
#include "license/license_body.h"
#include "signing/grant_terms.h"
#include "text/format_characters.h"
#include "text/text_escape.h"

using namespace ledgerrows;

namespace {

// Writes the words as a JSON array of strings, with a comma before each one after the first. An
// empty vector gives "[]".
std::string jsonList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? "," : "") + jsonString(words[i]);
  return out + "]";
}

// The column order must match the indices entitlementOf reads. The twelfth column counts this
// entitlement's seats that have no release time, and entitlementOf reads it as held. Its subquery
// refers to the alias e, so every query using these columns must read "FROM entitlements e".
const char kEntitlementColumns[] =
    "code, licensee, seats, features, bind, match_count, ends, lease, suspended, terms_version,"
    " created, (SELECT COUNT(*) FROM seats s WHERE s.entitlement = e.code AND s.released IS NULL),"
    " moves, moves_period, grace, notes, contact, order_ref";
// The same but for the seats held, which costs a count of them: a grant decides on the seats its
// events record.
const char kTermsColumns[] =
    "code, licensee, seats, features, bind, match_count, ends, lease, suspended, terms_version,"
    " created, 0, moves, moves_period, grace, notes, contact, order_ref";

// Reads the row by position, so any change to either column list must keep this order. Features
// and bind come back split from the joined text that insertEntitlement stores. A NULL ends or
// lease becomes an empty optional.
Entitlement entitlementOf(const DbRow& row) {
  Entitlement e;
  e.code = str(row[0]);
  e.terms.licensee = str(row[1]);
  e.terms.seats = static_cast<int>(toInt(row[2]));
  e.terms.features = split(str(row[3]));
  e.terms.bind = split(str(row[4]));
  e.terms.match = static_cast<int>(toInt(row[5]));
  e.terms.ends = toOptInt(row[6]);
  e.terms.lease = toOptInt(row[7]);
  e.suspended = toInt(row[8]) != 0;
  e.termsVersion = static_cast<int>(toInt(row[9]));
  e.created = toInt(row[10]);
  e.held = static_cast<int>(toInt(row[11]));
  e.terms.moves = static_cast<int>(toInt(row[12]));
  e.terms.movesPeriod = toInt(row[13]);
  e.terms.grace = toInt(row[14]);
  e.terms.notes = str(row[15]);
  e.terms.contact = str(row[16]);
  e.terms.orderRef = str(row[17]);
  return e;
}

// The entitlement's terms as JSON members, for events.
std::string termsDetails(const EntitlementTerms& terms) {
  // The members are written in key order, and the result is also compared as a whole.
  // checkEntitlementChange and changeEntitlement treat two sets of terms as equal when these
  // strings match. Notes, contact and order are left out of that comparison. Lease and grace count
  // only in whole days, as leaseText and formatGrace print them.
  return "{\"bind\":" + jsonList(terms.bind) + ",\"ends\":" + jsonTime(terms.ends) +
         ",\"features\":" + jsonList(terms.features) + ",\"grace\":" + jsonString(formatGrace(terms.grace)) +
         ",\"lease\":" + (terms.lease ? jsonString(leaseText(terms.lease)) : "null") +
         ",\"licensee\":" + jsonString(terms.licensee) + ",\"match\":" + num(terms.match) +
         ",\"moves\":" + jsonString(formatMoves(terms)) + ",\"seats\":" + num(terms.seats) + "}";
}

// What staff keep about the sale, as JSON members (each after a comma), for events.
std::string notesDetails(const EntitlementTerms& terms) {
  // Each member starts with a comma so the text can be spliced before a closing brace.
  // changeEntitlement drops the leading comma to make a standalone object, for example
  // ",\"contact\":\"\",..." becomes "{\"contact\":\"\",...}".
  return ",\"contact\":" + jsonString(terms.contact) + ",\"notes\":" + jsonString(terms.notes) +
         ",\"order\":" + jsonString(terms.orderRef);
}

// True when any of the three notes fields is non-empty. insertEntitlement leaves all three out of
// the added event when this is false.
bool hasNotes(const EntitlementTerms& terms) {
  return !terms.notes.empty() || !terms.contact.empty() || !terms.orderRef.empty();
}

// Text a person typed on one line: UTF-8 without control characters (or, with `lines`, none but
// line feeds), and nothing hidden that changes how the text around it is shown.
bool isTypedText(const std::string& text, bool lines) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0, length = 0; at < text.size(); at += length) {
    // A length of 0 marks bytes that are not valid UTF-8, and the text is refused at once.
    // Otherwise the loop steps over the whole sequence, so multibyte characters are checked as one
    // unit.
    length = utf8SequenceLength(bytes + at, text.size() - at);
    if (length == 0 || (isControlCharacter(bytes + at) && !(lines && bytes[at] == '\n'))) return false;
  }
  // Only the position matters here; the character findHiddenCharacter stores in hidden is not
  // used.
  unsigned hidden = 0;
  return findHiddenCharacter(text, hidden) == std::string::npos;
}

// An address mail can be sent to, as a person writes one: a local part and a domain of at least
// two labels, without spaces, quotes or angle brackets.
bool isMailAddress(const std::string& text) {
  const std::size_t at = text.find('@');
  if (text.size() > 254 || at == std::string::npos || at == 0 || at > 64 || text.find('@', at + 1) != std::string::npos) {
    return false;
  }
  // The domain needs a dot that is neither first nor last, and no empty label. "b.c" passes;
  // ".bc", "bc." and "b..c" fail.
  const std::string domain = text.substr(at + 1);
  if (domain.size() < 3 || domain.find('.') == std::string::npos || domain.front() == '.' || domain.back() == '.' ||
      domain.find("..") != std::string::npos) {
    return false;
  }
  // Refuses space, the control bytes, DEL and the listed punctuation. Bytes of 0x80 and above pass
  // here and are then checked as UTF-8 by isTypedText.
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '"' || c == '<' || c == '>' || c == '(' || c == ')' || c == ',' || c == ';' ||
        c == ':' || c == '[' || c == ']' || c == '\\') {
      return false;
    }
  }
  return isTypedText(text, false);
}

// Changes terms.notes in place by turning CR LF into LF, so the caller keeps the normalised notes.
// The size limit is applied after that change, to the form that gets stored. An empty contact or
// order is accepted.
bool checkEntitlementNotes(EntitlementTerms& terms, std::string& error) {
  // A form's text area sends its lines ended by CR LF: kept as line feeds.
  for (std::size_t at = terms.notes.find("\r\n"); at != std::string::npos; at = terms.notes.find("\r\n", at)) {
    // Only the CR is erased. The next search starts at the LF now at `at`, so pairs that follow
    // one another are all found.
    terms.notes.erase(at, 1);
  }
  if (terms.notes.size() > kMaxNotesSize || !isTypedText(terms.notes, true)) {
    return fail(error, "--notes must be at most " + num(static_cast<std::int64_t>(kMaxNotesSize)) +
                           " bytes of UTF-8 without control characters but line ends");
  }
  if (!terms.contact.empty() && !isMailAddress(terms.contact)) {
    return fail(error, "--contact " + shownString(terms.contact) + " is not an e-mail address (name@example.com)");
  }
  if (terms.orderRef.size() > kMaxOrderRefSize || !isTypedText(terms.orderRef, false)) {
    return fail(error, "--order must be at most " + num(static_cast<std::int64_t>(kMaxOrderRefSize)) +
                           " bytes of UTF-8 without control characters");
  }
  return true;
}

}  // namespace

// Accepts "none", or 1 to 5 digits without a leading zero followed by 'd'. So "0d" and "030d" are
// refused. The value is stored in seconds: "30d" gives 30 * 86400 = 2592000.
bool parseLease(const std::string& text, std::optional<std::int64_t>& lease, std::string& error) {
  if (text == "none") {
    lease.reset();
    return true;
  }
  if (text.size() < 2 || text.size() > 6 || text.back() != 'd' ||
      text.find_first_not_of("0123456789") != text.size() - 1 || text[0] == '0') {
    return fail(error, "--lease '" + text + "' is not a number of days (like 30d) or none");
  }
  const std::int64_t days = std::stoll(text.substr(0, text.size() - 1));
  if (days > 36500) return fail(error, "--lease '" + text + "' is more than 36500 days");
  lease = days * 86400;
  return true;
}

// Prints whole days, truncating. A value that parseLease produced comes back as the text it was
// parsed from.
std::string leaseText(const std::optional<std::int64_t>& lease) {
  return lease ? num(*lease / 86400) + "d" : "none";
}

namespace {

// A whole number of at most `digits` digits, without a leading zero.
bool wholeNumber(const std::string& text, std::size_t digits, std::int64_t& value) {
  // Accepts "0" but refuses "007" and the empty string. The digit limit keeps std::stoll well
  // inside the range of a 64-bit integer.
  if (text.empty() || text.size() > digits || text.find_first_not_of("0123456789") != std::string::npos ||
      (text.size() > 1 && text[0] == '0')) {
    return false;
  }
  value = std::stoll(text);
  return true;
}

}  // namespace

// Parses moves/days. For "3/365d", slash is 1, the moves part is "3", and the days part is the
// substring of length 6 - 1 - 2 = 3, which is "365". Zero moves is allowed, and the period is
// stored in seconds. An empty text fails at the '/' check before back() is read.
bool parseMoves(const std::string& text, EntitlementTerms& terms, std::string& error) {
  const std::size_t slash = text.find('/');
  std::int64_t moves = 0, days = 0;
  if (slash == std::string::npos || text.back() != 'd' || !wholeNumber(text.substr(0, slash), 4, moves) ||
      !wholeNumber(text.substr(slash + 1, text.size() - slash - 2), 5, days) || moves > 1000 || days < 1 ||
      days > 36500) {
    return fail(error, "--moves '" + text + "' is not a number of moves (0 to 1000) in a number of days (1d to 36500d), like 3/365d");
  }
  terms.moves = static_cast<int>(moves);
  terms.movesPeriod = days * 86400;
  return true;
}

std::string formatMoves(const EntitlementTerms& terms) {
  return num(terms.moves) + "/" + num(terms.movesPeriod / 86400) + "d";
}

// Unlike a lease, "0d" is accepted here, meaning no grace. "7d" gives 604800 seconds.
bool parseGrace(const std::string& text, std::int64_t& grace, std::string& error) {
  std::int64_t days = 0;
  if (text.size() < 2 || text.back() != 'd' || !wholeNumber(text.substr(0, text.size() - 1), 5, days) || days > 36500) {
    return fail(error, "--grace '" + text + "' is not a number of days (0d to 36500d), like 7d");
  }
  grace = days * 86400;
  return true;
}

std::string formatGrace(std::int64_t grace) { return num(grace / 86400) + "d"; }

// The notes are checked, and normalised, before the grant checks. A match of 0 leaves the grant's
// match unset, which stands for every bound component. The features are taken back from grant as
// checkTerms leaves them, so later checks and the stored row use that form.
bool checkEntitlementTerms(EntitlementTerms& terms, std::int64_t now, std::string& error) {
  if (terms.seats < 1 || terms.seats > 1000000) {
    return fail(error, "--seats must be a whole number from 1 to 1000000");
  }
  if (!checkEntitlementNotes(terms, error)) return false;
  GrantTerms grant;
  grant.licensee = terms.licensee;
  grant.features = terms.features;
  grant.bind = terms.bind;
  if (terms.match > 0) grant.match = terms.match;
  grant.expires = terms.ends;
  if (!checkTerms(grant, now, error)) {
    // The grant's options are named as this tool names them.
    if (error.rfind("--expires", 0) == 0) error.replace(0, 9, "--ends");
    return false;
  }
  terms.features = grant.features;
  // The license of these terms at its largest (every component bound, an expiry) must fit in a
  // license, or each grant would seat a machine with a license no checker reads.
  LicensePayload largest;
  // These are the largest serial and timestamp a license carries, and all three components are
  // given 32 characters whatever the terms bind. That makes the size measured here an upper bound
  // for the licenses that decideGrant renders.
  largest.serial = std::string(32, '0');
  largest.licensee = terms.licensee;
  largest.expires = largest.issued = largest.notBefore = 253402300799;  // 9999-12-31T23:59:59Z
  largest.features = terms.features;
  for (const char* name : {"device", "disk", "first"}) largest.components[name] = std::string(32, '0');
  const std::size_t size = renderLicensePayload(largest).size();
  if (size > kMaxLicensePayload) {
    return fail(error, "the features and licensee make a license of " + num(static_cast<std::int64_t>(size)) +
                           " bytes, more than the " + num(static_cast<std::int64_t>(kMaxLicensePayload)) +
                           " a license holds");
  }
  return true;
}

bool checkEntitlementChange(const EntitlementTerms& before, EntitlementTerms& after, std::int64_t now,
                            std::string& error) {
  // When the terms render the same, only the notes are checked. The terms are then not checked
  // again against `now`, so notes can still be edited on an entitlement whose terms would fail
  // that check today.
  if (termsDetails(after) == termsDetails(before)) return checkEntitlementNotes(after, error);
  return checkEntitlementTerms(after, now, error);
}

// With lock set, the backend's lock clause is added so the row stays fixed for the write
// transaction. With countHeld false, the cheaper column list makes held read 0. A missing code
// returns true with `out` empty. A failed query returns false and leaves `out` as it was.
bool Ledger::readEntitlement(const std::string& code, bool lock, std::optional<Entitlement>& out,
                             std::string& error, bool countHeld) {
  DbRows rows;
  if (!backend_->run(std::string("SELECT ") + (countHeld ? kEntitlementColumns : kTermsColumns) +
                         " FROM entitlements e WHERE code = ?" + (lock ? backend_->lockClause() : ""),
                     {code}, &rows, error)) {
    return false;
  }
  out.reset();
  if (!rows.empty()) out = entitlementOf(rows[0]);
  return true;
}

bool checkCreationKey(const std::string& key, std::string& error) {
  // Keys must be 1 to 128 bytes, each from 0x21 to 0x7E. A byte of 0x80 or above fails the loop
  // below whether char is signed or unsigned.
  if (key.empty() || key.size() > 128) return fail(error, "the idempotency key must be 1 to 128 characters");
  for (const char c : key) {
    if (c < 0x21 || c > 0x7e) return fail(error, "the idempotency key must be printable ASCII without spaces");
  }
  return true;
}

bool Ledger::addEntitlement(const EntitlementTerms& terms, const std::string& operatorName,
                            std::int64_t asked, Entitlement& added, std::string& error) {
  std::vector<Entitlement> one;
  // A batch of one, so a single creation gets the same all-or-nothing handling as a batch.
  if (!addEntitlements({terms}, operatorName, asked, one, error)) return false;
  added = one.front();
  return true;
}

// Every code is drawn before the transaction opens, so a failing random source stops the batch
// before anything is written. All rows share one `now`. Any failure rolls back the whole batch and
// empties `added`.
bool Ledger::addEntitlements(const std::vector<EntitlementTerms>& terms, const std::string& operatorName,
                             std::int64_t asked, std::vector<Entitlement>& added, std::string& error) {
  added.clear();
  for (const EntitlementTerms& t : terms) {
    Entitlement e;
    e.code = newEntitlementCode(error);
    if (e.code.empty()) return false;
    e.terms = t;
    added.push_back(std::move(e));
  }
  std::int64_t now = 0;
  if (!backend_->beginWrite(error)) return false;
  bool ok = changeTime(asked, now, error);
  for (auto e = added.begin(); ok && e != added.end(); ++e) ok = insertEntitlement(*e, now, operatorName, "", error);
  if (ok && backend_->commit(error)) return true;
  backend_->rollback();
  added.clear();
  return false;
}

// Sets e.created to `now`. The row is written with suspended 0 and terms version 1. The caller
// owns the transaction, so when either the insert or the event fails, the caller's rollback
// removes both.
bool Ledger::insertEntitlement(Entitlement& e, std::int64_t now, const std::string& operatorName,
                               const std::string& moreDetails, std::string& error) {
  e.created = now;
  const EntitlementTerms& t = e.terms;
  LedgerEvent event;
  event.at = now;
  event.operatorName = operatorName;
  event.kind = "entitlement-added";
  event.entitlement = e.code;
  event.details = termsDetails(t);
  // Splices the notes, when there are any, and the caller's extra members in before the final
  // brace. For example, "{...\"seats\":5}" becomes "{...\"seats\":5,\"contact\":...}".
  event.details.insert(event.details.size() - 1, (hasNotes(t) ? notesDetails(t) : "") + moreDetails);
  return backend_->run("INSERT INTO entitlements (code, licensee, seats, features, bind, match_count,"
                       " ends, lease, suspended, terms_version, created, moves, moves_period, grace, notes,"
                       " contact, order_ref) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 1, ?, ?, ?, ?, ?, ?, ?)",
                       {e.code, t.licensee, num(t.seats), joined(t.features), joined(t.bind), num(t.match),
                        optNum(t.ends), optNum(t.lease), num(now), num(t.moves), num(t.movesPeriod),
                        num(t.grace), t.notes, t.contact, t.orderRef},
                       nullptr, error) &&
         appendEvent(event, error);
}

// Under the writer lock, so that of two creations with one key the second finds the first's.
bool Ledger::addEntitlement(const EntitlementTerms& terms, const CreationKey* key,
                            const std::string& operatorName, std::int64_t asked, Entitlement& added,
                            KeyUse& use, std::string& error) {
  // Starts as kNew and is changed only when an earlier use of this key is found for the same
  // token.
  use = KeyUse::kNew;
  if (!key) return addEntitlement(terms, operatorName, asked, added, error);
  if (!checkCreationKey(key->key, error)) return false;
  added = Entitlement();
  // The code is drawn before the writer lock is taken, as in addEntitlements.
  added.code = newEntitlementCode(error);
  if (added.code.empty()) return false;
  added.terms = terms;
  if (!backend_->beginWrite(error)) return false;
  DbRows earlier;
  bool ok = backend_->run("SELECT body_sha256, entitlement FROM idempotency_keys WHERE token = ? AND idem_key = ?",
                          {num(key->token), key->key}, &earlier, error);
  if (ok && !earlier.empty()) {
    // A matching body hash returns the entitlement the first call made. A different hash reads
    // nothing and leaves `added` holding the new, unsaved code and terms. Either way nothing was
    // written, so the transaction is rolled back and the call returns success.
    use = str(earlier[0][0]) == key->bodySha256 ? KeyUse::kAgain : KeyUse::kOtherBody;
    std::optional<Entitlement> made;
    ok = use == KeyUse::kOtherBody || readEntitlement(str(earlier[0][1]), false, made, error);
    if (ok && made) added = *made;
    backend_->rollback();
    return ok;
  }
  std::int64_t now = 0;
  // The event records the key, its token and the body hash, after the terms. The key row, which
  // points at the new code, is written in the same transaction, so a retry with this key finds
  // both or neither.
  ok = ok && changeTime(asked, now, error) &&
       insertEntitlement(added, now, operatorName,
                         ",\"idempotency\":{\"body\":" + jsonString(key->bodySha256) + ",\"key\":" +
                             jsonString(key->key) + ",\"token\":" + num(key->token) + "}",
                         error) &&
       backend_->run(kInsertIdempotencyKey, {num(key->token), key->key, key->bodySha256, added.code}, nullptr, error);
  if (ok && backend_->commit(error)) return true;
  backend_->rollback();
  return false;
}

bool Ledger::entitlements(std::vector<Entitlement>& out, std::string& error) {
  DbRows rows;
  // Ties on created are broken by code, so the order stays stable when rows share a creation time.
  if (!backend_->run(std::string("SELECT ") + kEntitlementColumns +
                         " FROM entitlements e ORDER BY created, code",
                     {}, &rows, error)) {
    return false;
  }
  out.clear();
  for (const DbRow& row : rows) out.push_back(entitlementOf(row));
  return true;
}

// Each filter adds one condition, and the conditions are joined with AND. Parameters are pushed in
// the same order as the placeholders: the four search patterns, then endsFrom, then endsBefore.
// The suspended filter is written literally and takes no parameter. The licensee order compares as
// text and the others as numbers.
bool Ledger::entitlementsPage(const EntitlementFilter& filter, const PageSpec& page, std::vector<Entitlement>& out,
                              PageBounds& bounds, std::string& error) {
  // Those that never end sort last, as the index entitlements_ends has them.
  static const char kEnds[] = "COALESCE(ends, 9223372036854775807)";
  KeysetList list;
  list.columns = kEntitlementColumns;
  list.from = "entitlements e";
  list.id = "code";
  list.idNumeric = false;
  list.descending = filter.descending;
  list.order = filter.order == EntitlementFilter::kCreated    ? "created"
               : filter.order == EntitlementFilter::kLicensee ? "licensee"
               : filter.order == EntitlementFilter::kEnds     ? kEnds
                                                              : "";
  list.orderNumeric = filter.order != EntitlementFilter::kLicensee;
  std::vector<std::string> where;
  if (!filter.search.empty()) {
    std::string pattern = "%";
    // Escapes LIKE's wildcards and the escape byte itself, then wraps the search in '%'. For
    // example, 50%_off becomes %50\%\_off%. The same pattern is bound to all four columns, and
    // lower() makes the match ignore case.
    for (const char c : filter.search) pattern += (c == '%' || c == '_' || c == '\\' ? "\\" : "") + std::string(1, c);
    pattern += "%";
    // The words support is given on the telephone: the licensee, the code, the order, the contact.
    where.push_back("(lower(licensee) LIKE lower(CAST(? AS TEXT)) ESCAPE '\\'"
                    " OR lower(code) LIKE lower(CAST(? AS TEXT)) ESCAPE '\\'"
                    " OR lower(order_ref) LIKE lower(CAST(? AS TEXT)) ESCAPE '\\'"
                    " OR lower(contact) LIKE lower(CAST(? AS TEXT)) ESCAPE '\\')");
    list.params = {pattern, pattern, pattern, pattern};
  }
  // endsFrom is inclusive and endsBefore exclusive. Because kEnds turns "never ends" into the
  // largest 64-bit value, such entitlements pass every endsFrom and no endsBefore.
  if (filter.endsFrom) {
    where.push_back(std::string(kEnds) + " >= CAST(? AS BIGINT)");
    list.params.push_back(num(*filter.endsFrom));
  }
  if (filter.endsBefore) {
    where.push_back(std::string(kEnds) + " < CAST(? AS BIGINT)");
    list.params.push_back(num(*filter.endsBefore));
  }
  if (filter.suspended) where.push_back(*filter.suspended ? "suspended = 1" : "suspended = 0");
  for (const std::string& condition : where) list.where += (list.where.empty() ? "" : " AND ") + condition;
  DbRows rows;
  if (!readKeysetPage(*backend_, list, page, rows, bounds, error)) return false;
  out.clear();
  for (const DbRow& row : rows) out.push_back(entitlementOf(row));
  return true;
}

bool Ledger::findEntitlement(const std::string& code, std::optional<Entitlement>& out,
                             std::string& error) {
  // An unknown code returns true with `out` empty. entitlement below turns that case into an
  // error.
  return readEntitlement(code, false, out, error);
}

bool Ledger::entitlement(const std::string& code, Entitlement& out, std::string& error) {
  std::optional<Entitlement> found;
  if (!readEntitlement(code, false, found, error)) return false;
  if (!found) return fail(error, "no entitlement " + code + " in " + name());
  out = *found;
  return true;
}

// Replaces every field, notes included, with `terms`, inside the transaction of the editing
// overload.
bool Ledger::changeEntitlement(const std::string& code, const EntitlementTerms& terms,
                               const std::string& operatorName, std::int64_t now,
                               Entitlement& changed, std::string& error) {
  const TermsEdit replace = [&terms](EntitlementTerms& edited, std::string&) {
    edited = terms;
    return true;
  };
  return changeEntitlement(code, replace, operatorName, now, changed, error);
}

// The row is locked and checked against the chain before the edit sees it. An edit that fails
// rolls everything back.
bool Ledger::changeEntitlement(const std::string& code, const TermsEdit& edit,
                               const std::string& operatorName, std::int64_t asked,
                               Entitlement& changed, std::string& error) {
  if (!backend_->beginWrite(error)) return false;
  std::int64_t now = 0;
  std::optional<Entitlement> found;
  // The terms are changed from the row as its events made it, never from one edited behind the
  // desk's back (the new event would record the edit).
  bool ok = changeTime(asked, now, error) && readEntitlement(code, true, found, error) &&
            entitlementFitsChain(code, error);
  if (ok && !found) ok = fail(error, "no entitlement " + code + " in " + name());
  EntitlementTerms terms;
  if (ok) {
    terms = found->terms;
    ok = edit(terms, error);
  }
  if (ok) {
    changed = *found;
    changed.terms = terms;
    // The terms and the notes are compared separately. The terms version goes up only when the
    // terms differ. When neither differs, nothing is written but the commit still runs, and
    // `changed` is returned as it was read.
    const bool differs = termsDetails(terms) != termsDetails(found->terms);
    const bool noted = notesDetails(terms) != notesDetails(found->terms);
    if (differs) ++changed.termsVersion;
    LedgerEvent event;
    event.at = now;
    event.operatorName = operatorName;
    event.kind = "entitlement-changed";
    event.entitlement = code;
    event.details = termsDetails(terms);
    // The notes have an event of their own, which leaves the terms' version as it is.
    LedgerEvent note = event;
    note.kind = "entitlement-noted";
    note.details = "{" + notesDetails(terms).substr(1) + "}";
    // The notes are written, with their event, before the terms. Each step runs only when its own
    // part changed.
    ok = !noted || (backend_->run("UPDATE entitlements SET notes = ?, contact = ?, order_ref = ? WHERE code = ?",
                                  {terms.notes, terms.contact, terms.orderRef, code}, nullptr, error) &&
                    appendEvent(note, error));
    ok = ok && (!differs ||
         (backend_->run("UPDATE entitlements SET licensee = ?, seats = ?, features = ?, bind = ?,"
                        " match_count = ?, ends = ?, lease = ?, terms_version = ?, moves = ?,"
                        " moves_period = ?, grace = ? WHERE code = ?",
                        {terms.licensee, num(terms.seats), joined(terms.features),
                         joined(terms.bind), num(terms.match), optNum(terms.ends),
                         optNum(terms.lease), num(changed.termsVersion), num(terms.moves),
                         num(terms.movesPeriod), num(terms.grace), code},
                        nullptr, error) &&
          appendEvent(event, error)));
  }
  if (ok && backend_->commit(error)) return true;
  backend_->rollback();
  return false;
}

// *refused is set only when the entitlement is missing or already in the requested state. Database
// failures leave it false, so callers can tell a refusal from a fault.
bool Ledger::setSuspended(const std::string& code, bool suspended, const std::string& operatorName,
                          std::int64_t asked, Entitlement& changed, std::string& error, bool* refused) {
  if (refused != nullptr) *refused = false;
  if (!backend_->beginWrite(error)) return false;
  std::int64_t now = 0;
  std::optional<Entitlement> found;
  bool ok = changeTime(asked, now, error) && readEntitlement(code, true, found, error) &&
            entitlementFitsChain(code, error);
  if (ok && (!found || found->suspended == suspended)) {
    ok = fail(error, !found ? "no entitlement " + code + " in " + name()
                            : "entitlement " + code + (suspended ? " is suspended already" : " is not suspended"));
    if (refused != nullptr) *refused = true;
  }
  if (ok) {
    changed = *found;
    changed.suspended = suspended;
    LedgerEvent event;
    event.at = now;
    event.operatorName = operatorName;
    event.kind = suspended ? "entitlement-suspended" : "entitlement-resumed";
    event.entitlement = code;
    event.details = "{}";
    ok = backend_->run("UPDATE entitlements SET suspended = ? WHERE code = ?",
                       {num(suspended ? 1 : 0), code}, nullptr, error) &&
         appendEvent(event, error);
  }
  if (ok && backend_->commit(error)) return true;
  backend_->rollback();
  return false;
}

// Suspension wins over ending. An end equal to `now` already counts as ended, which is the same
// test decideGrant refuses on.
const char* entitlementState(const Entitlement& e, std::int64_t now) {
  if (e.suspended) return "suspended";
  return e.terms.ends && *e.terms.ends <= now ? "ended" : "active";
}

// A match of 0 is shown as the number of bound components, the count decideGrant actually needs.
// The notes members are always included, even when empty. held is 0 for an entitlement read
// without the seat count.
std::string entitlementJson(const Entitlement& e, std::int64_t now) {
  return "{\"code\":" + jsonString(e.code) + ",\"licensee\":" + jsonString(e.terms.licensee) +
         ",\"status\":\"" + entitlementState(e, now) + "\"" +
         ",\"seats\":" + num(e.terms.seats) + ",\"held\":" + num(e.held) +
         ",\"features\":" + jsonList(e.terms.features) + ",\"bind\":" + jsonList(e.terms.bind) +
         ",\"match\":" + num(e.terms.match > 0 ? e.terms.match : static_cast<int>(e.terms.bind.size())) +
         ",\"ends\":" + jsonTime(e.terms.ends) + ",\"lease\":" +
         (e.terms.lease ? jsonString(leaseText(e.terms.lease)) : "null") +
         ",\"moves\":" + jsonString(formatMoves(e.terms)) + ",\"grace\":" + jsonString(formatGrace(e.terms.grace)) +
         ",\"termsVersion\":" + num(e.termsVersion) + ",\"created\":" + jsonTime(e.created) +
         notesDetails(e.terms) + "}";
}
