// SPDX-License-Identifier: Apache-2.0
// The vendor's ledger: what was sold (entitlements), which machines hold its seats, every license
// granted, and every change as an event in a hash chain. It decides grants in one transaction
// each, so that no number of desks granting at once can seat more machines than were sold. It
// prints nothing: the caller opens requests, signs, and tells people what happened.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "check/include/activation/check.h"
#include "opening/request_check.h"
#include "ledger/backend.h"
#include "ledger/chain.h"
#include "license/license_payload.h"

constexpr int kLedgerSchemaVersion = 8;
constexpr int kDefaultBusyMs = 10000;
// What the desk's signing key derives the ledger's check secret for (Ledger::setCheckSecret).
constexpr char kLedgerCheckPurpose[] = "ledger check";

// What an entitlement grants each license.
struct EntitlementTerms {
  std::string licensee;
  int seats = 1;
  std::vector<std::string> features;          // in byte order
  std::vector<std::string> bind = {"device"};  // among device, first, disk
  int match = 0;                              // 0: every bound component
  std::optional<std::int64_t> ends;           // none: never
  std::optional<std::int64_t> lease;          // seconds a license lasts from its grant; none: to the end
  // Moves: a held seat given to another machine while its license still runs. At most `moves`
  // in any `movesPeriod` seconds (0 moves: none without staff's say).
  int moves = 3;
  std::int64_t movesPeriod = 365 * 86400;
  // A held seat whose licenses all ended more than `grace` seconds ago is lapsed: the next
  // grant that needs a seat takes it.
  std::int64_t grace = 7 * 86400;
  // What staff keep about the sale: free-text notes, the customer's contact (an e-mail address)
  // and the order it came from. In no license, and no change of the terms: changing them leaves
  // the terms' version, and so every license granted, as they are.
  std::string notes, contact, orderRef;
};
constexpr std::size_t kMaxNotesSize = 4000;
constexpr std::size_t kMaxOrderRefSize = 200;

// An entitlement an API client may ask for again after a timeout: the token that asks, the key
// it gave (its Idempotency-Key) and the SHA-256 of what it sent. One token's key makes one
// entitlement, however often it is sent.
struct CreationKey {
  std::int64_t token = 0;
  std::string key;  // 1 to 128 printable ASCII characters (checkCreationKey)
  std::string bodySha256;
};
// What became of a creation with a key: an entitlement made, the one the key made before (the
// same body again), or none, the key having been given before with another body.
enum class KeyUse { kNew, kAgain, kOtherBody };
bool checkCreationKey(const std::string& key, std::string& error);

struct Entitlement {
  std::string code;
  EntitlementTerms terms;
  bool suspended = false;
  int termsVersion = 1;  // raised by each change of terms
  std::int64_t created = 0;
  int held = 0;  // seats held now
};

struct JsonValue;

// A machine as its request gave it, for people: its hardware addresses and its disk, which the
// components (their MD5 fingerprints) are made from. Each value as the request checker lets it
// through, and no longer: addresses of 17 characters (the first may be empty or all zero), the
// disk's serial number and model as long as the disk's identity holds them.
struct SeatMachine {
  std::string mac, firstMac, disk, diskModel;
};
// The machine of a verified request's members.
SeatMachine requestMachine(const RequestMembers& members);
// The machine as one line of JSON, its members in byte order (how a seat's row and its event keep
// it), and read back: false for text that is not such an object or holds a value longer than a
// request's.
std::string machineJson(const SeatMachine& machine);
bool readMachine(const std::string& json, SeatMachine& machine);
bool readMachine(const JsonValue& root, SeatMachine& machine);

struct Seat {
  std::int64_t id = 0;  // the ledger's own, in every entitlement's events
  std::string entitlement;
  // Its number within its entitlement, as people name it ("seat 2 of CODE"): 1, 2, 3, ... in the
  // order its seats were taken, never given again.
  std::int64_t number = 0;
  std::map<std::string, std::string> components;  // device always; first and disk when known
  std::optional<SeatMachine> machine;  // none for seats taken before desks kept it
  std::int64_t taken = 0;
  std::optional<std::int64_t> released;
  std::string releaseKind;  // when released: "released", "moved", "moved-beyond", "lapsed"
  std::optional<std::int64_t> liveUntil;  // when its last license ends; none: never
  int licenses = 0;
};

