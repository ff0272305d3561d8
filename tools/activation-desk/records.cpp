// SPDX-License-Identifier: Apache-2.0
// activation-desk init, log, export, import and backup: the ledger as a whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/activation-desk/commands.h"
#include "license/strict_json.h"
#include "license/utc_time.h"
#include "text/text_escape.h"

namespace deskcli {
namespace {

// Makes the folders above a new SQLite ledger (only the owner may enter the last one), naming
// in `made` those it made.
bool makeFolders(const std::string& address, std::vector<std::string>& made, std::string& error) {
  if (!checkLedgerAddress(address, error)) return false;
  // An address that isPostgresAddress accepts needs no folders, so nothing is made and `made`
  // stays empty.
  if (isPostgresAddress(address)) return true;
  std::string path = sqlitePath(address);
  // Each slash after the first character ends one folder to make, so a leading slash gives no
  // empty name and the last part, the file itself, is never made: "/var/desk/ledger.db" tries
  // "/var" and then "/var/desk". Every folder made gets mode 0700, subject to the umask.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    // A folder that already exists (EEXIST) is passed over and is not named in `made`, so a later
    // undo never removes it.
    if (mkdir(folder.c_str(), 0700) == 0) {
      made.push_back(folder);
    } else if (errno != EEXIST) {
      error = shownName(folder) + ": cannot be made: " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// Takes away the folders made for a ledger that was then refused: those left empty.
void unmakeFolders(const std::vector<std::string>& made) {
  // Deepest first, so a parent is already empty when its turn comes; rmdir takes away only empty
  // folders, so one that has gained files stays, and its result is ignored.
  for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
}

// `text` as it is when only its quotes and backslashes would be escaped for the terminal (JSON
// details), otherwise as shownString writes it.
std::string shownDetails(const std::string& text) {
  // This builds what shownString would give if it escaped only quotes and backslashes; when
  // shownString gives exactly that, the text needs nothing else escaped and is shown bare, so
  // `{"a":1}` prints as it is rather than as `"{\"a\":1}"`.
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  const std::string shown = shownString(text);
  return shown == quoted + "\"" ? text : shown;
}

// An event takes two lines, a header and then its details indented by four spaces; a seat is shown
// by its seatNumber when one is known, otherwise by its id.
std::string eventText(const LedgerEvent& e) {
  std::string text = num(e.seq) + "  " + formatUtcTime(e.at) + "  " + shownName(e.kind) + "  by " +
                     shownName(e.operatorName);
  if (e.entitlement) text += "  entitlement " + shownName(*e.entitlement);
  if (e.seat) text += "  seat " + (e.seatNumber ? num(*e.seatNumber) : "(id " + num(*e.seat) + ")");
  if (e.serial) text += "  serial " + shownName(*e.serial);
  return text + "\n    " + shownDetails(e.details) + "\n";
}

// One line of an export, as export writes it.
bool parseExportLine(const JsonValue& line, LedgerImport& in, std::string& problem) {
  const auto text = [&](const char* name, std::string& out) {
    const JsonValue* v = line.member(name);
    if (v == nullptr || v->type != JsonValue::Type::kString) return false;
    out = v->text;
    return true;
  };
  // A null member leaves `out` unset, but an absent member is refused, because `text` fails on it:
  // each optional member must be present as a string or as null.
  const auto optText = [&](const char* name, std::optional<std::string>& out) {
    const JsonValue* v = line.member(name);
    if (v != nullptr && v->type == JsonValue::Type::kNull) return true;
    std::string value;
    if (!text(name, value)) return false;
    out = value;
    return true;
  };
  const auto number = [&](const char* name, std::int64_t& out) {
    const JsonValue* v = line.member(name);
    // Fractions and exponents are refused by looking at the text before any conversion. strtoll's
    // ERANGE refuses a value outside int64, and `end` must reach the end of the text, so "12"
    // gives 12 while "1e3" and "99999999999999999999" are refused.
    if (v == nullptr || v->type != JsonValue::Type::kNumber || v->text.find_first_of(".eE") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(v->text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
  };
  const auto refuse = [&](const std::string& why) {
    problem = why;
    return false;
  };
  std::string type;
  if (!text("type", type)) return refuse("it has no \"type\"");
  // These lines are read no further here; importAll's `agrees` later checks each of them by
  // comparing the whole input with the export rebuilt from the events.
  if (type == "entitlement" || type == "seat" || type == "token") return true;  // the events make them
  if (type == "license") {
    std::string serial, license;
    if (!text("serial", serial) || !text("license", license)) return refuse("a license without its serial and text");
    // emplace's false second member means the serial was already taken, so a duplicate is refused
    // rather than overwritten.
    if (!in.licenses.emplace(serial, license).second) return refuse("license " + shownName(serial) + " a second time");
    return true;
  }
  if (type == "user") {
    std::string name, hash;
    if (!text("name", name) || !text("passwordHash", hash)) return refuse("a user without its name and password hash");
    if (!in.passwords.emplace(name, hash).second) return refuse("user " + shownName(name) + " a second time");
    return true;
  }
  if (type != "event") return refuse("an unknown type " + shownString(type));
  LedgerEvent e;
  std::string at;
  const JsonValue* seatValue = line.member("seat");
  std::int64_t seatNumber = 0;
  // A seat may be absent or null; only a present, non-null value has to be an integer.
  if (seatValue != nullptr && seatValue->type != JsonValue::Type::kNull) {
    if (!number("seat", seatNumber)) return refuse("an event whose seat is not a number");
    e.seat = seatNumber;
  }
  // Checks run in order and stop at the first that fails; every member except seat, entitlement
  // and serial must be present with its type.
  if (!number("seq", e.seq) || !text("at", at) || !text("operator", e.operatorName) || !text("kind", e.kind) ||
      !optText("entitlement", e.entitlement) || !optText("serial", e.serial) || !text("details", e.details) ||
      !text("prev", e.prev) || !text("hash", e.hash)) {
    return refuse("an event without every member an export writes");
  }
  // An "at" that parseUtcTime cannot read gives no value and the line is refused.
  const std::optional<std::int64_t> time = parseUtcTime(at);
  if (!time) return refuse("an event whose time " + shownString(at) + " is not one");
  e.at = *time;
  in.events.push_back(e);
  return true;
}

// An entitlement's line without its "status", which follows from the time it is read at.
std::string timeless(const std::string& line) {
  // Only a line starting with exactly this prefix is changed, and only the first of the three
  // status members found is removed, together with its leading comma. Two exports that differ only
  // by "active" against "ended" then compare equal, since the status depends on now_ at the moment
  // of reading.
  if (line.rfind("{\"type\":\"entitlement\"", 0) != 0) return line;
  for (const char* status : {",\"status\":\"active\"", ",\"status\":\"ended\"", ",\"status\":\"suspended\""}) {
    const std::size_t at = line.find(status);
    if (at != std::string::npos) return line.substr(0, at) + line.substr(at + std::strlen(status));
  }
  return line;
}

// The number of the first line where two exports differ; 0 when they are the same.
std::size_t firstDifferentLine(const std::string& a, const std::string& b) {
  // Both texts are walked one line at a time. When one runs out first, that line number is the
  // difference: a="x\ny\n" against b="x\n" gives 2. A final newline adds no empty line, because
  // the loop ends once both offsets reach their sizes.
  std::size_t atA = 0, atB = 0;
  for (std::size_t number = 1;; ++number) {
    if (atA >= a.size() && atB >= b.size()) return 0;
    const std::size_t endA = std::min(a.find('\n', atA), a.size()), endB = std::min(b.find('\n', atB), b.size());
    if (atA >= a.size() || atB >= b.size() ||
        timeless(a.substr(atA, endA - atA)) != timeless(b.substr(atB, endB - atB))) {
      return number;
    }
    atA = endA + 1;
    atB = endB + 1;
  }
}

// Line numbers count from 1, and parsing stops at the first bad line. The loop ends when `start`
// reaches the size, so a trailing newline is not read as one more line.
bool parseExport(const std::string& text, LedgerImport& in, std::string& error) {
  std::size_t start = 0;
  for (int number = 1; start < text.size(); ++number) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    JsonValue line;
    std::string problem;
    if (!parseStrictJson(text.substr(start, end - start), line, problem) || line.type != JsonValue::Type::kObject) {
      error = "line " + num(number) + " is not a JSON object" + (problem.empty() ? "" : " (" + problem + ")");
      return false;
    }
    if (!parseExportLine(line, in, problem)) {
      error = "line " + num(number) + ": " + problem;
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

int Commands::init() {
  // Each helper returns an exit status to stop with, or a negative number to go on.
  if (int s = onlyOptions(o_, "init", {}); s >= 0) return s;
  if (int s = operandCount(o_, 1, 0, "init", ""); s >= 0) return s;
  std::string error;
  std::vector<std::string> made;
  if (!makeFolders(o_.ledger, made, error)) return fail(1, error);
  // When the ledger cannot be opened, the folders made for it are taken away again.
  if (!open(LedgerAccess::kCreate)) {
    unmakeFolders(made);
    return ledgerFault();
  }
  int from = 0;
  if (!ledger_->init(o_.operatorName, now_, from, error)) return fail(1, error);
  if (o_.json) {
    return printed("{\"ledger\":" + jsonString(ledger_->name()) + ",\"from\":" + num(from) +
                   ",\"schemaVersion\":" + num(kLedgerSchemaVersion) + "}\n");
  }
  // `from` is the schema version found before init: 0 means the ledger was new, the current
  // version means nothing changed, and any other version was migrated.
  const std::string what =
      from == 0 ? "created, schema version " + num(kLedgerSchemaVersion)
      : from == kLedgerSchemaVersion ? "a ledger already, schema version " + num(from)
                                     : "migrated from schema version " + num(from) + " to " +
                                           num(kLedgerSchemaVersion);
  return printed(ledger_->name() + ": " + what + "\n");
}

int Commands::log() {
  if (int s = onlyOptions(o_, "log", {kVerify, kExpect}); s >= 0) return s;
  if (int s = operandCount(o_, 1, 0, "log", ""); s >= 0) return s;
  if (o_.given[kExpect] && !o_.given[kVerify]) return usageError("--expect goes with --verify");
  // The hash must be exactly 64 lower-case hexadecimal digits; upper-case digits are refused.
  if (o_.given[kExpect] && (o_.expect.size() != 64 || o_.expect.find_first_not_of("0123456789abcdef") != std::string::npos)) {
    return usageError("--expect " + shownString(o_.expect) + " is not an event's hash (64 lower-case hexadecimal digits)");
  }
  if (!open(LedgerAccess::kRead)) return ledgerFault();
  std::string error;
  if (o_.given[kVerify]) {
    ChainCheck check;
    const std::optional<std::string> expect = o_.given[kExpect] ? std::optional<std::string>(o_.expect) : std::nullopt;
    // A false result means the check itself could not run; a chain that does not verify still
    // returns true, with check.intact set to false.
    if (!ledger_->verify(check, expect, error)) return fail(1, error);
    int written = 0;
    // In JSON the result object is written even for a broken chain, and the failure then follows
    // on standard error; in text, nothing reaches standard output.
    if (o_.json) {
      written = printed("{\"intact\":" + std::string(check.intact ? "true" : "false") + ",\"events\":" +
              num(check.events) + ",\"head\":" + (check.intact ? jsonString(check.head) : "null") +
              ",\"firstBad\":" + (check.firstBad ? num(*check.firstBad) : "null") + ",\"problem\":" +
              (check.intact ? "null" : jsonString(check.problem)) + "}\n");
    } else if (check.intact) {
      written = printed(ledger_->name() + ": the chain of " + num(check.events) + " events verifies; its head is " +
              check.head + "\n");
    }
    if (!check.intact) {
      // A row that does not fit is named as such; the chain itself held.
      return fail(1, ledger_->name() + (check.firstBad ? ": the chain does not verify: " : ": ") + check.problem);
    }
    return written;  // a head that could not be written out is no success
  }
  std::vector<LedgerEvent> all;
  if (!ledger_->events(all, error)) return fail(1, error);
  std::string out;
  // In text an empty ledger gets a sentence on standard error and status 0 (see printedList); in
  // JSON it prints nothing.
  for (const LedgerEvent& e : all) out += o_.json ? eventJson(e) + "\n" : eventText(e);
  return printedList(out, o_.json, "no event in " + ledger_->name());
}

int Commands::exportAll() {
  if (int s = onlyOptions(o_, "export", {}); s >= 0) return s;
  if (int s = operandCount(o_, 1, 0, "export", ""); s >= 0) return s;
  if (!open(LedgerAccess::kRead)) return ledgerFault();
  std::string error, out;
  // Every record from one snapshot: grants made meanwhile are in all of it or in none.
  if (!ledger_->readConsistently([&](std::string& why) { return renderExport(out, why); }, error)) {
    return fail(1, error);
  }
  return printed(out);
}

// Lines come in this order: each entitlement followed by its seats, then licenses, users, tokens
// and events. Each line splices "type" in front by dropping the record JSON's opening brace; for
// users and tokens the closing brace is dropped as well, so that a hash member can be added. `out`
// is cleared so each call starts from nothing.
bool Commands::renderExport(std::string& out, std::string& error) {
  std::vector<Entitlement> entitlements;
  std::vector<LicenseRecord> licenses;
  std::vector<DeskUser> users;
  std::vector<ApiToken> tokens;
  std::map<std::string, std::string> passwords;
  std::map<std::int64_t, std::string> secrets;
  std::vector<LedgerEvent> events;
  out.clear();
  if (!ledger_->entitlements(entitlements, error)) return false;
  for (const Entitlement& e : entitlements) {
    out += "{\"type\":\"entitlement\"," + entitlementJson(e, now_).substr(1) + "\n";
    std::vector<Seat> seats;
    if (!ledger_->seats(e.code, true, seats, error)) return false;
    for (const Seat& seat : seats) out += "{\"type\":\"seat\"," + seatJson(seat).substr(1) + "\n";
  }
  if (!ledger_->licenses(licenses, error) || !ledger_->users(users, error) || !ledger_->tokens(tokens, error) ||
      !ledger_->secretHashes(passwords, secrets, error) || !ledger_->events(events, error)) {
    return false;
  }
  for (const LicenseRecord& l : licenses) out += "{\"type\":\"license\"," + licenseJson(l, true).substr(1) + "\n";
  for (const DeskUser& u : users) {
    const std::string json = userJson(u);
    out += "{\"type\":\"user\"," + json.substr(1, json.size() - 2) + ",\"passwordHash\":" +
           jsonString(passwords[u.name]) + "}\n";
  }
  for (const ApiToken& t : tokens) {
    const std::string json = tokenJson(t);
    out += "{\"type\":\"token\"," + json.substr(1, json.size() - 2) + ",\"secretSha256\":" +
           jsonString(secrets[t.id]) + "}\n";
  }
  for (const LedgerEvent& e : events) out += "{\"type\":\"event\"," + eventJson(e).substr(1) + "\n";
  return true;
}

int Commands::importAll() {
  if (int s = onlyOptions(o_, "import", {}); s >= 0) return s;
  if (int s = operandCount(o_, 1, 1, "import", "export file"); s >= 0) return s;
  const std::string& path = o_.operands[1];
  std::string text, error;
  // The whole input is read and parsed before the ledger is touched, so a malformed file creates
  // no folder and no file.
  if (!readInput(path, text, error)) return fail(1, error);
  LedgerImport in;
  if (!parseExport(text, in, error)) return fail(1, shownName(path == "-" ? "standard input" : path) + ": " + error);
  std::vector<std::string> made;
  if (!makeFolders(o_.ledger, made, error)) return fail(1, error);
  // A new SQLite file the import made is taken away again when the import is refused.
  const std::string file = sqliteFile(o_.ledger);
  // An empty sqliteFile result counts as existing, so undo never unlinks anything for it.
  const bool existed = file.empty() || access(file.c_str(), F_OK) == 0;
  const auto undo = [&] {
    // The ledger is released before its files are unlinked.
    ledger_.reset();
    if (!existed) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((file + suffix).c_str());
    }
    unmakeFolders(made);
  };
  if (!open(LedgerAccess::kCreate)) {
    undo();
    return ledgerFault();
  }
  // Every line of the export is the one the ledger built from its events exports: one that was
  // changed, or a ledger exported with rows no event explains, is refused.
  const auto agrees = [&](std::string& why) {
    std::string built;
    if (!renderExport(built, why)) return false;
    // The check compares the whole input with the export rebuilt inside the import, ignoring only
    // entitlement status.
    const std::size_t line = firstDifferentLine(text, built);
    if (line == 0) return true;
    why = shownName(path == "-" ? "standard input" : path) + ": line " + num(static_cast<std::int64_t>(line)) +
          " is not what the ledger its events make exports (changed after the export, or exported from a"
          " ledger that does not verify)";
    return false;
  };
  ChainCheck check;
  // `agrees` runs inside importLedger; when it or the import fails, undo takes away whatever this
  // run made.
  if (!ledger_->importLedger(in, agrees, check, error)) {
    undo();
    return fail(1, error + "; nothing is imported");
  }
  if (o_.json) {
    return printed("{\"ledger\":" + jsonString(ledger_->name()) + ",\"events\":" + num(check.events) +
                   ",\"head\":" + jsonString(check.head) + "}\n");
  }
  return printed(ledger_->name() + ": imported, and the chain of " + num(check.events) +
                 " events verifies; its head is " + check.head + "\n");
}

int Commands::backup() {
  if (int s = onlyOptions(o_, "backup", {}); s >= 0) return s;
  if (int s = operandCount(o_, 1, 1, "backup", "backup file"); s >= 0) return s;
  if (!open(LedgerAccess::kCopy)) return ledgerFault();
  std::string error;
  const std::string& path = o_.operands[1];
  // A path that ledgerFileNamed reports is refused with its description, and nothing is written.
  if (const char* file = ledgerFileNamed(path, o_.ledger)) {
    return fail(1, shownName(path) + ": " + file + "; no copy is written there");
  }
  if (!ledger_->backupTo(path, error)) {
    // When the error begins with the raw path, that prefix is replaced by shownName(path) and the
    // rest is kept.
    return fail(1, error.rfind(path, 0) == 0 ? shownName(path) + error.substr(path.size()) : error);
  }
  return printed(o_.json ? "{\"backup\":" + jsonString(path) + "}\n"
                         : shownName(path) + ": a copy of " + ledger_->name() + "\n");
}

}  // namespace deskcli
