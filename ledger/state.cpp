// SPDX-License-Identifier: Apache-2.0
// Replaying the chain: each kind of event and the change it records.
#include "ledger/state.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "ledger/rows.h"
#include "license/strict_json.h"

using namespace ledgerrows;

namespace {

// An event's details, read member by member; a member missing or of the wrong kind is a problem
// naming the event.
class Details {
 public:
  // Parses the details strictly and keeps the result only if it is a JSON object. `at_` ("event
  // 12" for seq 12) begins every problem. `problem_` is a reference to the caller's string, so a
  // Details must not outlive the string it was given.
  Details(const LedgerEvent& event, std::string& problem) : at_("event " + num(event.seq)), problem_(problem) {
    std::string why;
    ok_ = parseStrictJson(event.details, root_, why) && root_.type == JsonValue::Type::kObject;
    if (!ok_) problem_ = at_ + ": its details are not a JSON object";
  }
  // Callers check this before reading any member: when it is false, `root_` holds whatever the
  // failed parse left.
  bool ok() const { return ok_; }
  const std::string& at() const { return at_; }
  const JsonValue& root() const { return root_; }
  bool has(const char* name) const { return root_.member(name) != nullptr; }

  // A member that is absent or not a string is reported as missing. The call returns false with
  // `problem_` set, so callers can chain these reads with && and stop at the first failure.
  bool text(const JsonValue& in, const char* name, std::string& out) const {
    const JsonValue* v = in.member(name);
    if (v == nullptr || v->type != JsonValue::Type::kString) return missing(name);
    out = v->text;
    return true;
  }
  bool text(const char* name, std::string& out) const { return text(root_, name, out); }
  // JSON null clears `out` and succeeds, but an absent member fails as missing. Callers that
  // accept an absent member check has() first.
  bool optText(const JsonValue& in, const char* name, std::optional<std::string>& out) const {
    const JsonValue* v = in.member(name);
    if (v != nullptr && v->type == JsonValue::Type::kNull) {
      out.reset();
      return true;
    }
    std::string value;
    if (!text(in, name, value)) return false;
    out = value;
    return true;
  }
  // Reads only from the top level. For example, 3 is accepted, while 3.0, 1e2 and anything beyond
  // the int64 range are reported as missing.
  bool number(const char* name, std::int64_t& out) const {
    const JsonValue* v = root_.member(name);
    return (v != nullptr && wholeNumber(*v, out)) || missing(name);
  }
  // Null means no time and clears `out`. A string that parseUtcTime rejects is reported as
  // missing, the same as a member that is absent or not a string.
  bool time(const char* name, std::optional<std::int64_t>& out) const {
    const JsonValue* v = root_.member(name);
    if (v != nullptr && v->type == JsonValue::Type::kNull) {
      out.reset();
      return true;
    }
    if (v == nullptr || v->type != JsonValue::Type::kString) return missing(name);
    out = parseUtcTime(v->text);
    return out.has_value() || missing(name);
  }
  // The machine a seat's event records, as machineJson writes it; none when it records none.
  bool machine(std::optional<std::string>& out) const {
    // When the member is absent, `out` is left as it was and the call succeeds, so a re-grant with
    // no machine keeps the seat's earlier one.
    const JsonValue* v = root_.member("machine");
    if (v == nullptr) return true;
    SeatMachine machine;
    if (!readMachine(*v, machine)) return wrong("records a machine no request gives");
    out = machineJson(machine);
    return true;
  }
  // Only an array made wholly of strings is accepted. `out` is cleared first, so a failure on a
  // later item leaves the strings read before it.
  bool words(const char* name, std::vector<std::string>& out) const {
    const JsonValue* v = root_.member(name);
    if (v == nullptr || v->type != JsonValue::Type::kArray) return missing(name);
    out.clear();
    for (const JsonValue& item : v->items) {
      if (item.type != JsonValue::Type::kString) return missing(name);
      out.push_back(item.text);
    }
    return true;
  }
  // Replaces any earlier problem with this one and always returns false, so callers can write
  // `return d.wrong(...)`. It can be const because `problem_` is a reference.
  bool wrong(const std::string& what) const {
    problem_ = at_ + " " + what;
    return false;
  }