// Every component a request offers, as a seat records them: the device always, first and disk
// when it has them.
std::map<std::string, std::string> offeredComponents(const RequestMembers& members);

// Where a seat stands at `now`, under an entitlement whose grace is `grace`: "held", "lapsed"
// (held, its licenses ended more than the grace ago), "releasing" (released, a license still
// runs: it counts until then), "released", "moved" (its machine's license runs on, within the
// allowance of moves) or "moved-beyond" (the same, beyond it).
std::string seatState(const Seat& seat, std::int64_t grace, std::int64_t now);
// How many of its allowance of moves an entitlement whose seats (released ones among them) are
// `seats` has left at `now`.
int movesLeft(const std::vector<Seat>& seats, const EntitlementTerms& terms, std::int64_t now);

// Whether a license that ends at `until` (INT64_MAX for never) may still be valid to a check at
// `now`: up to and including its last second, and while a license granted now, valid to a check
// from the clock drift it allows before its start, could overlap it.
constexpr std::int64_t kCheckClockDrift = ACTIVATION_CHECK_CLOCK_DRIFT;
inline bool licenseRuns(std::int64_t until, std::int64_t now) { return until >= now - kCheckClockDrift; }

struct LicenseRecord {
  std::string serial, entitlement;
  std::int64_t seat = 0;        // the seat's id
  std::int64_t seatNumber = 0;  // its number within the entitlement
  std::string requestSha256, text;
  std::int64_t issued = 0;
  std::optional<std::int64_t> expires;
  std::string operatorName;
  bool superseded = false;  // a newer license of its seat exists (read by licensesPage only)
};
// The payload inside the armoured license `text`; false with `problem` for a damaged one.
bool parseLicensePayloadOf(const std::string& text, LicensePayload& payload, std::string& problem);
// "expired" (its expiry passed), "superseded" (a newer license of its seat exists) or "live".
const char* licenseState(const LicenseRecord& license, std::int64_t now);

// One grant asked for: the verified request and the file's hash.
struct GrantRequest {
  std::string code;
  RequestMembers members;
  std::string requestSha256;
  std::optional<std::int64_t> replaceSeat;  // its number within the entitlement
  bool beyondAllowance = false;  // a move beyond the entitlement's allowance, on staff's say
  std::string operatorName;
  std::int64_t now = 0;  // when the ledger has no clock (Ledger::setClock)
};

struct SeatMatch {
  Seat seat;
  int matching = 0, bound = 0;  // bound components the request shares with the seat
  std::string likely;           // what it suggests, a phrase
};

struct GrantOutcome {
  enum Kind { kRefused, kSameAgain, kRenewed, kSeated, kReplaced } kind = kRefused;
  // Why it was refused, for callers that word it for others than the ledger's keeper.
  enum Refusal {
    kNotRefused,
    kUnknownEntitlement,
    kSuspended,
    kEnded,
    kComponentsMissing,
    kSeatNotHeld,
    kNoFreeSeat,
    kTwoSeats,     // the machine matches two seats: staff tell which it is
    kMovesSpent    // a move beyond the allowance
  } why = kNotRefused;
  std::string refusal;              // when refused: a sentence
  std::vector<SeatMatch> seated;    // when refused for want of a free seat
  LicenseRecord license;            // otherwise: what the request holds now
  LicensePayload payload;
  std::optional<std::int64_t> replacedSeat;  // its number within the entitlement
  std::optional<std::int64_t> replacedUntil;  // a move: when the replaced machine's license ends
  std::string moved;  // a move: what becomes of the machine it leaves, a sentence
  std::string note;                           // granted with fewer components than bound: which, a sentence
  std::vector<std::int64_t> lapsed;           // seats found lapsed and freed for this grant, by number
};

