// SPDX-License-Identifier: Apache-2.0
// activation-desk grant, seats, release and license: licenses granted under an entitlement, the
// seats they hold, and the licenses written again.
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/activation-desk/commands.h"
#include "tools/activation-desk/desk_keys.h"
#include "license/license_payload.h"
#include "license/utc_time.h"
#include "opening/opener.h"
#include "opening/opening_key.h"
#include "signing/grant_report.h"
#include "signing/license_issue.h"
#include "signing/signing_key.h"
#include "text/text_escape.h"

namespace deskcli {
namespace {

std::string seatText(const Seat& seat, const std::string& state) {
  std::string components;
  for (const auto& [name, value] : seat.components) {
    components += (components.empty() ? "" : ", ") + name + " " + shownName(value);
  }
  const std::string until = seat.liveUntil ? formatUtcTime(*seat.liveUntil) : "never";
  // The machine as its request gave it first, when the seat kept it; the fingerprints after.
  std::string machine;
  if (seat.machine) {
    const SeatMachine& m = *seat.machine;
    machine = line("machine", "address " + shownString(m.mac) + ", first address " + shownString(m.firstMac) +
                                  ", disk " + shownString(m.disk) + " " + shownString(m.diskModel));
  }
  return "seat " + num(seat.number) + " of " + seat.entitlement + " (" + state + (seat.released ? " " + formatUtcTime(*seat.released) : "") +
         (state == "releasing" ? ", counts until " + until : "") + ")\n" + machine +
         line("fingerprints", components) + line("taken", formatUtcTime(seat.taken)) +
         line("licenses", num(seat.licenses) + ", the last running until " + until) + "\n";
}

template <typename Key>
std::unique_ptr<Key> loadKey(const std::string& path, const std::optional<std::string>& file,
                             std::string& error) {
  std::string warning;
  std::unique_ptr<Key> key = loadDeskKey<Key>(path, file, error, warning);
  if (!warning.empty()) std::fprintf(stderr, "%s: warning: %s\n", kProgram, warning.c_str());
  return key;
}

// The request file's bytes when it is small enough to be a request; none otherwise (the opener
// then reads it itself and names its fault).
std::optional<std::string> smallFile(const std::string& path) {
  if (path == "-") {
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
      text.append(buffer, got);
      if (text.size() > 65536) return std::nullopt;
    }
    if (std::ferror(stdin)) return std::nullopt;
    return text;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > 65536) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

// The files a command reads, which a license it writes never replaces: the keys, their
// passphrase files, the request and a SQLite ledger.
std::vector<InputFile> inputFiles(const Options& o) {
  std::vector<std::pair<std::string, const char*>> files = {
      {o.signingKey, "the signing key (--signing-key)"},
      {o.requestKey, "the request key (--request-key)"}};
  if (o.signingPassphraseFile) {
    files.emplace_back(*o.signingPassphraseFile,
                       "the signing key's passphrase file (--signing-passphrase-file)");
  }
  if (o.passphraseFile) {
    files.emplace_back(*o.passphraseFile, "the request key's passphrase file (--passphrase-file)");
  }
  if (o.operands.size() > 1 && o.operands[0] == "grant") files.emplace_back(o.operands[1], "the request");
  if (!isPostgresAddress(o.ledger)) files.emplace_back(sqlitePath(o.ledger), "the ledger (--ledger)");
  std::vector<InputFile> inputs;
  for (const auto& [path, role] : files) {
    struct stat info {};
    if (path.empty() || path == "-") continue;
    if (stat(path.c_str(), &info) == 0) inputs.push_back({info.st_dev, info.st_ino, role});
  }
  return inputs;
}

// Writes the license text to `path`; an existing file with the very same bytes is no fault.
// A folder that could not be synced afterwards is warned of on standard error.
bool writeLicense(const std::string& path, const std::string& text, const LicenseOutput& output,
                  const std::string& ledgerAddress, std::string& error) {
  if (const char* file = ledgerFileNamed(path, ledgerAddress)) {
    error = shownName(path) + ": " + file + "; no license is written over it";
    return false;
  }
  WriteFault fault = WriteFault::kNone;
  std::string warning;
  if (writeLicenseFile(path, text, output, fault, error, warning)) {
    if (!warning.empty()) std::fprintf(stderr, "%s: warning: %s\n", kProgram, warning.c_str());
    return true;
  }
  if (fault == WriteFault::kExists) {
    // Only a regular file is compared, and no further than the license is long: a device or a
    // FIFO at `path` would never end or never answer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    struct stat info {};
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::size_t>(info.st_size) == text.size()) {
      std::string have(text.size(), '\0');
      std::size_t got = 0;
      while (got < have.size()) {
        const ssize_t n = read(fd, &have[got], have.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == have.size() && have == text) {
        close(fd);
        return true;
      }
    }
    if (fd >= 0) close(fd);
  }
  return false;
}

}  // namespace

// The folder a path's file is in, resolved; "" when it cannot be.
static std::string resolvedFolder(const std::string& path) {
  char* resolved = realpath(folderOf(path).c_str(), nullptr);
  const std::string out = resolved ? resolved : "";
  std::free(resolved);
  return out;
}

// What of an SQLite ledger's files `path` names, whether they exist now or not: the ledger, its
// write-ahead log, shared memory or journal (SQLite makes them as it needs them); null for none.
const char* ledgerFileNamed(const std::string& path, const std::string& ledgerAddress) {
  const std::string ledger = sqliteFile(ledgerAddress);  // the file itself, links followed
  if (ledger.empty() || resolvedFolder(path) != folderOf(ledger)) return nullptr;
  const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const std::string base = ledger.substr(ledger.rfind('/') + 1);
  if (name == base) return "the ledger (--ledger)";
  if (name == base + "-wal") return "the ledger's write-ahead log";
  if (name == base + "-shm") return "the ledger's shared-memory file";
  if (name == base + "-journal") return "the ledger's journal";
  return nullptr;
}

int Commands::grant() {
  if (int s = onlyOptions(o_, "grant", {kEntitlement, kRequestKey, kPassphrase, kSigningKey,
                                        kSigningPassphrase, kReplace, kBeyondAllowance, kOutput, kForce});
      s >= 0) {
    return s;
  }
  if (!o_.given[kEntitlement]) return usageError("no entitlement given (--entitlement CODE)");
  if (!o_.given[kRequestKey]) return usageError("no request key given (--request-key RSA-KEY)");
  if (!o_.given[kSigningKey]) return usageError("no signing key given (--signing-key ED25519-KEY)");
  if (o_.given[kForce] && !o_.given[kOutput]) return usageError("--force needs --output LICENSE");
  if (o_.given[kBeyondAllowance] && !o_.given[kReplace]) return usageError("--beyond-allowance needs --replace SEAT");
  if (int s = operandCount(o_, 1, 1, "grant", "request file"); s >= 0) return s;
  GrantAsk ask;
  std::string error;
  if (!readCode(o_.entitlement, ask.code, error)) return fail(1, error);
  if (o_.given[kReplace]) {
    std::int64_t seat = 0;
    if (!parseCount(o_.replace, "--replace", 1, INT64_MAX, seat, error)) return usageError(error);
    ask.replaceSeat = seat;
    ask.beyondAllowance = o_.given[kBeyondAllowance];
  }
  const auto requestKey = loadKey<OpeningKey>(o_.requestKey, o_.passphraseFile, error);
  if (!requestKey) return fail(2, error);
  const auto signingKey = loadKey<SigningKey>(o_.signingKey, o_.signingPassphraseFile, error);
  if (!signingKey) return fail(2, error);

  const std::string& path = o_.operands[1];
  const std::optional<std::string> bytes = smallFile(path);
  // Standard input read past a request's size cannot be read again from its start: what is left
  // of it is no request to judge.
  if (!bytes && path == "-" && !std::ferror(stdin)) {
    return fail(1, "standard input: larger than a request file; nothing is granted");
  }
  Opening opening = bytes ? openSealedText(*requestKey, displayName(path), *bytes)
                          : openRequestFile(*requestKey, path);
  if (!opening.verified()) {
    return fail(1, opening.sentence + " (" + faultCode(opening.fault) + "); nothing is granted");
  }
  if (!bytes) return fail(1, shownName(path) + ": larger than a request file; nothing is granted");
  ask.requestText = *bytes;
  ask.operatorName = o_.operatorName;
  if (!open(LedgerAccess::kWrite)) return ledgerFault();
  ledger_->setCheckSecret(signingKey->derivedSecret(kLedgerCheckPurpose));
  Desk granting(signingKey.get(), deskClock);
  const GrantResult result = granting.grant(*ledger_, std::move(opening), ask, now_);
  if (result.ledgerFault) return fail(1, result.error);
  const GrantOutcome& outcome = result.outcome;
  if (outcome.kind == GrantOutcome::kRefused) return refused(outcome);

  // The grant is committed: only now is the file written.
  const LicenseRecord& license = outcome.license;
  if (o_.given[kOutput] && !writeLicense(o_.output, license.text, {o_.given[kForce], inputFiles(o_)}, o_.ledger, error)) {
    return fail(1, error + "; the grant is recorded: " + fetchCommand(o_, license.serial) + " writes it");
  }
  static const char* const kWhat[] = {"refused", "the same license again", "renewed",
                                      "a new seat", "replaced"};
  const std::string what =
      kWhat[outcome.kind] +
      (outcome.replacedSeat ? std::string(" seat ") + num(*outcome.replacedSeat) : std::string());
  if (o_.json) {
    static const char* const kOutcome[] = {"refused", "same", "renewed", "seated", "replaced"};
    std::string json = grantJsonReport(o_.given[kOutput] ? o_.output : "", path, outcome.payload,
                                       signingKey->keyId());
    json.pop_back();  // the newline
    json.pop_back();  // the closing brace
    json += ",\"outcome\":\"" + std::string(kOutcome[outcome.kind]) + "\",\"entitlement\":" +
            jsonString(ask.code) + ",\"seat\":" + num(license.seatNumber) + ",\"replaced\":" +
            (outcome.replacedSeat ? num(*outcome.replacedSeat) : "null") + ",\"note\":" +
            (outcome.note.empty() ? "null" : jsonString(outcome.note)) + "}\n";
    return printed(json);
  }
  std::string report = grantTextReport(o_.given[kOutput] ? o_.output : "license " + license.serial,
                                       outcome.payload, signingKey->keyId());
  report.pop_back();  // the empty line
  report += line("seat", num(license.seatNumber) + " of entitlement " + ask.code + ": " + what);
  if (!outcome.moved.empty()) report += line("moved", outcome.moved);
  if (!outcome.lapsed.empty()) {
    std::string ids;
    for (const std::int64_t id : outcome.lapsed) ids += (ids.empty() ? "" : ", ") + num(id);
    report += line("lapsed", "seat " + ids + " (its licenses ended more than the grace ago)");
  }
  if (!outcome.note.empty()) report += line("note", outcome.note);
  report += "\n";
  const int status = printed(report);
  // Without --output the license is in the ledger alone: say how to have it as a file.
  if (status == 0 && !o_.given[kOutput]) {
    fail(0, "no --output: the license is kept in the ledger; " + fetchCommand(o_, license.serial) +
                " writes it to a file");
  }
  return status;
}

int Commands::refused(const GrantOutcome& outcome) {
  std::string seated;
  for (const SeatMatch& m : outcome.seated) {
    seated += "  seat " + num(m.seat.number) + ": " + num(m.matching) + " of " + num(m.bound) +
              " match: " + m.likely + " (device " + shownName(m.seat.components.at("device")) +
              ", taken " + formatUtcTime(m.seat.taken) + ")\n";
  }
  if (!seated.empty()) {
    seated += "  --replace SEAT moves a seat to this machine, within the entitlement's allowance of moves; the "
              "machine it leaves keeps its license until that license ends";
  }
  // The sentence holds what the ledger keeps (bind names, a licensee's words): escaped like any.
  fail(1, outcome.refusal + "; nothing is granted" + (seated.empty() ? "" : "\n" + seated));
  if (o_.json) {
    std::string list;
    for (const SeatMatch& m : outcome.seated) {
      list += std::string(list.empty() ? "" : ",") + "{\"seat\":" + num(m.seat.number) +
              ",\"matching\":" + num(m.matching) + ",\"bound\":" + num(m.bound) +
              ",\"likely\":" + jsonString(m.likely) + ",\"device\":" +
              jsonString(m.seat.components.at("device")) + "}";
    }
    print("{\"outcome\":\"refused\",\"refusal\":" + jsonString(outcome.refusal) +
          ",\"seated\":[" + list + "]}\n");
  }
  return 1;
}

int Commands::seats() {
  if (int s = onlyOptions(o_, "seats", {kAll}); s >= 0) return s;
  if (int s = operandCount(o_, 1, 1, "seats", "entitlement code"); s >= 0) return s;
  std::string code, error;
  if (!readCode(o_.operands[1], code, error)) return fail(1, error);
  if (!open(LedgerAccess::kRead)) return ledgerFault();
  std::vector<Seat> all;
  Entitlement e;
  const auto reads = [&](std::string& why) {
    return ledger_->entitlement(code, e, why) && ledger_->seats(code, true, all, why);
  };
  if (!ledger_->readConsistently(reads, error)) return fail(1, error);
  // The seats that count: held, and released while a license runs; with --all every one.
  std::string out;
  for (const Seat& seat : all) {
    const std::string state = seatState(seat, e.terms.grace, now_);
    if (!o_.given[kAll] && seat.released && state != "releasing") continue;
    out += o_.json ? seatJson(seat, state) + "\n" : seatText(seat, state);
  }
  return printedList(out, o_.json,
                     "entitlement " + code +
                         (all.empty() ? ": no machine has taken a seat"
                                      : ": no seat counts now; seats " + code + " --all lists the " +
                                            num(static_cast<std::int64_t>(all.size())) + " that ended"));
}

int Commands::release() {
  if (int s = onlyOptions(o_, "release", {}); s >= 0) return s;
  // A lone number was once the ledger's own id of a seat, which names no customer's seat: it is
  // refused rather than taken for a seat number of some entitlement.
  if (o_.operands.size() == 2) {
    return usageError("release names the entitlement and the seat's number within it: release CODE SEAT");
  }
  if (int s = operandCount(o_, 1, 2, "release", "entitlement code and seat number"); s >= 0) return s;
  std::string code, error;
  std::int64_t number = 0;
  if (!readCode(o_.operands[1], code, error)) return usageError(error + " (release CODE SEAT)");
  if (!parseCount(o_.operands[2], "seat", 1, INT64_MAX, number, error)) return usageError(error);
  if (!open(LedgerAccess::kWrite)) return ledgerFault();
  Seat seat;
  if (rules_.releaseSeat(*ledger_, code, number, o_.operatorName, now_, seat, error) != DeskResult::kDone) {
    return fail(1, error);
  }
  const std::string state = seatState(seat, 0, now_);
  return printed(o_.json ? seatJson(seat, state) + "\n" : seatText(seat, state));
}

int Commands::license() {
  if (int s = onlyOptions(o_, "license", {kOutput, kForce}); s >= 0) return s;
  if (o_.given[kForce] && !o_.given[kOutput]) return usageError("--force needs --output LICENSE");
  if (int s = operandCount(o_, 1, 1, "license", "serial"); s >= 0) return s;
  const std::string& serial = o_.operands[1];
  if (!isHex32(serial)) {
    return fail(1, shownString(serial) + ": not a serial (32 lower-case hexadecimal digits)");
  }
  if (!open(LedgerAccess::kRead)) return ledgerFault();
  LicenseRecord record;
  std::string error;
  if (!ledger_->license(serial, record, error)) return fail(1, error);
  if (o_.given[kOutput]) {
    if (!writeLicense(o_.output, record.text, {o_.given[kForce], inputFiles(o_)}, o_.ledger, error)) return fail(1, error);
    return printed(o_.json ? licenseJson(record, false) + "\n"
                           : shownName(o_.output) + ": license " + serial + " written\n");
  }
  if (o_.json) return printed(licenseJson(record, true) + "\n");
  // A license is armoured ASCII; anything else in the ledger was put there behind the desk's back,
  // and is not sent to a terminal.
  const auto unprintable = std::find_if(record.text.begin(), record.text.end(), [](char c) {
    return (c < 0x20 || c > 0x7e) && c != '\n';
  });
  if (unprintable != record.text.end()) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(*unprintable)));
    return fail(1, "license " + serial + ": the ledger holds text that is no license (it holds " + byte +
                       "); --json shows it escaped");
  }
  return printed(record.text);
}

}  // namespace deskcli