  // Number text containing '.', 'e' or 'E' is refused before conversion. errno is reset so that
  // strtoll's ERANGE on, say, 9223372036854775808 shows as a failure, and `end` must reach the end
  // of the text.
  static bool wholeNumber(const JsonValue& v, std::int64_t& out) {
    if (v.type != JsonValue::Type::kNumber || v.text.find_first_of(".eE") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(v.text.c_str(), &end, 10);
    return errno == 0 && end != nullptr && *end == '\0';
  }

 private:
  bool missing(const char* name) const { return wrong("does not record its \"" + std::string(name) + "\""); }

  std::string at_;
  std::string& problem_;
  JsonValue root_;
  bool ok_ = false;
};

// Members are read in this order straight into `terms`, and the first failure stops the read.
// `seats` and `match` go through locals so they can be range-checked before being narrowed to int.
bool readTerms(const Details& d, EntitlementTerms& terms) {
  std::int64_t seats = 0, match = 0;
  std::optional<std::string> lease;
  if (!d.words("bind", terms.bind) || !d.time("ends", terms.ends) || !d.words("features", terms.features) ||
      !d.optText(d.root(), "lease", lease) || !d.text("licensee", terms.licensee) || !d.number("match", match) ||
      !d.number("seats", seats)) {
    return false;
  }
  // The parsers' own messages are dropped; the problem names the event instead.
  std::string ignored;
  if (lease && !parseLease(*lease, terms.lease, ignored)) return d.wrong("records a lease that is not one");
  // A recorded null clears a lease that an earlier entitlement-changed may have set.
  if (!lease) terms.lease.reset();
  // Older desks recorded no allowance of moves and no grace: theirs are the defaults.
  const EntitlementTerms defaults;
  // Defaults are formatted to text and parsed back with the same parsers as recorded values, so
  // absent and recorded members follow one path.
  std::string moves = formatMoves(defaults), grace = formatGrace(defaults.grace);
  if ((d.has("moves") && !d.text("moves", moves)) || (d.has("grace") && !d.text("grace", grace))) return false;
  if (!parseMoves(moves, terms, ignored) || !parseGrace(grace, terms.grace, ignored)) {
    return d.wrong("records an allowance of moves or a grace that is not one");
  }
  // Checked only after every member has been read: seats must be 1..1000000 and match 0..3, so 0
  // seats or a match of 4 is refused.
  if (seats < 1 || seats > 1000000 || match < 0 || match > 3) return d.wrong("records terms no desk sets");
  terms.seats = static_cast<int>(seats);
  terms.match = static_cast<int>(match);
  return true;
}

// The three notes members are required together: one missing fails the whole read.
bool readNotes(const Details& d, EntitlementTerms& terms) {
  return d.text("notes", terms.notes) && d.text("contact", terms.contact) && d.text("order", terms.orderRef);
}

StateEntitlement* entitlementOf(LedgerState& state, const LedgerEvent& event, const Details& d) {
  // An event that names no entitlement takes end() and fails with the same message as an unknown
  // code.
  const auto it = event.entitlement ? state.entitlements.find(*event.entitlement) : state.entitlements.end();
  if (it == state.entitlements.end()) {
    d.wrong("names an entitlement no event added");
    return nullptr;
  }
  return &it->second;
}

// Adds the held seat `id` to what its entitlement's grants decide on, or takes it away.
void indexHeld(StateEntitlement& e, std::int64_t id, const StateSeat& seat, bool add) {
  // Keys are the component's name and value joined by a space, as in "disk X". Removal erases
  // buckets it empties, so `byComponent` never keeps an empty set.
  for (const auto& [name, value] : stateComponents(seat)) {
    const std::string key = name + " " + value;
    if (add) {
      e.byComponent[key].insert(id);
    } else if (const auto it = e.byComponent.find(key); it != e.byComponent.end()) {
      it->second.erase(id);
      if (it->second.empty()) e.byComponent.erase(it);
    }
  }
  // `heldUntil` is keyed by (liveUntil, id), so removal must use the liveUntil the seat was added
  // with. That is why callers take a seat out before changing its fields and put it back
  // afterwards.
  if (add) {
    e.held.insert(id);
    e.heldUntil.insert({seat.liveUntil, id});
  } else {
    e.held.erase(id);
    e.heldUntil.erase({seat.liveUntil, id});
  }
}

// The seat stops being held, as `kind` ends it at `at`.
void endSeat(StateEntitlement& e, std::int64_t id, StateSeat& seat, std::int64_t at, const std::string& kind) {
  // The seat leaves the index before anything about it changes, while its liveUntil still matches
  // its `heldUntil` entry.
  indexHeld(e, id, seat, false);
  seat.released = at;
  seat.releaseKind = kind;
  if (kind == "released") e.releasingUntil.insert(seat.liveUntil);
  if (kind == "moved") e.moves.push_back(at);
}

// A seat held under the event's entitlement.
StateSeat* heldSeat(LedgerState& state, const LedgerEvent& event, std::int64_t id, const Details& d) {
  const auto it = state.seats.find(id);
  // Refused when the seat is unknown, already released or held under another entitlement than the
  // event names.
  if (it == state.seats.end() || it->second.released || !event.entitlement ||
      it->second.entitlement != *event.entitlement) {
    d.wrong("names seat " + num(id) + ", which is not held under its entitlement");
    return nullptr;
  }
  return &it->second;
}

// Handles grant, re-grant and seat-replaced. The checks run in order: the entitlement is known,
// the event names a seat and serial, and the serial has never been granted before.
bool applyGrant(LedgerState& state, const LedgerEvent& event, const Details& d) {
  StateEntitlement* e = entitlementOf(state, event, d);
  if (e == nullptr) return false;
  if (!event.seat || !event.serial) return d.wrong("does not name its seat and license");
  if (state.licenses.count(*event.serial) != 0) return d.wrong("grants license " + *event.serial + " a second time");
  std::int64_t terms = 0;
  StateLicense license;
  if (!d.text("license", license.textSha256) || !d.text("request", license.requestSha256) ||
      !d.number("terms", terms) || !d.time("expires", license.expires)) {
    return false;
  }
  // A license with no expiry keeps the seat live until kForever.
  const std::int64_t until = license.expires.value_or(kForever);
  if (event.kind == "re-grant") {
    StateSeat* seat = heldSeat(state, event, *event.seat, d);
    if (seat == nullptr) return false;
    // A renewal records the components it found changed; older desks recorded the device only.
    indexHeld(*e, *event.seat, *seat, false);
    const bool ok = d.text("device", seat->device) && (!d.has("first") || d.optText(d.root(), "first", seat->first)) &&
                    (!d.has("disk") || d.optText(d.root(), "disk", seat->disk)) && d.machine(seat->machine);
    // A renewal never shortens a seat: if liveUntil is 200 and the new license expires at 150,
    // liveUntil stays 200.
    seat->liveUntil = std::max(seat->liveUntil, until);
    seat->lastSerial = *event.serial;
    indexHeld(*e, *event.seat, *seat, true);
    if (!ok) return false;
  } else {
    // `state.seats` keeps released seats too, so a seat id is never reused.
    if (state.seats.count(*event.seat) != 0) return d.wrong("takes seat " + num(*event.seat) + ", taken before");
    if (event.kind == "seat-replaced") {
      std::int64_t replaced = 0;
      if (!d.number("replaced", replaced)) return false;
      StateSeat* old = heldSeat(state, event, replaced, d);
      if (old == nullptr) return false;
      // Older desks recorded every replacement as a move within the allowance.
      std::string move = "within";
      if (d.has("move") && !d.text("move", move)) return false;
      if (move != "within" && move != "beyond" && move != "none") return d.wrong("records a move of no known kind");
      // within becomes "moved" and is counted in `moves`. beyond becomes "moved-beyond". none
      // becomes "released" and adds to `releasingUntil`.
      endSeat(*e, replaced, *old, event.at, move == "within" ? "moved" : move == "beyond" ? "moved-beyond" : "released");
    }
    StateSeat seat;
    seat.entitlement = *event.entitlement;
    // Numbers count from 1 within each entitlement and include seats taken by replacement: the
    // third seat taken is number 3 even if the first was released.
    seat.number = ++e->seatsTaken;
    seat.taken = event.at;
    if (!d.text("device", seat.device)) return false;
    // When either first or disk is recorded, both must be present (each as a string or null).
    seat.componentsKnown = d.has("first") || d.has("disk");
    if (seat.componentsKnown &&
        (!d.optText(d.root(), "first", seat.first) || !d.optText(d.root(), "disk", seat.disk))) {
      return false;
    }
    if (!d.machine(seat.machine)) return false;
    seat.liveUntil = until;
    seat.lastSerial = *event.serial;
    // The stored copy is indexed, so its fields and its index entries agree.
    const auto placed = state.seats.emplace(*event.seat, seat).first;
    indexHeld(*e, *event.seat, placed->second, true);
  }
  // The license is recorded only after every read and check above has succeeded.
  license.entitlement = *event.entitlement;
  license.seat = *event.seat;
  license.termsVersion = static_cast<int>(terms);
  license.issued = event.at;
  license.event = event.seq;
  license.operatorName = event.operatorName;
  state.licenses.emplace(*event.serial, license);
  return true;
}

// The migration's records of what older events left out.
bool applyMigration(LedgerState& state, const Details& d) {
  // `state.schema` is raised before any records are read.
  std::int64_t from = 0, to = 0;
  if (!d.number("from", from) || !d.number("to", to)) return false;
  // A migration takes the ledger on from the version its chain stands at, never back or sideways:
  // one recorded over a newer ledger would pass its records off as older events' values.
  if (from != state.schema || to <= from || to > kLedgerSchemaVersion) {
    return d.wrong("migrates from schema version " + num(from) + " to " + num(to) + ", where the chain stands at " +
                   num(state.schema));
  }
  state.schema = static_cast<int>(to);
  if (const JsonValue* seats = d.root().member("seats")) {
    for (const auto& [id, components] : seats->members) {
      // An id like "07" or "7x" is read by strtoll as 7, but it fails the num() comparison unless
      // the chain is partial and has no seat 7, in which case it is skipped.
      const auto it = state.seats.find(std::strtoll(id.c_str(), nullptr, 10));
      if (state.partial && it == state.seats.end()) continue;
      if (it == state.seats.end() || num(it->first) != id) return d.wrong("records seat " + id + ", which no event took");
      StateSeat& seat = it->second;
      // Only held seats are in the index. They are taken out and put back around the change
      // because first and disk are part of their keys.
      StateEntitlement* held = seat.released ? nullptr : &state.entitlements[seat.entitlement];
      if (held != nullptr) indexHeld(*held, it->first, seat, false);
      const bool ok = d.optText(components, "first", seat.first) && d.optText(components, "disk", seat.disk);
      if (held != nullptr) indexHeld(*held, it->first, seat, true);
      if (!ok) return false;
      seat.componentsKnown = true;
    }
  }
  if (const JsonValue* users = d.root().member("users")) {
    for (const auto& [name, credential] : users->members) {
      const auto it = state.users.find(name);
      if (state.partial && it == state.users.end()) continue;
      // A credential here must be a string: null is refused, unlike under optText.
      if (it == state.users.end() || credential.type != JsonValue::Type::kString) {
        return d.wrong("records user " + name + ", whom no event added");
      }
      it->second.credential = credential.text;
    }
  }
  if (const JsonValue* tokens = d.root().member("tokens")) {
    for (const auto& [id, secret] : tokens->members) {
      const auto it = state.tokens.find(std::strtoll(id.c_str(), nullptr, 10));
      if (state.partial && it == state.tokens.end()) continue;
      if (it == state.tokens.end() || num(it->first) != id || secret.type != JsonValue::Type::kString) {
        return d.wrong("records token " + id + ", which no event added");
      }
      it->second.secretSha256 = secret.text;
    }
  }
  return true;
}

// applyKind passes only five kinds here, so anything that falls through to the end is
// password-changed.
bool applyUserEvent(LedgerState& state, const LedgerEvent& event, const Details& d) {
  std::string name;
  if (!d.text("name", name)) return false;
  const auto it = state.users.find(name);
  if (event.kind == "user-added") {
    if (it != state.users.end()) return d.wrong("adds user " + name + " a second time");
    StateUser user;
    user.created = event.at;
    if (!d.text("role", user.role)) return false;
    // Without a credential member the credential stays unknown until a migration records it;
    // stateComplete reports it otherwise.
    if (d.has("credential") && !d.optText(d.root(), "credential", user.credential)) return false;
    state.users.emplace(name, user);
    return true;
  }
  if (it == state.users.end()) return d.wrong("names user " + name + ", whom no event added");
  if (event.kind == "user-disabled") {
    if (it->second.disabled) return d.wrong("disables user " + name + " a second time");
    it->second.disabled = true;
    return true;
  }
  if (event.kind == "user-enabled") {
    if (!it->second.disabled) return d.wrong("enables user " + name + ", who is not disabled");
    it->second.disabled = false;
    return true;
  }
  if (event.kind == "role-changed") {
    std::string role;
    if (!d.text("role", role)) return false;
    if (role != "admin" && role != "staff" && role != "viewer") return d.wrong("gives user " + name + " no role a desk has");
    it->second.role = role;
    return true;
  }
  it->second.credential.reset();  // password-changed: unknown until recorded
  // An absent credential leaves it unknown, a null one records none, and a string records it.
  return !d.has("credential") || d.optText(d.root(), "credential", it->second.credential);
}

bool applyTokenEvent(LedgerState& state, const LedgerEvent& event, const Details& d) {
  std::int64_t id = 0;
  if (!d.number("id", id)) return false;
  const auto it = state.tokens.find(id);
  if (event.kind == "token-added") {
    if (it != state.tokens.end()) return d.wrong("adds token " + num(id) + " a second time");
    StateToken token;
    token.created = event.at;
    if (!d.text("name", token.name) || !d.text("role", token.role)) return false;
    // Admin tokens came with schema version 8: one recorded under an older schema is no desk's.
    if (token.role != "staff" && token.role != "viewer" && (token.role != "admin" || state.schema < 8)) {
      return d.wrong("gives token " + num(id) + " no role a desk of schema version " + num(state.schema) + " has");
    }
    if (d.has("secretSha256") && !d.optText(d.root(), "secretSha256", token.secretSha256)) return false;
    state.tokens.emplace(id, token);
    return true;
  }
  // Anything but token-added reaching here is token-revoked. `revoked` holds the time, so a second
  // revocation is refused.
  if (it == state.tokens.end() || it->second.revoked) return d.wrong("revokes token " + num(id) + ", which is not in use");
  it->second.revoked = event.at;
  return true;
}

// Dispatches on the event's kind. A kind not listed here fails with the kind shown, so the chain
// never skips an event it cannot replay.
bool applyKind(LedgerState& state, const LedgerEvent& event, const Details& d) {
  const std::string& kind = event.kind;
  if (kind == "ledger-created") {
    std::int64_t to = 0;
    // Only seq 1 may create the ledger, and its schema version must be between 1 and
    // kLedgerSchemaVersion.
    if (event.seq != 1 || !d.number("to", to)) return d.wrong("creates the ledger, but not as its first event");
    if (to < 1 || to > kLedgerSchemaVersion) return d.wrong("creates a ledger of schema version " + num(to));
    state.schema = static_cast<int>(to);
    return true;
  }
  if (kind == "ledger-migrated") return applyMigration(state, d);
  if (kind == "entitlement-added") {
    if (!event.entitlement || state.entitlements.count(*event.entitlement) != 0) {
      return d.wrong("adds an entitlement without a new code");
    }
    StateEntitlement e;
    e.created = event.at;
    // Notes are optional when the entitlement is added; if "notes" is present, contact and order
    // are required as well.
    if (!readTerms(d, e.terms) || (d.has("notes") && !readNotes(d, e.terms))) return false;
    state.entitlements.emplace(*event.entitlement, e);
    return true;
  }
  if (kind == "entitlement-noted") {
    StateEntitlement* e = entitlementOf(state, event, d);
    return e != nullptr && readNotes(d, e->terms);
  }
  if (kind == "entitlement-changed" || kind == "entitlement-suspended" || kind == "entitlement-resumed") {
    StateEntitlement* e = entitlementOf(state, event, d);
    if (e == nullptr) return false;
    if (kind == "entitlement-changed") {
      // The terms version rises before the new terms are read, so it counts every change event.
      ++e->termsVersion;
      return readTerms(d, e->terms);
    }
    const bool suspend = kind == "entitlement-suspended";
    if (e->suspended == suspend) return d.wrong(suspend ? "suspends a suspended entitlement" : "resumes an active entitlement");
    e->suspended = suspend;
    return true;
  }
  if (kind == "grant" || kind == "re-grant" || kind == "seat-replaced") return applyGrant(state, event, d);
  if (kind == "seat-released" || kind == "seat-lapsed") {
    StateSeat* seat = event.seat ? heldSeat(state, event, *event.seat, d) : nullptr;
    if (seat == nullptr) return event.seat ? false : d.wrong("does not name its seat");
    // heldSeat has already checked that the seat's entitlement is the event's, so this lookup
    // finds an existing entry.
    endSeat(state.entitlements[seat->entitlement], *event.seat, *seat, event.at,
            kind == "seat-released" ? "released" : "lapsed");
    return true;
  }
  if (kind == "user-added" || kind == "password-changed" || kind == "user-disabled" || kind == "user-enabled" ||
      kind == "role-changed") {
    if (!applyUserEvent(state, event, d)) return false;
    std::string name;
    // applyUserEvent has already read the name successfully, so this read succeeds. The user
    // exists by now, so [] inserts nothing.
    d.text("name", name);
    state.users[name].changed = event.seq;
    return true;
  }
  if (kind == "token-added" || kind == "token-revoked") return applyTokenEvent(state, event, d);
  // These kinds change no state but still advance seq and head in applyEvent.
  if (kind == "sign-in" || kind == "sign-in-failed" || kind == "sign-out") return true;
  return d.wrong("is of a kind no desk records (" + shownString(kind) + ")");
}

// An absent value is written as JSON null.
std::string jsonOpt(const std::optional<std::string>& text) { return text ? jsonString(*text) : "null"; }

}  // namespace

// `details` writes any problem into `problem`. The state's seq and head advance only when the
// event applies in full.
bool applyEvent(LedgerState& state, const LedgerEvent& event, std::string& problem) {
  const Details details(event, problem);
  if (!details.ok() || !applyKind(state, event, details)) return false;
  state.seq = event.seq;
  state.head = event.hash;
  return true;
}

// The device is always a component; first and disk are included only when recorded. These entries
// are the keys indexHeld builds.
std::map<std::string, std::string> stateComponents(const StateSeat& seat) {
  std::map<std::string, std::string> components = {{"device", seat.device}};
  if (seat.first) components["first"] = *seat.first;
  if (seat.disk) components["disk"] = *seat.disk;
  return components;
}

// Reports only the first gap, checking seats, then users, then tokens, each in key order.
bool stateComplete(const LedgerState& state, std::string& problem) {
  for (const auto& [id, seat] : state.seats) {
    if (!seat.componentsKnown) return fail(problem, "no event records the components of seat " + num(id));
  }
  for (const auto& [name, user] : state.users) {
    if (!user.credential) return fail(problem, "no event records the password of user " + shownName(name));
  }
  for (const auto& [id, token] : state.tokens) {
    if (!token.secretSha256) return fail(problem, "no event records the secret of token " + num(id));
  }
  return true;
}

// The text begins with a comma and leaves the outer object open, so it can follow other members
// inside an event's details. For example:
// ,"seats":{"3":{"disk":null,"first":"x"}},"tokens":{},"users":{"u":null}.
std::string migrationRecords(const std::map<std::int64_t, StateSeat>& seats,
                             const std::map<std::string, StateUser>& users,
                             const std::map<std::int64_t, StateToken>& tokens) {
  std::string out = ",\"seats\":{";
  for (const auto& [id, seat] : seats) {
    // A '{' as the last character marks the first entry of a map, which takes no comma. Ids are
    // written as decimal text, the only form applyMigration's comparison with num() accepts.
    out += (out.back() == '{' ? "\"" : ",\"") + num(id) + "\":{\"disk\":" + jsonOpt(seat.disk) +
           ",\"first\":" + jsonOpt(seat.first) + "}";
  }
  out += "},\"tokens\":{";
  for (const auto& [id, token] : tokens) {
    out += (out.back() == '{' ? "\"" : ",\"") + num(id) + "\":" + jsonOpt(token.secretSha256);
  }
  out += "},\"users\":{";
  for (const auto& [name, user] : users) {
    out += (out.back() == '{' ? "" : ",") + jsonString(name) + ":" + jsonOpt(user.credential);
  }
  return out + "}";
}