// Signs `payload` into the whole license file's text; "" when signing fails.
using LicenseSigner = std::function<std::string(const LicensePayload& payload)>;

// Someone who signs in to the web desk. Roles: admin (everything, users too), staff (changes
// entitlements and grants), viewer (sees everything, changes nothing).
struct DeskUser {
  std::string name, role;
  bool disabled = false;
  std::int64_t created = 0;
  std::string credential;  // the SHA-256 of the password's hash: another when the password changes
  // The event that added or last changed the user (password, role, disabled or enabled): another
  // after every change. Set by signIn and verifiedUser, from the events.
  std::int64_t changed = 0;
};

// A script's key to the desk's API: only the SHA-256 of its secret is kept. Roles: admin (what staff
// may, and users and tokens too), staff, viewer.
struct ApiToken {
  std::int64_t id = 0;
  std::string name, role;
  std::int64_t created = 0;
  std::optional<std::int64_t> revoked;
};

struct ChainCheck {
  bool intact = true;
  std::int64_t events = 0;
  std::optional<std::int64_t> firstBad;  // the seq of the first event that does not fit; none when
                                         // the chain holds but a row of the tables does not fit it
  std::string problem;                   // why, a sentence
  std::string head;                      // the hash of the last event, when intact
};

// Whether a ledger's address names a PostgreSQL server ("postgresql://..." or "postgres://...");
// any other address is an SQLite file, whose path sqlitePath gives ("sqlite:PATH" or PATH).
bool isPostgresAddress(const std::string& address);
std::string sqlitePath(const std::string& address);
// The file an SQLite ledger's address names, its links followed: the file SQLite opens and keeps
// its journal files beside. "" for a PostgreSQL address, or when its folder cannot be found.
std::string sqliteFile(const std::string& address);
// The folder `path` names a file in: "." for a bare name.
std::string folderOf(const std::string& path);
// False with `error` set for an address that is neither, such as a mistyped server address (which
// is then not repeated: it may hold a password).
bool checkLedgerAddress(const std::string& address, std::string& error);

// A list read a page at a time (keyset paging): a page starts after, or ends before, the row
// whose key it is given, so that a page deep in a list costs what the first does. A key is the
// row's value in the list's order (a number as decimal text; "" where the list is in the order
// of the rows' own keys) and the row's own key (a code, or a number).
struct PageKey {
  std::string value, id;
};
struct PageSpec {
  std::size_t limit = 50;
  std::optional<PageKey> from;  // none: the first page
  bool before = false;          // the rows before `from` in the list's order, not those after it
};
// The keys of a page's first and last rows, each when the list has rows before or after it.
struct PageBounds {
  std::optional<PageKey> previous, next;
};

// An entitlements' list: its order, and which entitlements it holds.
struct EntitlementFilter {
  enum Order { kCreated, kLicensee, kEnds, kCode } order = kCreated;
  bool descending = true;
  std::string search;                                // in the licensee or the code, case aside
  std::optional<std::int64_t> endsFrom, endsBefore;  // ends at or after, and before
  std::optional<bool> suspended;                     // suspended, or not; none: either
};
// An events' list, newest first: events of one kind, by one user, about one entitlement, and at
// or after `from` and before `before`.
struct EventFilter {
  std::string kind, operatorName, entitlement;
  std::optional<std::int64_t> from, before;
};
// The kinds of event desks record.
const std::vector<std::string>& eventKinds();

struct LedgerState;
struct VerifiedScopes;

// A ledger as an export carries it: its events, and what the chain keeps only the SHA-256 of.
struct LedgerImport {
  std::vector<LedgerEvent> events;
  std::map<std::string, std::string> licenses;   // serial: the license's text
  std::map<std::string, std::string> passwords;  // user: the password's Argon2id hash
};

// A ledger is used by one thread at a time; each desk's thread opens its own.
class Ledger {
 public:
  ~Ledger();
  // Opens the ledger at `address`: "sqlite:PATH", "postgresql://..." (or "postgres://..."), or a
  // bare path for SQLite. But for kCreate, the ledger must exist and hold this tool's schema: an
  // older one is migrated only by init. kRead opens it read-only.
  static std::unique_ptr<Ledger> open(const std::string& address, LedgerAccess access, int busyMs,
                                      std::string& error);
  static std::unique_ptr<Ledger> open(const std::string& address, bool creating, int busyMs,
                                      std::string& error) {
    return open(address, creating ? LedgerAccess::kCreate : LedgerAccess::kWrite, busyMs, error);
  }

  // Creates the schema in a new ledger (an empty database), or migrates an older one. `from` is
  // the version found (0 for none). False with `error` set, the ledger unchanged.
  bool init(const std::string& operatorName, std::int64_t now, int& from, std::string& error);

  const std::string& name() const { return backend_->name(); }
  const char* kind() const { return backend_->kind(); }

  bool addEntitlement(const EntitlementTerms& terms, const std::string& operatorName,
                      std::int64_t now, Entitlement& added, std::string& error);
  // Each of `terms` (checked already) added in one transaction: all of them, or none.
  bool addEntitlements(const std::vector<EntitlementTerms>& terms, const std::string& operatorName,
                       std::int64_t now, std::vector<Entitlement>& added, std::string& error);
  // The same, once for `key` (when given): the key's token gave it before, `use` says so, `added`
  // is the entitlement it made then (as it stands now), and nothing is written.
  bool addEntitlement(const EntitlementTerms& terms, const CreationKey* key, const std::string& operatorName,
                      std::int64_t now, Entitlement& added, KeyUse& use, std::string& error);
  bool entitlements(std::vector<Entitlement>& out, std::string& error);
  // False with `error` set for an unknown code too.
  // `out` empty for a code no entitlement has; false only for a fault.
  bool findEntitlement(const std::string& code, std::optional<Entitlement>& out, std::string& error);
  bool entitlement(const std::string& code, Entitlement& out, std::string& error);
  // Replaces the terms of `code` by `terms`, raising its terms version when they differ.
  bool changeEntitlement(const std::string& code, const EntitlementTerms& terms,
                         const std::string& operatorName, std::int64_t now, Entitlement& changed,
                         std::string& error);
  // Changes the terms of `code` by `edit`, which is given the terms as they stand under the
  // writer lock, so that no other desk's change between the read and the write is lost. An edit
  // that returns false (its `error` set) leaves the ledger unchanged.
  using TermsEdit = std::function<bool(EntitlementTerms& terms, std::string& error)>;
  bool changeEntitlement(const std::string& code, const TermsEdit& edit,
                         const std::string& operatorName, std::int64_t now, Entitlement& changed,
                         std::string& error);
  // `refused` (when given) is set when the entitlement is missing or already in that state.
  bool setSuspended(const std::string& code, bool suspended, const std::string& operatorName,
                    std::int64_t now, Entitlement& changed, std::string& error, bool* refused = nullptr);

  // Decides and records a grant in one transaction. False only for a fault of the ledger
  // (`error` set); a refusal is an outcome, and leaves the ledger unchanged.
  bool grant(const GrantRequest& request, const LicenseSigner& sign, GrantOutcome& outcome,
             std::string& error);
  // Decides and records several grants, in their order, in one transaction with one commit (so
  // one sync of the ledger for all of them): each decision sees those before it. False for a
  // fault of the ledger, which records none of them.
  bool grantAll(const std::vector<GrantRequest>& requests, const LicenseSigner& sign,
                std::vector<GrantOutcome>& outcomes, std::string& error);

  // How the machine of `members` compares, component by component, with each machine holding a
  // seat of `code` (bound components only); `seated` empty when it holds none.
  bool resemblance(const std::string& code, const RequestMembers& members,
                   std::vector<SeatMatch>& seated, std::string& error);

  // The seats of `code`, the released ones too when `all`.
  bool seats(const std::string& code, bool all, std::vector<Seat>& out, std::string& error);
  // Frees seat `number` of the entitlement `code`; its licenses stay recorded. False with `error`
  // set, and `refused` (when given) true for an entitlement or a seat that is not there or a seat
  // released already, false for a fault.
  bool release(const std::string& code, std::int64_t number, const std::string& operatorName, std::int64_t now,
               Seat& released, std::string& error, bool* refused = nullptr);
  bool license(const std::string& serial, LicenseRecord& out, std::string& error);
  bool licenses(std::vector<LicenseRecord>& out, std::string& error);
  bool events(std::vector<LedgerEvent>& out, std::string& error);
  // Pages of the lists the desk shows (see PageSpec): entitlements; events, newest first; and of
  // the entitlement `code`, its seats and its licenses, newest first.
  bool entitlementsPage(const EntitlementFilter& filter, const PageSpec& page, std::vector<Entitlement>& out,
                        PageBounds& bounds, std::string& error);
  bool eventsPage(const EventFilter& filter, const PageSpec& page, std::vector<LedgerEvent>& out,
                  PageBounds& bounds, std::string& error);
  bool seatsPage(const std::string& code, const PageSpec& page, std::vector<Seat>& out, PageBounds& bounds,
                 std::string& error);
  bool licensesPage(const std::string& code, const PageSpec& page, std::vector<LicenseRecord>& out,
                    PageBounds& bounds, std::string& error);
  // The seats of `code` moved to another machine after `since`: what movesLeft counts.
  bool movedSince(const std::string& code, std::int64_t since, std::vector<Seat>& out, std::string& error);
  // Runs `reads` (calls of the reading functions above) inside one read transaction, so that all
  // of them see the ledger as it stood at one moment while other desks write.
  bool readConsistently(const std::function<bool(std::string& error)>& reads, std::string& error);
  // Checks the chain of events from the first, its recorded end, that every license's grant event
  // is in it, with `expect` (the head's hash, kept elsewhere earlier) that the chain still holds
  // that event, and that the tables hold exactly the state its events replay into. False only
  // for a fault; a ledger that does not verify is `check.intact` false with the first event that
  // does not fit, or the first row that no event explains.
  bool verify(ChainCheck& check, const std::optional<std::string>& expect, std::string& error);
  bool verify(ChainCheck& check, std::string& error) { return verify(check, std::nullopt, error); }
  bool backupTo(const std::string& path, std::string& error) { return backend_->backupTo(path, error); }
  // A secret of the desk's (derived from its signing key) with which the ledger keeps, for each
  // part a decision rests on, a mark of what was verified, one only a holder of the secret can
  // make: a new desk process checks the chain from that mark on, not from its first event.
  // Without it, each new desk process walks the whole chain once.
  void setCheckSecret(std::string secret) { checkSecret_ = std::move(secret); }
  // The clock a change is dated by: read after the writer lock is taken, in place of the `now`
  // the caller gives; no change is dated before the last event. Without one, `now` is taken.
  using Clock = std::int64_t (*)();
  void setClock(Clock clock) { clock_ = clock; }
  // Builds the ledger `in` was exported from, in a new file or an empty database (opened with
  // kCreate): its events as they were, byte for byte, and the tables as they replay into, with
  // the license texts and password hashes whose SHA-256 the events record. Refused, nothing
  // written, when the chain does not verify, a text or hash does not fit its event, or the
  // ledger holds anything. `check` is the new ledger's verification.
  // `agrees`, called in the transaction before it is kept, may refuse what was built (the
  // caller compares it with the rest of the export).
  bool importLedger(const LedgerImport& in, const std::function<bool(std::string& error)>& agrees,
                    ChainCheck& check, std::string& error);

  // Users and API tokens (users.cpp). Each change is an event in the chain. Passwords are hashed
  // and verified with Argon2id (about 0.1 s each) before any transaction begins, never under the
  // writer lock. A name is 1 to 64 of a-z, 0-9, '.', '_', '-', '+' and '@', starting with a
  // letter or digit (a word or an e-mail address); a password 8 to 1024 bytes, no control character among them.
  // `refused` (when given) is set for a change the ledger's state refuses: a name taken, a user
  // no one added, a user disabled already, the last admin; not for a fault, nor for bad input.
  bool addUser(const std::string& name, const std::string& role, const std::string& password,
               const std::string& operatorName, std::int64_t now, DeskUser& added,
               std::string& error, bool* refused = nullptr);
  bool setPassword(const std::string& name, const std::string& password,
                   const std::string& operatorName, std::int64_t now, std::string& error,
                   bool* refused = nullptr);
  // A user disabled, enabled again or given another role (admin, staff or viewer), each an event.
  // None of them leaves the desk without an admin who can sign in.
  bool disableUser(const std::string& name, const std::string& operatorName, std::int64_t now,
                   std::string& error, bool* refused = nullptr);
  bool enableUser(const std::string& name, const std::string& operatorName, std::int64_t now,
                  std::string& error, bool* refused = nullptr);
  bool changeRole(const std::string& name, const std::string& role, const std::string& operatorName,
                  std::int64_t now, std::string& error, bool* refused = nullptr);
  // A user's changes at once, in one transaction, or none of them: enabled (`disabled` false),
  // given `role`, disabled (`disabled` true) and given `password`, each that changes something
  // an event of its own, in that order; what changes nothing is left out. Refused whole when the
  // user was (or, enabled first, became) an admin who can sign in and would no longer be one,
  // with no other such admin.
  bool updateUser(const std::string& name, const std::optional<bool>& disabled,
                  const std::optional<std::string>& role, const std::optional<std::string>& password,
                  const std::string& operatorName, std::int64_t now, std::string& error,
                  bool* refused = nullptr);
  bool users(std::vector<DeskUser>& out, std::string& error);
  // `out` empty for a name no user has.
  bool user(const std::string& name, std::optional<DeskUser>& out, std::string& error);
  // The same, its row checked against the users' events first (as a sign-in checks it): for a
  // desk that goes on trusting a session only while its user stands as the events made them.
  bool verifiedUser(const std::string& name, std::optional<DeskUser>& out, std::string& error);
  // True with `user` set when `password` is the password of `name` and the user is not disabled;
  // true with `user` empty when refused, for whatever reason (an unknown name costs the same
  // Argon2id verification as a known one). Records "sign-in" or "sign-in-failed" with `address`
  // and the name tried. False only for a fault of the ledger.
  bool signIn(const std::string& name, const std::string& password, const std::string& address,
              std::int64_t now, std::optional<DeskUser>& user, std::string& error);
  bool signOut(const std::string& name, const std::string& address, std::int64_t now,
               std::string& error);
  // A new token and its secret ("adt_" and 43 characters of base64url), shown only now.
  bool addToken(const std::string& name, const std::string& role, const std::string& operatorName,
                std::int64_t now, ApiToken& added, std::string& secret, std::string& error);
  bool tokens(std::vector<ApiToken>& out, std::string& error);
  // What an export carries beside users and tokens: each user's password hash (Argon2id) and
  // each token's secret's SHA-256.
  bool secretHashes(std::map<std::string, std::string>& passwords, std::map<std::int64_t, std::string>& tokens,
                    std::string& error);
  // `refused` as for users: a token no one made, or one revoked already.
  bool revokeToken(std::int64_t id, const std::string& operatorName, std::int64_t now,
                   std::string& error, bool* refused = nullptr);
  // The token whose secret is `secret`; empty for a secret of no token or of a revoked one.
  bool tokenFor(const std::string& secret, std::optional<ApiToken>& out, std::string& error);

 private:
  explicit Ledger(std::unique_ptr<LedgerBackend> backend);
  bool schemaVersion(int& version, std::string& error);
  bool checkSchema(std::string& error, bool olderToo = false);
  bool mayBuildHere(int& from, std::string& error);
  bool buildSchema(int from, std::string& error);
  // Whether the chain verifies and stands at schema `version`, as the ledger says.
  bool chainStandsAt(int version, std::string& error);
  bool verifyHere(ChainCheck& check, const std::optional<std::string>& expect, std::string& error);
  // What the events of older desks left out, for the migration event: JSON members.
  bool olderRecords(std::string& records, std::string& error);
  bool appendEvent(LedgerEvent event, std::string& error);
  // Writes the batch's chain head to its row, when the batch appended events since it was written.
  bool writeBatchHead(std::string& error);
  // Sets `user`'s changed from the users' replayed events (nothing for none).
  bool stampChanged(std::optional<DeskUser>& user, std::string& error);
  // One change of a user: `kind` the event (user-disabled, user-enabled, role-changed).
  bool changeUser(const std::string& name, const std::string& kind, const std::string& role,
                  const std::string& operatorName, std::int64_t now, std::string& error, bool* refused);
  // The events after `seq`, in order; the first `limit` of them when it is not 0.
  bool eventsAfter(std::int64_t seq, std::vector<LedgerEvent>& out, std::string& error, std::size_t limit = 0);
  // Events read to be shown: the numbers of the seats their replacements name.
  bool numberReplacedSeats(std::vector<LedgerEvent>& events, std::string& error);
  // Inside a transaction, before a decision (checks.cpp): the rows it rests on fit the events
  // that made them, replayed from the last one verified. A row that does not fit is an error,
  // and nothing is decided.
  LedgerState* caughtUp(const std::string& scope, const std::string& code, std::string& error);
  bool hashAt(std::int64_t seq, DbValue& hash, std::string& error);
  // An event this desk appended, the one after the chain it walked: applied to its entitlement's
  // replay when that replay was caught up to the event before (rolled back, it is found out of
  // place and replayed afresh).
  void applyOwnEvent(const LedgerEvent& event);
  bool walkFrom(std::int64_t from, const std::string& fromHash, std::string& error);
  std::string checkMark(const std::string& scope, std::int64_t seq, const std::string& hash,
                        const std::string& digest) const;
  bool keepMark(const std::string& key, const LedgerState& state, std::string& error);
  bool unfit(const std::string& scope, const std::string& problem, std::string& error);
  // The rows a decision under `code` reads: its row, the number of seats it holds, and `seats`.
  // `replayed`, when given, is the state its events replay into, which the decision is made on.
  bool entitlementFitsChain(const std::string& code, std::string& error, const std::vector<std::int64_t>& seats = {},
                            const LedgerState** replayed = nullptr);
  // The seats `ids` and the licenses `serials` of `code` fit `state`, the replay of its events
  // that entitlementFitsChain gave in this transaction; each is read in one statement for all.
  // The licenses' rows found, as the licenses' table gives them, are left in `rows`, in the order
  // of `serials`, when it is given.
  bool seatsFitChain(const std::string& code, const LedgerState& state, const std::vector<std::int64_t>& ids,
                     std::string& error);
  bool licensesFitChain(const std::string& code, const LedgerState& state, const std::vector<std::string>& serials,
                        std::string& error, DbRows* rows = nullptr);
  // `keep`: move the part's mark (only in a transaction that writes).
  bool userFitsChain(const std::string& name, std::string& error, bool keep = true);
  bool tokenFitsChain(const std::string& secretSha256, std::string& error);
  bool tokensFitChain(std::string& error);
  // `countHeld`: with the number of seats held (else 0).
  bool readEntitlement(const std::string& code, bool lock, std::optional<Entitlement>& out,
                       std::string& error, bool countHeld = true);
  bool heldSeats(const std::string& code, std::vector<Seat>& out, std::string& error);
  // Inside a write transaction: the time the change is dated by (see setClock).
  bool changeTime(std::int64_t asked, std::int64_t& now, std::string& error);
  bool decideGrant(const GrantRequest& request, const LicenseSigner& sign, GrantOutcome& outcome,
                   std::string& error);
  // In a batch, before its first decision under `code`: the seats that the machines of its
  // requests under `code` hold, and their last licenses, checked against `state` in one read of
  // each table, rather than two reads a renewal.
  bool checkSeatsHeld(const std::string& code, const EntitlementTerms& terms, const LedgerState& state,
                      std::string& error);
  // Inside a write transaction: `e` (its code and terms) recorded at `now`, its event's details
  // the terms and `moreDetails` (JSON members, each after a comma).
  bool insertEntitlement(Entitlement& e, std::int64_t now, const std::string& operatorName,
                         const std::string& moreDetails, std::string& error);

  std::unique_ptr<LedgerBackend> backend_;
  std::unique_ptr<VerifiedScopes> verified_;  // what was verified, by scope
  // In a transaction deciding several grants, what it read or wrote itself: no one else writes
  // until it ends, and each of its own writes comes with the event that changes the replay alike,
  // so the entitlements', seats' and licenses' rows are checked once, and the terms, the chain's
  // end and time and the next seat number are not read again.
  struct BatchMemo {
    std::set<std::string> fit;
    std::set<std::string> caught;            // the parts caught up with the chain in this batch
    std::map<std::string, Entitlement> terms;
    std::optional<std::string> head;         // the chain head's value
    bool headUnwritten = false;              // `head` is ahead of the chain head's row
    std::optional<std::int64_t> lastTime;    // of the last event
    std::optional<std::int64_t> nextSeat;
    const std::vector<GrantRequest>* requests = nullptr;  // the batch's
    std::set<std::string> heldChecked;            // entitlements whose requests' seats were checked
    std::set<std::int64_t> seatsFit;              // seats whose rows fitted the chain in this batch
    std::map<std::string, DbRow> licenses;        // licenses that did, by serial, as read
    // No trigger or rule in the ledger: the batch's writes change only what their events record,
    // so the rows above, and the entitlements in `fit`, are not read again. Otherwise each
    // decision reads its rows as a grant alone would.
    bool rowsKept = false;
  };
  BatchMemo* batch_ = nullptr;
  std::int64_t lastAppended_ = 0;  // the event appendEvent recorded last
  std::string checkSecret_;
  Clock clock_ = nullptr;
};

// `text` of --lease: a whole number of days followed by "d" (1d to 36500d), or "none".
bool parseLease(const std::string& text, std::optional<std::int64_t>& lease, std::string& error);
// The lease for people: "30d", or "none".
std::string leaseText(const std::optional<std::int64_t>& lease);
// `text` of --moves: "N/Pd", N moves (0 to 1000) in P days (1 to 36500), into `terms`.
bool parseMoves(const std::string& text, EntitlementTerms& terms, std::string& error);
std::string formatMoves(const EntitlementTerms& terms);
// `text` of --grace: a whole number of days followed by "d" (0d to 36500d).
bool parseGrace(const std::string& text, std::int64_t& grace, std::string& error);
std::string formatGrace(std::int64_t grace);

// Checks terms as a whole at `now`: licensee, seats (1 to 1,000,000), features, the binding and
// its match, and an end not already past. Sorts the features.
bool checkEntitlementTerms(EntitlementTerms& terms, std::int64_t now, std::string& error);
// Checks terms an edit made of `before`: as checkEntitlementTerms, unless the edit changed only
// the notes, contact or order, which are then checked alone (an entitlement that has ended, or
// whose terms an older desk allowed, may still be noted).
bool checkEntitlementChange(const EntitlementTerms& before, EntitlementTerms& after, std::int64_t now,
                            std::string& error);

// Whether `name` may name a user or a token, and `role` a user's or a token's (admin, staff,
// viewer); false with `error` a sentence otherwise.
bool checkUserName(const std::string& name, std::string& error);
bool checkUserRole(const std::string& role, std::string& error);
// Whether `password` is 8 to 1024 bytes without a control character; false with `error` a
// sentence otherwise.
bool checkPassword(const std::string& password, std::string& error);

// The JSON object of a user and of a token (never its secret), one line without newline.
std::string userJson(const DeskUser& user);
std::string tokenJson(const ApiToken& token);

// The JSON object of an entitlement, a seat, a license and an event, one line without newline.
// "suspended", "ended" (its term over at `now`) or "active".
const char* entitlementState(const Entitlement& entitlement, std::int64_t now);
std::string entitlementJson(const Entitlement& entitlement, std::int64_t now);
// `state`, when given, is the seat's state now (seatState); an export leaves it out.
std::string seatJson(const Seat& seat, const std::string& state = "");
std::string licenseJson(const LicenseRecord& license, bool withText);
std::string eventJson(const LedgerEvent& event);
