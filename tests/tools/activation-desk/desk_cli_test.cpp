// SPDX-License-Identifier: Apache-2.0
// The installed activation-desk on real SQLite ledgers: the walk through a sale, its refusals,
// and what the ledger must survive (desks racing, desks killed, edits behind its back).
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/desk_support.h"
#include "ledger/ledger.h"
#include "support/ledger_forgery.h"
#include "support/postgres_server.h"
#include "license/license_body.h"
#include "support/license_check.h"
#include "support/param_name.h"
#include "support/requests.h"

namespace {

const std::string kSigningPublicKey =
    std::string(LICENSE_TESTS_DIR) + "/keys/development_signing_public_key.pem";

Json::Value parsed(const std::string& line) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(line);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << line;
  return value;
}

// The payload of a license text, checked as the customer's check does.
LicensePayload checked(const std::string& text) {
  LicensePayload payload;
  EXPECT_EQ(checkLicense(text, {rawPublicKey(kSigningPublicKey)}, std::time(nullptr), payload),
            "valid");
  return payload;
}

class DeskCli : public testing::Test, public DeskFixture {
 protected:
  void SetUp() override {
    const ProcessRun init = desk({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
  }
};

// The walk through a sale: two machines take the two seats, a retry gets the same bytes and
// records nothing, a third machine is refused with what it shares with each seated one, and
// --replace moves a seat to it.
TEST_F(DeskCli, GrantsSeatsRetriesRefusesAndReplaces) {
  const std::string code =
      addEntitlement(2, {"--bind", "device,first,disk", "--match", "2", "--feature", "pro"});
  ASSERT_EQ(code.size(), 29u);
  const std::string a = writeRequest(1), b = writeRequest(2), c = writeRequest(3);

  ProcessRun run = desk(grantArgs(code, a, dir().at("a.lic")));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("  seat        1 of entitlement " + code + ": a new seat"), std::string::npos)
      << run.out;
  const std::string first = readFile(dir().at("a.lic"));
  const LicensePayload payload = checked(first);
  EXPECT_EQ(payload.features, std::vector<std::string>{"pro"});
  EXPECT_EQ(payload.match, 2);
  EXPECT_EQ(payload.licensee, "Example GmbH");
  const std::size_t events = jsonLines({"log"});

  // The same request again: the same license, byte for byte, and nothing recorded.
  run = desk(grantArgs(code, a, dir().at("a2.lic")));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(dir().at("a2.lic")), first);
  EXPECT_NE(run.out.find("the same license again"), std::string::npos);
  EXPECT_EQ(jsonLines({"log"}), events);
  run = desk(grantArgs(code, a, dir().at("a.lic")));  // onto the very same file: no fault
  EXPECT_EQ(run.status, 0) << run.err;

  ASSERT_EQ(desk(grantArgs(code, b, dir().at("b.lic"))).status, 0);

  // Full: machine 3 is refused, and the seated machines are listed with their matches.
  run = desk(grantArgs(code, c, dir().at("c.lic")));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("entitlement " + code + " has no free seat (2 of 2 held); nothing is granted"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("  seat 1: 0 of 3 match: another machine"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir().at("c.lic")));
  EXPECT_EQ(jsonLines({"log"}), events + 1);  // refusals record nothing

  // Machine 1 with a new network card shares 2 of 3 components with seat 1: under --match 2 it
  // is the machine of seat 1. Its license never ends, and stays valid wherever the old card is:
  // the new card moves the machine to a new seat, within the allowance of moves.
  const std::string newCard = writeRequest(1, "device");
  run = desk({"--json", "grant", "--entitlement", code, "--request-key", dir().at("request_key.pem"),
              "--signing-key", dir().at("signing_key.pem"), newCard});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(parsed(run.out)["outcome"].asString(), "replaced");
  EXPECT_EQ(parsed(run.out)["replaced"].asInt(), 1);
  EXPECT_EQ(parsed(run.out)["seat"].asInt(), 3);
  run = desk(grantArgs(code, c, ""));
  EXPECT_NE(run.err.find("  seat 2: 0 of 3 match: another machine"), std::string::npos) << run.err;

  run = desk({"--json", "grant", "--replace", "2", "--entitlement", code, "--request-key",
              dir().at("request_key.pem"), "--signing-key", dir().at("signing_key.pem"),
              "--output", dir().at("new.lic"), c});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json::Value granted = parsed(run.out);
  EXPECT_EQ(granted["outcome"].asString(), "replaced");
  EXPECT_EQ(granted["replaced"].asInt(), 2);
  EXPECT_EQ(granted["seat"].asInt(), 4);
  checked(readFile(dir().at("new.lic")));

  EXPECT_EQ(jsonLines({"seats", code}), 2u);
  EXPECT_EQ(jsonLines({"seats", "--all", code}), 4u);
  // A seat's machine as its request gave it, then its fingerprints, each apart from its label.
  run = desk({"seats", code});
  EXPECT_NE(run.out.find("\n  machine     address \""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n  fingerprints device "), std::string::npos) << run.out;
  run = desk({"--json", "log"});
  std::istringstream lines(run.out);
  std::vector<std::string> kinds;
  for (std::string line; std::getline(lines, line);) kinds.push_back(parsed(line)["kind"].asString());
  EXPECT_EQ(kinds, (std::vector<std::string>{"ledger-created", "entitlement-added", "grant", "grant", "seat-replaced",
                                             "seat-replaced"}));
  run = desk({"log", "--verify"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("the chain of 6 events verifies"), std::string::npos) << run.out;
}

// A changed term renews the license of a seated machine; the license can be fetched again by
// its serial; a lease shortens each license; a released seat counts until its licenses end,
// and frees room for another machine then.
TEST_F(DeskCli, RenewsOnChangedTermsFetchesAndReleases) {
  const std::string code = addEntitlement(1, {"--lease", "30d", "--ends", "2099-12-31"});
  const std::string a = writeRequest(1);
  ProcessRun run = desk(grantArgs(code, a, dir().at("a.lic")));
  ASSERT_EQ(run.status, 0) << run.err;
  const LicensePayload first = checked(readFile(dir().at("a.lic")));
  ASSERT_TRUE(first.expires);
  EXPECT_EQ(*first.expires, first.issued + 30 * 86400);

  ASSERT_EQ(desk({"entitlement", "change", code, "--feature", "export"}).status, 0);
  run = desk({"--json", "grant", "--entitlement", code, "--request-key", dir().at("request_key.pem"),
              "--signing-key", dir().at("signing_key.pem"), a});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json::Value renewed = parsed(run.out);
  EXPECT_EQ(renewed["outcome"].asString(), "renewed");
  EXPECT_NE(renewed["serial"].asString(), first.serial);

  run = desk({"license", renewed["serial"].asString(), "--output", dir().at("fetched.lic")});
  ASSERT_EQ(run.status, 0) << run.err;
  const LicensePayload fetched = checked(readFile(dir().at("fetched.lic")));
  EXPECT_EQ(fetched.features, std::vector<std::string>{"export"});
  ASSERT_TRUE(fetched.expires);
  EXPECT_EQ(desk({"license", first.serial}).out, readFile(dir().at("a.lic")));

  EXPECT_EQ(desk(grantArgs(code, writeRequest(2), "")).status, 1);
  // A release names the entitlement and the seat's number within it: a lone number, once the
  // ledger's id of some seat, is refused as a usage error saying so, and so is another
  // entitlement's code with this one's seat number.
  run = desk({"release", "1"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("release CODE SEAT"), std::string::npos) << run.err;
  const std::string other = addEntitlement(1);
  run = desk({"release", other, "1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("entitlement " + other + " has no seat 1"), std::string::npos) << run.err;
  run = desk({"release", code, "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("seat 1 of " + code + " (releasing"), std::string::npos) << run.out;
  run = desk({"release", code, "1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("seat 1 of " + code + " was released already"), std::string::npos) << run.err;
  run = desk(grantArgs(code, writeRequest(2), ""));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("1 of them by released seats whose licenses still run"), std::string::npos) << run.err;
  // Once the released seat's last license has ended, the seat is free.
  setenv("ACTIVATION_DESK_NOW", std::to_string(*fetched.expires + kCheckClockDrift + 1).c_str(), 1);
  run = desk(grantArgs(code, writeRequest(2), ""));
  unsetenv("ACTIVATION_DESK_NOW");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(desk({"log", "--verify"}).status, 0);
}

// The order, contact and notes are shown and changed like the terms, but a change of them is no
// change of terms: the same request is given the same license, byte for byte.
TEST_F(DeskCli, NotesAreShownAndChangeNoLicense) {
  const std::string code = addEntitlement(1, {"--order", "PO-7", "--contact", "buyer@example.com"});
  const std::string a = writeRequest(1);
  ProcessRun run = desk(grantArgs(code, a, dir().at("a.lic")));
  ASSERT_EQ(run.status, 0) << run.err;
  run = desk({"entitlement", "change", code, "--notes", "Paid.\nRenew in March.", "--contact", ""});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"PO-7\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"Paid.\\nRenew in March.\""), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("contact"), std::string::npos) << run.out;
  run = desk(grantArgs(code, a, dir().at("b.lic")));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(dir().at("b.lic")), readFile(dir().at("a.lic")));
  const Json::Value shown = parsed(desk({"--json", "entitlement", "show", code}).out);
  EXPECT_EQ(shown["notes"].asString(), "Paid.\nRenew in March.");
  EXPECT_EQ(shown["order"].asString(), "PO-7");
  EXPECT_EQ(shown["contact"].asString(), "");
  EXPECT_EQ(shown["termsVersion"].asInt(), 1);
  run = desk({"entitlement", "change", code, "--contact", "buyer at example.com"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--contact \"buyer at example.com\" is not an e-mail address"), std::string::npos) << run.err;
  EXPECT_EQ(desk({"log", "--verify"}).status, 0);
}

// A request on standard input larger than any request is refused as such, not judged by what
// is left of it after the first 64 KiB.
TEST_F(DeskCli, RefusesAnOversizedRequestOnStandardInput) {
  const std::string code = addEntitlement(1);
  const std::string big = dir().at("big.req");
  {
    std::ofstream out(big, std::ios::binary);
    out << std::string(70000, 'A') << readFile(writeRequest(1));
  }
  std::vector<std::string> argv = {"/bin/sh", "-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh", big};
  const std::vector<std::string> grant = this->argv(grantArgs(code, "-", ""));
  argv.insert(argv.end(), grant.begin(), grant.end());
  const ProcessRun run = runProcess(argv, Stderr::kCapture);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("standard input: larger than a request file; nothing is granted"),
            std::string::npos)
      << run.err;
}

// A license is never written over a device or a FIFO, and neither is read to compare: the grant
// is recorded and the desk says so, without waiting on the FIFO or reading the device forever.
TEST_F(DeskCli, NeverReadsADeviceOrFifoAtTheOutput) {
  const std::string code = addEntitlement(1);
  const std::string fifo = dir().at("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ProcessRun run = desk(grantArgs(code, writeRequest(1), "/dev/zero"));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("the grant is recorded"), std::string::npos) << run.err;
  run = desk(grantArgs(code, writeRequest(1), fifo));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("fifo: is a FIFO, not a license file"), std::string::npos) << run.err;
  EXPECT_EQ(jsonLines({"seats", code}), 1u);
}

// A password in a PostgreSQL address (which others read in the process list or the unit's
// environment) is refused, however the address carries it, and never repeated; an address that
// cannot be used is named without a byte of it reaching the terminal unescaped.
TEST(DeskCliPostgresAddress, RefusesAPasswordAndNeverEchoesItOrRawControls) {
#ifndef DESK_POSTGRESQL
  GTEST_SKIP() << "built without PostgreSQL";
#endif
  for (const std::string uri : {"postgresql://u:s3cret@127.0.0.1:1/db",
                                "postgresql://u@127.0.0.1:1/db?password=s3cret",
                                "postgres://u@127.0.0.1:1/db?sslmode=disable&pass%77ord=s3cret",
                                "postgresql://u:s3cret@/db?host=/no%1Bwhere",
                                "postgresql://u:s3%3Fc/ret@127.0.0.1:1/db"}) {
    const ProcessRun run = runProcess(
        onTarget({INSTALLED_DESK, "--ledger", uri, "--operator", "tester", "entitlement", "list"}),
        Stderr::kCapture);
    EXPECT_EQ(run.status, 1) << uri;
    EXPECT_NE(run.err.find("holds a password"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("s3"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("ret"), std::string::npos) << run.err;
  }
  // Mistyped, or in the client library's key=value form: taken for no file, and not repeated.
  for (const std::string uri : {"POSTGRESQL://u:s3cret@127.0.0.1:1/db", " postgresql://u:s3cret@127.0.0.1:1/db",
                                "postgresql:/u:s3cret@h/db", "postgresql//u:s3cret@h/db",
                                "host=127.0.0.1 user=u password=s3cret dbname=db", "host=h PASSWORD = s3cret"}) {
    const ProcessRun run = runProcess(
        onTarget({INSTALLED_DESK, "--ledger", uri, "--operator", "tester", "init"}), Stderr::kCapture);
    EXPECT_EQ(run.status, 1) << uri;
    EXPECT_EQ(run.err.find("s3"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("it is not repeated"), std::string::npos) << run.err;
  }
  const ProcessRun raw = runProcess(
      onTarget({INSTALLED_DESK, "--ledger", "postgresql://u@/db?host=/no%1Bwhere", "--operator", "tester",
                "entitlement", "list"}),
      Stderr::kCapture);
  EXPECT_EQ(raw.status, 1);
  EXPECT_NE(raw.err.find("cannot connect"), std::string::npos) << raw.err;
  EXPECT_EQ(raw.err.find('\x1b'), std::string::npos) << raw.err;
}

// Every refusal: status 1, a sentence naming what is wrong, and the ledger unchanged.
struct Refusal {
  const char* title;
  std::vector<std::string> args;  // "CODE" stands for the entitlement, "REQ" for a request
  const char* says;
};

class DeskRefusals : public DeskCli, public testing::WithParamInterface<Refusal> {};

TEST_P(DeskRefusals, RefusesAndChangesNothing) {
  const std::string code = addEntitlement(1);
  const std::string suspended = addEntitlement(1);
  ASSERT_EQ(desk({"entitlement", "suspend", suspended}).status, 0);
  const std::string ended = addEntitlement(1);
  forgeEnded(ledgerPath(), ended);
  const std::string good = machineRequest(1);
  StringMembers bare = sampleDevice();
  bare["diskInfo"] = "";
  const std::map<std::string, std::string> files = {
      {"not-base64", "#" + good},
      {"bad-length", good.substr(0, 168)},
      {"bad-document", sealedUnder("{\"platform\":\"linux\"}")},
      {"fingerprint-mismatch",
       sealedUnder(requestDocument(sampleDevice(), {{"deviceFingerPrint", "0"}}))},
      {"no-disk", sealedUnder(requestDocument(bare))}};
  for (const auto& [name, text] : files) dir().write(name + ".dat", text);
  const std::string disk = addEntitlement(1, {"--bind", "device,disk"});
  const std::size_t events = jsonLines({"log"});

  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) {
    if (arg == "CODE") {
      args.push_back(code);
    } else if (arg == "SUSPENDED") {
      args.push_back(suspended);
    } else if (arg == "ENDED") {
      args.push_back(ended);
    } else if (arg == "DISK") {
      args.push_back(disk);
    } else if (arg.rfind("REQ:", 0) == 0) {
      args.push_back(dir().at(arg.substr(4) + ".dat"));
    } else {
      args.push_back(arg);
    }
  }
  std::vector<std::string> full = args;
  if (args[0] == "grant") {
    full = grantArgs(args[1], args[2], dir().at("out.lic"));
    full.insert(full.end() - 1, args.begin() + 3, args.end());
  }
  const ProcessRun run = desk(full);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir().at("out.lic")));
  EXPECT_EQ(jsonLines({"log"}), events);
  EXPECT_EQ(desk({"log", "--verify"}).status, 0);
}

const Refusal kRefusals[] = {
    {"unreadable", {"grant", "CODE", "REQ:missing"}, "(unreadable); nothing is granted"},
    {"not base64", {"grant", "CODE", "REQ:not-base64"}, "(not-base64); nothing is granted"},
    {"bad length", {"grant", "CODE", "REQ:bad-length"}, "(bad-length)"},
    {"bad document", {"grant", "CODE", "REQ:bad-document"}, "(bad-document)"},
    {"fingerprint", {"grant", "CODE", "REQ:fingerprint-mismatch"}, "(fingerprint-mismatch)"},
    {"check symbol", {"grant", "00000-00000-00000-00000-0000J", "REQ:no-disk"},
     "not an entitlement code (its check symbol does not fit"},
    {"bad code", {"grant", "7K3QD-M0ZXA", "REQ:no-disk"}, "not an entitlement code (10 symbols, not 25)"},
    {"bad symbol", {"grant", "7K3QD-M0ZXA-9TRWE-4HN2B-PV6CU", "REQ:no-disk"},
     "not an entitlement code (symbols are"},
    {"suspended", {"grant", "SUSPENDED", "REQ:no-disk"}, " is suspended; nothing is granted"},
    {"ended", {"grant", "ENDED", "REQ:no-disk"}, " ended at 1970-01-01T00:00:01Z; nothing is granted"},
    {"no disk to bind", {"grant", "DISK", "REQ:no-disk"},
     "cannot bind \"disk\": the request's diskInfo is empty"},
    {"replace a seat not held", {"grant", "CODE", "REQ:no-disk", "--replace", "7"},
     "seat 7 is not held under entitlement"},
    {"unknown seat", {"release", "CODE", "99"}, " has no seat 99"},
    {"unknown serial", {"license", "0123456789abcdef0123456789abcdef"}, "no license 0123456789abcdef"},
    {"bad serial", {"license", "xyz"}, "\"xyz\": not a serial"},
    {"suspend twice", {"entitlement", "suspend", "SUSPENDED"}, " is suspended already"},
    {"resume an active one", {"entitlement", "resume", "CODE"}, " is not suspended"},
};
INSTANTIATE_TEST_SUITE_P(Cases, DeskRefusals, testing::ValuesIn(kRefusals), TitleAsName());

// Wherever the desk shows a seat, it names it by its number within its entitlement: its list,
// the entitlement, the log and the CSV of seats. B's seats are the ledger's second and third.
TEST_F(DeskCli, SeatsAreNamedByTheirNumberWithinTheirEntitlement) {
  const std::string a = addEntitlement(3), b = addEntitlement(3);
  ASSERT_EQ(desk(grantArgs(a, writeRequest(1), "")).status, 0);
  ASSERT_EQ(desk(grantArgs(b, writeRequest(2), "")).status, 0);
  ASSERT_EQ(desk(grantArgs(b, writeRequest(3), "")).status, 0);
  ASSERT_EQ(desk({"release", b, "1"}).status, 0);
  const struct {
    std::vector<std::string> args;
    std::string says;
  } shown[] = {
      {{"seats", b, "--all"}, "seat 2 of " + b + " (held)"},
      {{"entitlement", "show", b}, "1 of 3 held: seat 2\n"},
      {{"--json", "seats", b}, "{\"seat\":2,\"entitlement\":\"" + b + "\""},
      {{"log"}, "  grant  by tester  entitlement " + b + "  seat 2  serial "},
      {{"log"}, "  seat-released  by tester  entitlement " + b + "  seat 1\n"},
      {{"csv", "seats"}, "\r\n2," + b + ","},
  };
  for (const auto& row : shown) {
    const ProcessRun run = desk(row.args);
    ASSERT_EQ(run.status, 0) << row.args[0] << ": " << run.err;
    EXPECT_NE(run.out.find(row.says), std::string::npos) << row.says << "\n" << run.out;
  }
  EXPECT_EQ(desk({"log"}).out.find("seat 3"), std::string::npos);
}

// An unknown but well-formed code: the check symbol of a code no one added.
TEST_F(DeskCli, RefusesACodeThatIsNotInTheLedger) {
  const std::string code = addEntitlement(1);
  // Another ledger's code is well formed here, and unknown.
  DeskFixture other;
  ASSERT_EQ(other.desk({"init"}).status, 0);
  const std::string foreign = other.addEntitlement(1);
  const ProcessRun run = desk(grantArgs(foreign, writeRequest(1), ""));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no entitlement " + foreign + " in "), std::string::npos) << run.err;
  // Read aloud and typed back: lower case, no hyphens, O for 0 and l for 1 all name it.
  std::string typed;
  for (char ch : code) {
    if (ch == '-') continue;
    typed += ch == '0' ? 'o' : ch == '1' ? 'l' : static_cast<char>(std::tolower(ch));
  }
  EXPECT_EQ(desk({"entitlement", "show", typed}).status, 0);
}

// Names and values recorded from outside are shown escaped for the terminal: an operator with a
// character that reorders text, a licensee with quotes.
TEST_F(DeskCli, EchoedNamesAreEscapedForTheTerminal) {
  ProcessRun run = runProcess(onTarget({INSTALLED_DESK, "--ledger", ledger(), "--operator",
                                         "mallory\u202e", "entitlement", "add", "--licensee",
                                         "Say \"hi\"", "--seats", "1"}),
                              Stderr::kCapture);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("licensee    \"Say \\\"hi\\\"\""), std::string::npos) << run.out;
  run = desk({"log"});
  EXPECT_NE(run.out.find("by \"mallory\\u202E\""), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\u202e"), std::string::npos);
  run = runProcess(onTarget({INSTALLED_DESK, "--ledger", ledger(), "--operator", "tab\there",
                             "entitlement", "list"}),
                   Stderr::kCapture);
  EXPECT_EQ(run.status, 2);
}

// What anyone who can write the ledger's file put into it reaches the terminal escaped too.
TEST_F(DeskCli, WordsReadFromATamperedLedgerAreEscaped) {
  const std::string code = addEntitlement(1, {"--feature", "pro"});
  ASSERT_EQ(desk(grantArgs(code, writeRequest(1), "")).status, 0);
  sql(ledgerPath(), "UPDATE entitlements SET features = 'pro' || char(27) || '[2J'");
  sql(ledgerPath(), "UPDATE seats SET device = 'd' || char(27) || '[5m'");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"entitlement", "show", code}, {"seats", code}}) {
    const ProcessRun run = desk(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\\x1B"), std::string::npos) << run.out;
  }
  // A license's text, and bind names quoted in a refusal.
  const std::string serial = sql(ledgerPath(), "SELECT serial FROM licenses")[0];
  sql(ledgerPath(), "UPDATE licenses SET license = 'x' || char(27) || '[2J'");
  sql(ledgerPath(), "UPDATE entitlements SET bind = 'device,d' || char(27) || '[5m'");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"license", serial}, grantArgs(code, writeRequest(2), "")}) {
    const ProcessRun run = desk(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\\x1B"), std::string::npos) << run.err;
  }
}

// Usage errors: status 2 and a sentence.
TEST_F(DeskCli, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"entitlement"},
      {"entitlement", "add", "--seats", "2"},
      {"entitlement", "add", "--licensee", "x", "--seats", "0"},
      {"entitlement", "add", "--licensee", "x", "--seats", "2", "--lease", "3w"},
      {"entitlement", "add", "--licensee", "x", "--seats", "2", "--bind", "device", "--match", "2"},
      {"entitlement", "add", "--licensee", "x", "--seats", "2", "--ends", "2001-01-01"},
      {"entitlement", "list", "--seats", "2"},
      {"seats"},
      {"log", "extra"},
      {"log", "--expect", std::string(64, 'a')},
      {"log", "--verify", "--expect", "not-a-hash"},
      {"grant", "--entitlement", "x"},
      {"log", "--wait", "x"},
      {"license", "--force", "0123456789abcdef0123456789abcdef"},
      {"entitlement", "add", "--licensee", "x", "--seats", " 2"},
      {"release", "\n1"},
      {"release", "\n1", "1"},
      {"entitlement", "add", "--licensee", "x", "--seats", "1", "--feature", "a\x1b[2J"},
      {"entitlement", "add", "--licensee", "x", "--seats", "1", "--bind", "disk\u202e"},
      {"entitlement", "add", "--licensee", "x", "--seats", "1", "--lease", "\x1b"},
  };
  for (const auto& args : cases) {
    const ProcessRun run = desk(args);
    EXPECT_EQ(run.status, 2) << testing::PrintToString(args) << run.err;
    EXPECT_NE(run.err.find("activation-desk: "), std::string::npos);
    EXPECT_EQ(run.err.find("'\""), std::string::npos) << run.err;  // a value is quoted once
    EXPECT_EQ(run.err.find_first_of("\x1b\xe2"), std::string::npos) << run.err;  // no raw ESC or bidi
  }
  // A flag given a value, or an unknown option, is named as typed, escaped.
  const std::pair<std::vector<std::string>, std::string> named[] = {
      {{"--force=yes", "log"}, "option '--force' takes no argument"},
      {{"--verify=1", "log"}, "option '--verify' takes no argument"},
      {{"--x\x1b[2J", "log"}, "unknown option \"--x\\x1B[2J\""},
      {{"log", "--ledger"}, "option '--ledger' needs an argument"}};
  for (const auto& [args, sentence] : named) {
    const ProcessRun named_run = desk(args);
    EXPECT_EQ(named_run.status, 2) << named_run.err;
    EXPECT_NE(named_run.err.find("activation-desk: " + sentence + "\n"), std::string::npos)
        << named_run.err;
  }
  // An empty --ledger (a script's unset variable) is no default ledger.
  ProcessRun run = runProcess(onTarget({INSTALLED_DESK, "--ledger", "", "init"}), Stderr::kCapture);
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.err.find("--ledger is empty"), std::string::npos) << run.err;
  run = runProcess(onTarget({INSTALLED_DESK, "--ledger", ledger(), "--operator", "", "log"}),
                   Stderr::kCapture);
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.err.find("--operator is empty"), std::string::npos) << run.err;
  // Options a change cannot use are a usage error too, and change nothing.
  const std::string code = addEntitlement(2);
  run = desk({"entitlement", "change", code, "--seats", "0"});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(parsed(desk({"--json", "entitlement", "show", code}).out)["seats"].asInt(), 2);
}

// A grant without --output says, on standard error, the command that writes the license to a
// file, naming the ledger as it was given (quoted for the shell); that command, run as said,
// writes the license granted. With --json, standard error stays empty.
TEST_F(DeskCli, GrantWithoutOutputSaysHowToFetchTheLicense) {
  DeskFixture awkward("sqlite:" + dir().at("it's a ledger/ledger.sqlite"));
  ASSERT_EQ(awkward.desk({"init"}).status, 0);
  const std::string code = awkward.addEntitlement(2);
  ProcessRun run = awkward.desk(awkward.grantArgs(code, awkward.writeRequest(1), ""));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::size_t at = run.out.find("\n  serial      ");
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::string serial = run.out.substr(at + 15, 32);
  const std::string command = "activation-desk --ledger 'sqlite:" +
                              dir().at("it'\\''s a ledger/ledger.sqlite") + "' license " + serial +
                              " --output LICENSE";
  EXPECT_EQ(run.err, "activation-desk: no --output: the license is kept in the ledger; " + command +
                         " writes it to a file\n");
  const std::string file = dir().at("fetched.lic");
  // The command as a shell reads it, LICENSE being the file to write.
  const std::string asTyped = command.substr(0, command.rfind("LICENSE")) + file;
  const ProcessRun fetched = runProcess({"sh", "-c", "PATH=\"$1:$PATH\" && eval \"$2\"", "sh",
                                         std::string(STAGE_DIR) + "/bin", asTyped},
                                        Stderr::kCapture);
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(readFile(file), awkward.desk({"license", serial}).out);
  checked(readFile(file));

  std::vector<std::string> json = awkward.grantArgs(code, awkward.writeRequest(2), "");
  json.insert(json.begin(), "--json");
  run = awkward.desk(json);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(parsed(run.out)["outcome"].asString(), "seated");
}

// A list with nothing in it says so on standard error for people, exit status 0, and prints
// nothing on standard output; with --json it prints nothing at all.
struct EmptyList {
  const char* title;
  enum { kNothing, kEntitlement, kEndedSeat } before;  // CODE in `args` names the entitlement
  std::vector<std::string> args;
  std::string says;  // CODE for the entitlement's code, LEDGER for the ledger's file
};
void PrintTo(const EmptyList& value, std::ostream* os) { *os << value.title; }

class DeskEmptyLists : public DeskCli, public testing::WithParamInterface<EmptyList> {};

TEST_P(DeskEmptyLists, SayThereIsNothing) {
  const EmptyList& row = GetParam();
  std::string code;
  if (row.before != EmptyList::kNothing) {
    code = addEntitlement(1, {"--lease", "1d"});
  }
  if (row.before == EmptyList::kEndedSeat) {
    ASSERT_EQ(desk(grantArgs(code, writeRequest(1), "")).status, 0);
    ASSERT_EQ(desk({"release", code, "1"}).status, 0);
    // Once its license has ended, the released seat no longer counts.
    setenv("ACTIVATION_DESK_NOW", std::to_string(std::time(nullptr) + 2 * 86400 + kCheckClockDrift).c_str(), 1);
  }
  const auto filled = [&](std::string text) {
    for (const auto& [word, value] : {std::pair<std::string, std::string>{"CODE", code},
                                      {"LEDGER", ledgerPath()}}) {
      for (std::size_t at; (at = text.find(word)) != std::string::npos;) text.replace(at, word.size(), value);
    }
    return text;
  };
  std::vector<std::string> args;
  for (const std::string& arg : row.args) args.push_back(filled(arg));
  const ProcessRun text = desk(args);
  args.insert(args.begin(), "--json");
  const ProcessRun json = desk(args);
  unsetenv("ACTIVATION_DESK_NOW");
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "activation-desk: " + filled(row.says) + "\n");
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, "");
}

const EmptyList kEmptyLists[] = {
    {"entitlements", EmptyList::kNothing, {"entitlement", "list"},
     "no entitlement in LEDGER; entitlement add records one"},
    {"users", EmptyList::kNothing, {"user", "list"}, "no user in LEDGER; user add makes one"},
    {"tokens", EmptyList::kNothing, {"token", "list"}, "no token in LEDGER; token add makes one"},
    {"seats never taken", EmptyList::kEntitlement, {"seats", "CODE"},
     "entitlement CODE: no machine has taken a seat"},
    {"every seat ever", EmptyList::kEntitlement, {"seats", "--all", "CODE"},
     "entitlement CODE: no machine has taken a seat"},
    {"seats that ended", EmptyList::kEndedSeat, {"seats", "CODE"},
     "entitlement CODE: no seat counts now; seats CODE --all lists the 1 that ended"},
};
INSTANTIATE_TEST_SUITE_P(Cases, DeskEmptyLists, testing::ValuesIn(kEmptyLists), TitleAsName());

// Ledgers that cannot be used: missing, not a ledger, newer than the tool, locked past the wait.
TEST_F(DeskCli, RefusesLedgersItCannotUse) {
  DeskFixture missing("sqlite:" + dir().at("nowhere.sqlite"));
  ProcessRun run = missing.desk({"entitlement", "list"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("nowhere.sqlite: no ledger here (activation-desk init makes one)"),
            std::string::npos)
      << run.err;

  // Under a folder others may write: refused, and the folders init made for it taken away again.
  const std::string shared = dir().at("shared");
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  DeskFixture under("sqlite:" + shared + "/desk/ledger/l.sqlite");
  run = under.desk({"init"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("a folder above the ledger"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(shared + "/desk"));

  dir().write("text.sqlite", std::string(4096, 'x'));
  DeskFixture text("sqlite:" + dir().at("text.sqlite"));
  run = text.desk({"entitlement", "list"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("text.sqlite: not a ledger (not an SQLite database)"), std::string::npos)
      << run.err;

  sql(dir().at("other.sqlite"), "CREATE TABLE t (x)");
  DeskFixture other("sqlite:" + dir().at("other.sqlite"));
  run = other.desk({"log"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("other.sqlite: not a ledger (no schema version"), std::string::npos)
      << run.err;

  // init builds a ledger beside other tables, never over a ledger's tables without a version.
  sql(dir().at("damaged.sqlite"), "CREATE TABLE events (x)");
  DeskFixture damaged("sqlite:" + dir().at("damaged.sqlite"));
  run = damaged.desk({"init"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("damaged.sqlite: not a ledger (a table 'events' but no schema version)"),
            std::string::npos)
      << run.err;

  // A name with a newline is shown escaped.
  DeskFixture odd("sqlite:" + dir().at("odd\nname"));
  run = odd.desk({"log"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("odd\\nname"), std::string::npos) << run.err;

  const std::string newer = std::to_string(kLedgerSchemaVersion + 1);
  sql(ledgerPath(), "UPDATE meta SET value = '" + newer + "' WHERE key = 'schema_version'");
  run = desk({"log"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("the ledger has schema version " + newer + ", newer than this activation-desk knows "
                         "(" + std::to_string(kLedgerSchemaVersion) + "); use a newer activation-desk"),
            std::string::npos)
      << run.err;
  sql(ledgerPath(), "UPDATE meta SET value = '" + std::to_string(kLedgerSchemaVersion) + "' WHERE key = 'schema_version'");

  // Another process holds the write lock: the desk waits --wait seconds, then says so.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(ledgerPath().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  run = desk({"--wait", "1", "entitlement", "add", "--licensee", "x", "--seats", "1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("the ledger is locked by another process (waited 1 s)"), std::string::npos)
      << run.err;
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(jsonLines({"entitlement", "list"}), 0u);
}

// Tampering with the sqlite3 shell: each edit makes log --verify exit 1 naming the first event
// that no longer fits, or, where the events were left alone, the first row that no event explains.
struct Tamper {
  const char* title;
  const char* statement;
  int firstBad;              // 0: the chain holds, a row does not fit it
  bool expectHead = false;   // verified against the head kept before the edit (--expect)
  const char* row = nullptr; // how the row that does not fit is named
  bool stopsGrants = false;  // the desk grants nothing more under the entitlement
};

class DeskTamper : public DeskCli, public testing::WithParamInterface<Tamper> {};

TEST_P(DeskTamper, VerifyNamesTheFirstEventThatDoesNotFit) {
  if (!programInPath("sqlite3")) GTEST_SKIP() << "no `sqlite3` shell in PATH";
  // Events: 1 created, 2 added, 3-5 grants, 6 release.
  const std::string code = addEntitlement(3);
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(desk(grantArgs(code, writeRequest(n), "")).status, 0);
  ASSERT_EQ(desk({"release", code, "2"}).status, 0);
  const ProcessRun before = desk({"--json", "log", "--verify"});
  ASSERT_EQ(before.status, 0);
  const std::string head = parsed(before.out)["head"].asString();
  ASSERT_EQ(head.size(), 64u) << before.out;

  const ProcessRun shell = runProcess({"sqlite3", ledgerPath(), GetParam().statement}, Stderr::kMerge);
  ASSERT_EQ(shell.status, 0) << shell.out;
  std::vector<std::string> verify = {"--json", "log", "--verify"};
  if (GetParam().expectHead) {
    EXPECT_EQ(desk(verify).status, 0) << "the edit is one only a kept head shows";
    verify.insert(verify.end(), {"--expect", head});
  }
  const ProcessRun run = desk(verify);
  EXPECT_EQ(run.status, 1) << run.out;
  const Json::Value check = parsed(run.out);
  EXPECT_FALSE(check["intact"].asBool());
  if (GetParam().row != nullptr) {
    EXPECT_TRUE(check["firstBad"].isNull()) << run.out;
    EXPECT_NE(run.err.find("the tables do not fit the chain: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(GetParam().row), std::string::npos) << run.err;
  } else {
    EXPECT_EQ(check["firstBad"].asInt(), GetParam().firstBad) << check["problem"].asString();
    EXPECT_NE(run.err.find("the chain does not verify: event " + std::to_string(GetParam().firstBad)),
              std::string::npos)
        << run.err;
  }
  if (GetParam().stopsGrants) {
    const ProcessRun grant = desk(grantArgs(code, writeRequest(4), dir().at("4.lic")));
    EXPECT_EQ(grant.status, 1) << grant.out;
    EXPECT_NE(grant.err.find("does not fit its chain"), std::string::npos) << grant.err;
    EXPECT_FALSE(std::filesystem::exists(dir().at("4.lic")));
  }
}

const Tamper kTampers[] = {
    {"operator", "UPDATE events SET operator_name = 'mallory' WHERE seq = 3", 3},
    {"time", "UPDATE events SET at_time = at_time + 1 WHERE seq = 4", 4},
    {"kind", "UPDATE events SET kind = 'grant' WHERE seq = 6", 6},
    {"details", "UPDATE events SET details = replace(details, '\"terms\":1', '\"terms\":2') WHERE seq = 5", 5},
    {"serial", "UPDATE events SET serial = NULL WHERE seq = 3", 3},
    {"seat", "UPDATE events SET seat = 9 WHERE seq = 4", 4},
    {"entitlement", "UPDATE events SET entitlement = NULL WHERE seq = 2", 2},
    {"first event", "UPDATE events SET details = '{}' WHERE seq = 1", 1},
    {"hash rewritten", "UPDATE events SET operator_name = 'x', hash = "
                       "'0000000000000000000000000000000000000000000000000000000000000000' WHERE seq = 4", 4},
    {"delete", "DELETE FROM events WHERE seq = 4", 5},
    {"delete the last", "DELETE FROM events WHERE seq = 6", 6},
    {"swap", "UPDATE events SET seq = -1 WHERE seq = 3; UPDATE events SET seq = 3 WHERE seq = 5;"
             " UPDATE events SET seq = 5 WHERE seq = -1", 3},
    // Cut from the end, its recorded end set back: a license without its grant event shows it;
    // a release cut away only the head kept elsewhere shows.
    {"cut a grant from the end", "DELETE FROM events WHERE seq >= 5; UPDATE meta SET value = "
                                 "(SELECT '4 ' || hash FROM events WHERE seq = 4) WHERE key = 'chain_head'", 5},
    {"cut the last event", "DELETE FROM events WHERE seq = 6; UPDATE meta SET value = "
                           "(SELECT '5 ' || hash FROM events WHERE seq = 5) WHERE key = 'chain_head';"
                           " UPDATE seats SET released = NULL, release_kind = NULL WHERE id = 2", 6, true},
    // Rows changed behind the desk's back, the events left alone.
    {"cut the last event, its change left", "DELETE FROM events WHERE seq = 6; UPDATE meta SET value = "
                                            "(SELECT '5 ' || hash FROM events WHERE seq = 5) WHERE key = 'chain_head'",
     0, false, "seat 2 has released \"", true},
    {"seats raised", "UPDATE entitlements SET seats = 50", 0, false,
     "has seats \"50\" in the table, where its events record \"3\"", true},
    {"licensee changed", "UPDATE entitlements SET licensee = 'Mallory'", 0, false, "has licensee \"Mallory\"", true},
    {"seat freed", "UPDATE seats SET released = 1 WHERE id = 1", 0, false, "seat 1 has released \"1\"", true},
    {"seat deleted", "DELETE FROM licenses WHERE seat = 3; DELETE FROM seats WHERE id = 3", 0, false,
     "seat 3, recorded by the events, is missing from the table", true},
    {"license text", "UPDATE licenses SET license = 'x' WHERE seat = 1", 0, false,
     ": its license is not the one its events record"},
    {"admin inserted", "INSERT INTO users VALUES ('mallory', 'admin', 'x', 0, 1)", 0, false,
     "user mallory is in the table, but no event records it"},
    {"token inserted", "INSERT INTO api_tokens VALUES (7, 'ci', 'staff', 'ab', 1, NULL)", 0, false,
     "token 7 is in the table, but no event records it"},
};
INSTANTIATE_TEST_SUITE_P(Cases, DeskTamper, testing::ValuesIn(kTampers), TitleAsName());

// No over-grant: 8 desks grant 8 machines at once against 3 seats. Exactly 3 are seated, each
// written license is recorded, the chain verifies.
void expectNoOverGrant(const DeskFixture& fixture, int processes, int seats) {
  const std::string code = fixture.addEntitlement(seats);
  std::vector<Started> started;
  for (int n = 1; n <= processes; ++n) {
    const std::string out = fixture.dir().at("race" + std::to_string(n));
    started.push_back(startProcess(
        fixture.argv(fixture.grantArgs(code, fixture.writeRequest(n), out + ".lic")), out + ".out",
        out + ".err"));
  }
  int granted = 0;
  for (const Started& process : started) {
    const int status = waitProcess(process);
    EXPECT_TRUE(status == 0 || status == 1) << readFile(process.err);
    if (status == 0) {
      ++granted;
    } else {
      EXPECT_NE(readFile(process.err).find("has no free seat"), std::string::npos)
          << readFile(process.err);
    }
  }
  EXPECT_EQ(granted, seats);
  EXPECT_EQ(fixture.jsonLines({"seats", code}), static_cast<std::size_t>(seats));
  int files = 0;
  for (int n = 1; n <= processes; ++n) {
    const std::string file = fixture.dir().at("race" + std::to_string(n) + ".lic");
    if (!std::filesystem::exists(file)) continue;
    ++files;
    const LicensePayload payload = checked(readFile(file));
    EXPECT_EQ(fixture.desk({"license", payload.serial}).out, readFile(file));
  }
  EXPECT_EQ(files, seats);
  const ProcessRun verify = fixture.desk({"log", "--verify"});
  EXPECT_EQ(verify.status, 0) << verify.err;
}

TEST_F(DeskCli, EightDesksAtOnceNeverOverGrant) { expectNoOverGrant(*this, 8, 3); }

// Grants killed with SIGKILL at random moments, many times: the file passes SQLite's integrity
// check, the chain verifies, no more seats are held than sold, and every license on disk is in
// the ledger as it is on disk.
TEST_F(DeskCli, KilledGrantsLeaveNothingHalfDone) {
  const int seats = 12;
  const std::string code = addEntitlement(seats);
  std::mt19937 random(std::random_device{}());
  // The first grant's time, unkilled, bounds the moments the kills are spread over.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(desk(grantArgs(code, writeRequest(1), dir().at("k1.lic"))).status, 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  int kills = 0;
  for (int n = 2; kills < 30 && n < 200; ++n) {
    const std::string out = dir().at("k" + std::to_string(n));
    const Started process = startProcess(argv(grantArgs(code, writeRequest(n), out + ".lic")),
                                         out + ".out", out + ".err");
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<long>(0, std::max<long>(span, 1000))(random)));
    if (kill(process.pid, SIGKILL) == 0) ++kills;
    waitProcess(process);
  }
  EXPECT_EQ(kills, 30);
  EXPECT_EQ(sql(ledgerPath(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(sql(ledgerPath(), "PRAGMA foreign_key_check"), std::vector<std::string>{});
  const ProcessRun verify = desk({"log", "--verify"});
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_LE(jsonLines({"seats", code}), static_cast<std::size_t>(seats));
  const std::vector<std::string> serials = sql(ledgerPath(), "SELECT serial FROM licenses");
  EXPECT_EQ(sql(ledgerPath(), "SELECT COUNT(*) FROM events WHERE kind = 'grant'"),
            std::vector<std::string>{std::to_string(serials.size())});
  for (const auto& entry : std::filesystem::directory_iterator(dir().path())) {
    if (entry.path().extension() != ".lic") continue;
    const std::string text = readFile(entry.path().string());
    const LicensePayload payload = checked(text);
    EXPECT_EQ(desk({"license", payload.serial}).out, text) << entry.path();
  }
}

// A backup taken while grants run is a whole ledger whose chain verifies.
// A ledger with something of every kind: entitlements changed, suspended and resumed, seats
// taken, released and replaced, users and tokens; its export.
std::string everyKindExported(const DeskFixture& f) {
  const std::string code = f.addEntitlement(2, {"--bind", "device,first,disk", "--match", "2", "--feature", "pro"});
  const std::string other = f.addEntitlement(1, {"--lease", "30d"});
  for (int n = 1; n <= 2; ++n) EXPECT_EQ(f.desk(f.grantArgs(code, f.writeRequest(n), "")).status, 0);
  EXPECT_EQ(f.desk(f.grantArgs(other, f.writeRequest(3), "")).status, 0);
  EXPECT_EQ(f.desk({"release", code, "1"}).status, 0);
  std::vector<std::string> replace = f.grantArgs(code, f.writeRequest(4), "");
  replace.insert(replace.end() - 1, {"--replace", "2"});
  EXPECT_EQ(f.desk(replace).status, 0);
  EXPECT_EQ(f.desk({"entitlement", "change", code, "--seats", "3", "--licensee", "Acme \u00c9"}).status, 0);
  EXPECT_EQ(f.desk({"entitlement", "change", other, "--order", "PO-7", "--notes", "Paid.\nBy wire."}).status, 0);
  EXPECT_EQ(f.desk({"entitlement", "suspend", other}).status, 0);
  EXPECT_EQ(f.desk({"entitlement", "resume", other}).status, 0);
  f.dir().write("pw", "a long password\n");
  EXPECT_EQ(f.desk({"user", "add", "alice", "--role", "admin", "--password-file", f.dir().at("pw")}).status, 0);
  EXPECT_EQ(f.desk({"user", "passwd", "alice", "--password-file", f.dir().at("pw")}).status, 0);
  EXPECT_EQ(f.desk({"user", "add", "bob", "--role", "viewer", "--password-file", f.dir().at("pw")}).status, 0);
  EXPECT_EQ(f.desk({"user", "disable", "bob"}).status, 0);
  EXPECT_EQ(f.desk({"token", "add", "ci", "--role", "staff"}).status, 0);
  EXPECT_EQ(f.desk({"token", "add", "report", "--role", "viewer"}).status, 0);
  EXPECT_EQ(f.desk({"token", "revoke", "1"}).status, 0);
  const ProcessRun run = f.desk({"export"});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// An export holds the whole ledger: import builds it again in an empty ledger, the same events
// byte for byte and the same state; it refuses an export whose chain or texts were changed, and
// a ledger that holds anything, writing nothing.
TEST_F(DeskCli, ImportBuildsTheExportedLedgerAgain) {
  const std::string exported = everyKindExported(*this);
  for (const char* type : {"\"type\":\"user\"", "\"passwordHash\":\"$argon2id$", "\"type\":\"token\"",
                           "\"secretSha256\":"}) {
    EXPECT_NE(exported.find(type), std::string::npos) << type;
  }
  dir().write("export.jsonl", exported);
  const std::string head = parsed(desk({"--json", "log", "--verify"}).out)["head"].asString();

  const auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = exported;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string serial = sql(ledgerPath(), "SELECT serial FROM licenses ORDER BY event LIMIT 1")[0];
  const std::string text = sql(ledgerPath(), "SELECT license FROM licenses ORDER BY event LIMIT 1")[0];
  const std::string body = text.substr(text.find('\n') + 1, 20);
  const std::pair<std::string, std::string> refused[] = {
      {edited("\"details\":\"{\\\"from\\\":0,", "\"details\":\"{\\\"from\\\":1,"),
       "the export's chain does not verify: event 1"},
      {edited("\"operator\":\"tester\"", "\"operator\":\"mallory\""), "is not what the ledger its events make exports"},
      {edited(body, body.substr(0, 19) + (body[19] == 'A' ? "B" : "A")), "license " + serial + ": its text is not the one"},
      {edited("\"passwordHash\":\"$argon2id$", "\"passwordHash\":\"$argon2id$x"), "user alice: their password"},
      // The last event (a token revoked) cut: the token's line no longer fits.
      {exported.substr(0, exported.rfind("{\"type\":\"event\"")), "is not what the ledger its events make exports"},
      {exported + "{\"type\":\"note\"}\n", "line "},
  };
  DeskFixture target;
  for (const auto& [bytes, says] : refused) {
    target.dir().write("export.jsonl", bytes);
    const ProcessRun run = target.desk({"import", target.dir().at("export.jsonl")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(target.ledgerPath())) << says;
    EXPECT_FALSE(std::filesystem::exists(target.dir().at("ledger"))) << says;
  }
  ProcessRun run = target.desk({"--json", "import", dir().at("export.jsonl")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(parsed(run.out)["head"].asString(), head);
  EXPECT_EQ(target.desk({"export"}).out, exported);
  EXPECT_EQ(parsed(target.desk({"--json", "log", "--verify"}).out)["head"].asString(), head);
  run = target.desk({"import", dir().at("export.jsonl")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("a ledger already; import builds only in a new file or an empty database"), std::string::npos)
      << run.err;
}

TEST_F(DeskCli, BacksUpWhileGrantsRun) {
  const std::string code = addEntitlement(20);
  std::vector<Started> started;
  for (int n = 1; n <= 6; ++n) {
    const std::string out = dir().at("g" + std::to_string(n));
    started.push_back(
        startProcess(argv(grantArgs(code, writeRequest(n), "")), out + ".out", out + ".err"));
  }
  const ProcessRun backup = desk({"backup", dir().at("copy.sqlite")});
  for (const Started& process : started) EXPECT_EQ(waitProcess(process), 0) << readFile(process.err);
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(sql(dir().at("copy.sqlite"), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  DeskFixture copy("sqlite:" + dir().at("copy.sqlite"));
  const ProcessRun verify = copy.desk({"log", "--verify"});
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(desk({"backup", dir().at("copy.sqlite")}).status, 1);  // never over a file
  // Made whole in a folder of its own, then named: only its owner reads it, and nothing is left.
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(dir().at("copy.sqlite")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const fs::directory_entry& entry : fs::directory_iterator(dir().path())) {
    EXPECT_EQ(entry.path().filename().string().find(".activation-desk-backup"), std::string::npos) << entry.path();
  }
}

// export writes every record as a JSON line of its type; list output is JSON Lines.
TEST_F(DeskCli, ExportsEveryRecordAsJsonLines) {
  const std::string code = addEntitlement(2, {"--feature", "pro"});
  ASSERT_EQ(desk(grantArgs(code, writeRequest(1), "")).status, 0);
  const ProcessRun run = desk({"export"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::multiset<std::string> types;
  for (std::string line; std::getline(lines, line);) types.insert(parsed(line)["type"].asString());
  EXPECT_EQ(types, (std::multiset<std::string>{"entitlement", "seat", "license", "event", "event",
                                               "event"}));
  const Json::Value e = parsed(desk({"--json", "entitlement", "show", code}).out);
  EXPECT_EQ(e["held"].asInt(), 1);
  EXPECT_EQ(e["features"][0].asString(), "pro");
  EXPECT_EQ(e["status"].asString(), "active");
}

// The user and token commands. Standard input is a file or /dev/null, never a terminal.
class DeskAccounts : public DeskCli {
 protected:
  void SetUp() override {
    DeskCli::SetUp();
    dir().write("pw", "long enough\nsecond line ignored\n");
    dir().write("short", "7 bytes\n");
    dir().write("crlf", "long enough\r\n");
  }
  ProcessRun withInput(const std::vector<std::string>& args, const char* input) {
    std::string file = "/dev/null";
    if (input != nullptr) {
      file = dir().at("input");
      dir().write("input", input);
    }
    std::vector<std::string> argv = {"/bin/sh", "-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh", file};
    std::vector<std::string> expanded;
    for (const std::string& arg : args) {
      expanded.push_back(arg == "PW" ? dir().at("pw") : arg == "SHORT" ? dir().at("short")
                         : arg == "CRLF" ? dir().at("crlf")
                         : arg == "MISSING" ? dir().at("missing") : arg);
    }
    const std::vector<std::string> desk = this->argv(expanded);
    argv.insert(argv.end(), desk.begin(), desk.end());
    return runProcess(argv, Stderr::kCapture);
  }
};

// Each command on a ledger holding the user alice (staff) and the token 1: its status, what it
// says (on standard output when it succeeds, standard error otherwise), and the events it adds:
// none for a refusal.
struct AccountCase {
  const char* title;
  std::vector<std::string> args;  // PW, SHORT, CRLF and MISSING stand for password files
  const char* input;              // standard input; none: /dev/null
  int status;
  const char* says;
  std::size_t events;
};

class DeskAccountCommands : public DeskAccounts, public testing::WithParamInterface<AccountCase> {};

TEST_P(DeskAccountCommands, DoWhatTheySayOrChangeNothing) {
  ASSERT_EQ(withInput({"user", "add", "alice", "--role", "staff", "--password-file", "PW"}, nullptr).status, 0);
  ASSERT_EQ(desk({"token", "add", "ci", "--role", "staff"}).status, 0);
  const std::size_t events = jsonLines({"log"});
  const AccountCase& c = GetParam();
  const ProcessRun run = withInput(c.args, c.input);
  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  EXPECT_NE((c.status == 0 ? run.out : run.err).find(c.says), std::string::npos) << run.out << run.err;
  EXPECT_EQ(run.err.find("long enough"), std::string::npos) << run.err;
  EXPECT_EQ(jsonLines({"log"}), events + c.events);
  EXPECT_EQ(desk({"log", "--verify"}).status, 0);
}

const AccountCase kAccountCases[] = {
    {"user add", {"user", "add", "bob", "--role", "viewer", "--password-file", "PW"}, nullptr, 0,
     "user bob added, role viewer\n", 1},
    {"user add from standard input", {"user", "add", "carol", "--role", "admin", "--password-file", "-"},
     "long enough\n", 0, "user carol added, role admin\n", 1},
    {"user add json", {"--json", "user", "add", "dan", "--role", "staff", "--password-file", "PW"},
     nullptr, 0, "{\"name\":\"dan\",\"role\":\"staff\",\"disabled\":false,\"created\":\"", 1},
    {"user passwd", {"user", "passwd", "alice", "--password-file", "PW"}, nullptr, 0,
     "user alice: password changed\n", 1},
    {"user disable", {"user", "disable", "alice"}, nullptr, 0, "user alice disabled\n", 1},
    {"user role", {"user", "role", "alice", "--role", "viewer"}, nullptr, 0, "user alice: role viewer\n", 1},
    {"user role json", {"--json", "user", "role", "alice", "--role", "admin"}, nullptr, 0,
     "{\"name\":\"alice\",\"role\":\"admin\",\"disabled\":false,", 1},
    {"user add by e-mail address", {"user", "add", "erin@example.com", "--role", "staff", "--password-file", "PW"},
     nullptr, 0, "user erin@example.com added, role staff\n", 1},
    {"role unchanged", {"user", "role", "alice", "--role", "staff"}, nullptr, 1, "user alice is a staff already", 0},
    {"enable an enabled user", {"user", "enable", "alice"}, nullptr, 1, "user alice is not disabled", 0},
    {"role not given", {"user", "role", "alice"}, nullptr, 2, "no role given (--role admin|staff|viewer)", 0},
    {"user list", {"user", "list"}, nullptr, 0, "alice  staff  created ", 0},
    {"user list json", {"--json", "user", "list"}, nullptr, 0,
     "{\"name\":\"alice\",\"role\":\"staff\",\"disabled\":false,\"created\":\"", 0},
    {"token add", {"token", "add", "report", "--role", "viewer"}, nullptr, 0,
     "token 2 added: report, role viewer\n  secret      adt_", 1},
    {"token add admin", {"token", "add", "keeper", "--role", "admin"}, nullptr, 0,
     "token 2 added: keeper, role admin\n  secret      adt_", 1},
    {"token list", {"token", "list"}, nullptr, 0, "1  ci  staff  created ", 0},
    {"token list json", {"--json", "token", "list"}, nullptr, 0,
     "{\"id\":1,\"name\":\"ci\",\"role\":\"staff\",\"created\":\"", 0},
    {"token revoke", {"token", "revoke", "1"}, nullptr, 0, "token 1 revoked\n", 1},
    {"user exists", {"user", "add", "alice", "--role", "staff", "--password-file", "PW"}, nullptr, 1,
     "a user alice exists already in ", 0},
    {"passwd of no user", {"user", "passwd", "bob", "--password-file", "PW"}, nullptr, 1,
     "no user bob in ", 0},
    {"disable no user", {"user", "disable", "bob"}, nullptr, 1, "no user bob in ", 0},
    {"short password", {"user", "add", "bob", "--role", "staff", "--password-file", "SHORT"}, nullptr, 1,
     "a password must be 8 to 1024 bytes long, not 7; nothing is changed", 0},
    {"a carriage return", {"user", "passwd", "alice", "--password-file", "CRLF"}, nullptr, 1,
     "a password must hold no control character (it holds 0x0D); nothing is changed", 0},
    {"empty standard input", {"user", "passwd", "alice", "--password-file", "-"}, "", 1, ", not 0;", 0},
    {"missing password file", {"user", "add", "bob", "--role", "staff", "--password-file", "MISSING"},
     nullptr, 1, "missing: cannot be read", 0},
    {"no password and no terminal", {"user", "add", "bob", "--role", "staff"}, nullptr, 2,
     "no password given", 0},
    {"a password as an argument", {"user", "add", "bob", "--role", "staff", "--password", "hunter22"},
     nullptr, 2, "a password is never an argument", 0},
    {"no role", {"user", "add", "bob", "--password-file", "PW"}, nullptr, 2,
     "no role given (--role admin|staff|viewer)", 0},
    {"bad role", {"user", "add", "bob", "--role", "root", "--password-file", "PW"}, nullptr, 2,
     "the role \"root\" is not admin, staff or viewer", 0},
    {"bad name", {"user", "add", "Bob", "--role", "staff", "--password-file", "PW"}, nullptr, 2,
     "\"Bob\": not a name", 0},
    {"disable takes no password", {"user", "disable", "alice", "--password-file", "PW"}, nullptr, 2,
     "user disable takes no option '--password-file'", 0},
    {"unknown user command", {"user", "remove", "alice"}, nullptr, 2, "unknown user command \"remove\"", 0},
    {"token of a role no desk has", {"token", "add", "x", "--role", "owner"}, nullptr, 2,
     "the role \"owner\" is not admin, staff or viewer", 0},
    {"token without role", {"token", "add", "x"}, nullptr, 2, "no role given (--role admin|staff|viewer)", 0},
    {"revoke no token", {"token", "revoke", "9"}, nullptr, 1, "no token 9 in ", 0},
    {"revoke no number", {"token", "revoke", "x"}, nullptr, 2, "token \"x\" is not a whole number", 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, DeskAccountCommands, testing::ValuesIn(kAccountCases), TitleAsName());

// What the ledger keeps: an Argon2id string, never the password; a token's SHA-256, never its
// secret, which is printed once. Disabling and revoking twice is refused, and disabling the last
// admin who can sign in.
TEST_F(DeskAccounts, KeepsHashesNeverSecretsAndRefusesRepeats) {
  ASSERT_EQ(withInput({"user", "add", "alice", "--role", "admin", "--password-file", "PW"}, nullptr).status, 0);
  const std::vector<std::string> hashes = sql(ledgerPath(), "SELECT password_hash FROM users");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].rfind("$argon2id$v=19$m=65536,t=2,p=1$", 0), 0u) << hashes[0];
  ProcessRun run = desk({"--json", "token", "add", "ci", "--role", "staff"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string secret = parsed(run.out)["secret"].asString();
  ASSERT_EQ(secret.size(), 47u) << run.out;
  const std::vector<std::string> stored = sql(ledgerPath(), "SELECT secret_sha256 FROM api_tokens");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].size(), 64u);
  EXPECT_EQ(stored[0].find_first_not_of("0123456789abcdef"), std::string::npos) << stored[0];
  for (const std::string& file : {ledgerPath(), ledgerPath() + "-wal"}) {
    if (!std::filesystem::exists(file)) continue;
    const std::string bytes = readFile(file);
    EXPECT_EQ(bytes.find(secret.substr(4)), std::string::npos) << file;
    EXPECT_EQ(bytes.find("long enough"), std::string::npos) << file;
  }
  EXPECT_EQ(desk({"token", "list"}).out.find(secret.substr(4)), std::string::npos);
  EXPECT_EQ(desk({"log"}).out.find(secret.substr(4)), std::string::npos);

  ASSERT_EQ(desk({"token", "revoke", "1"}).status, 0);
  run = desk({"token", "revoke", "1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("token 1 was revoked already"), std::string::npos) << run.err;
  EXPECT_NE(desk({"token", "list"}).out.find("  revoked "), std::string::npos);
  run = desk({"user", "disable", "alice"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("user alice is the last admin who can sign in; nothing is changed"), std::string::npos)
      << run.err;
  ASSERT_EQ(withInput({"user", "add", "bob", "--role", "admin", "--password-file", "PW"}, nullptr).status, 0);
  ASSERT_EQ(desk({"user", "disable", "alice"}).status, 0);
  run = desk({"user", "disable", "alice"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("user alice is disabled already"), std::string::npos) << run.err;
  EXPECT_NE(desk({"user", "list"}).out.find("alice  admin  created "), std::string::npos);
  run = desk({"user", "enable", "alice"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "user alice enabled\n");
  run = desk({"--json", "log"});
  std::istringstream lines(run.out);
  std::vector<std::string> kinds;
  for (std::string line; std::getline(lines, line);) kinds.push_back(parsed(line)["kind"].asString());
  EXPECT_EQ(kinds, (std::vector<std::string>{"ledger-created", "user-added", "token-added", "token-revoked",
                                             "user-added", "user-disabled", "user-enabled"}));
}

// What a terminal shows while `argv` runs on it, each answer typed once its prompt has shown.
struct TerminalRun {
  std::string shown;
  int status = -1;
};

TerminalRun onTerminal(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& dialogue) {
  std::vector<char*> words;
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  TerminalRun run;
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    return run;
  }
  if (pid == 0) {
    execvp(words[0], words.data());
    _exit(127);
  }
  std::size_t next = 0, from = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < giveUp) {
    pollfd ready{terminal, POLLIN, 0};
    if (poll(&ready, 1, 500) <= 0) continue;
    char buffer[512];
    const ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;  // the program closed the terminal (EIO)
    run.shown.append(buffer, static_cast<std::size_t>(got));
    if (next < dialogue.size()) {
      const std::size_t at = run.shown.find(dialogue[next].first, from);
      if (at != std::string::npos) {
        from = at + dialogue[next].first.size();
        const std::string& answer = dialogue[next++].second;
        EXPECT_EQ(write(terminal, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
      }
    }
  }
  kill(pid, SIGKILL);  // only when it outlived the wait
  int status = 0;
  waitpid(pid, &status, 0);
  close(terminal);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Without a password file, on a terminal: asked twice without echo; two that differ change nothing.
TEST_F(DeskAccounts, AsksForThePasswordTwiceOnTheTerminalWithoutEcho) {
  TerminalRun run = onTerminal(argv({"user", "add", "bob", "--role", "staff"}),
                               {{"New password for bob: ", "long enough\n"},
                                {"The same again: ", "long enough\n"}});
  EXPECT_EQ(run.status, 0) << run.shown;
  EXPECT_NE(run.shown.find("user bob added, role staff"), std::string::npos) << run.shown;
  EXPECT_EQ(run.shown.find("long enough"), std::string::npos) << run.shown;
  run = onTerminal(argv({"user", "passwd", "bob"}),
                   {{"New password for bob: ", "long enough\n"}, {"The same again: ", "long enougH\n"}});
  EXPECT_EQ(run.status, 1) << run.shown;
  EXPECT_NE(run.shown.find("the two passwords differ; nothing is changed"), std::string::npos) << run.shown;
  EXPECT_EQ(run.shown.find("long enoug"), std::string::npos) << run.shown;
  const std::vector<std::string> kinds = sql(ledgerPath(), "SELECT kind FROM events ORDER BY seq");
  EXPECT_EQ(kinds, (std::vector<std::string>{"ledger-created", "user-added"}));
}

// No license is written over the ledger or the files SQLite keeps beside it, whether they exist
// yet or not, and whatever the ledger's file is called ("postgres.db" is a file too).
TEST(DeskCliOutputs, NeverWritesALicenseOverTheLedgersFiles) {
  DeskFixture f;
  const std::string folder = f.dir().path();
  const auto inFolder = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", folder, INSTALLED_DESK,
                                     "--ledger", "postgres.db", "--operator", "tester"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, Stderr::kCapture);
  };
  ASSERT_EQ(inFolder({"init"}).status, 0);
  const ProcessRun added = inFolder({"entitlement", "add", "--licensee", "Acme", "--seats", "2"});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string code = added.out.substr(0, 29);
  const std::string request = f.writeRequest(1);
  for (const auto& [output, says] : std::vector<std::pair<std::string, std::string>>{
           {"postgres.db", "the ledger (--ledger)"},
           {"./postgres.db-wal", "the ledger's write-ahead log"},
           {folder + "/postgres.db-journal", "the ledger's journal"},
           {"postgres.db-shm", "the ledger's shared-memory file"}}) {
    std::vector<std::string> grant = f.grantArgs(code, request, output);
    grant.insert(grant.begin() + 1, "--force");
    const ProcessRun run = inFolder(grant);
    EXPECT_EQ(run.status, 1) << output;
    EXPECT_NE(run.err.find(says + "; no license is written over it"), std::string::npos) << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/postgres.db-journal"));
  // The ledger named through a link: its files are still the file's own.
  std::filesystem::create_symlink("postgres.db", folder + "/alias.sqlite");
  const std::string serial = sql(folder + "/postgres.db", "SELECT serial FROM licenses")[0];
  const ProcessRun aliased = runProcess({INSTALLED_DESK, "--ledger", folder + "/alias.sqlite", "license", serial,
                                         "--output", folder + "/postgres.db-wal", "--force"},
                                        Stderr::kCapture);
  EXPECT_EQ(aliased.status, 1);
  EXPECT_NE(aliased.err.find("the ledger's write-ahead log; no license is written over it"), std::string::npos)
      << aliased.err;
  // Nor a backup.
  const ProcessRun backup = inFolder({"backup", "postgres.db-journal"});
  EXPECT_EQ(backup.status, 1);
  EXPECT_NE(backup.err.find("the ledger's journal; no copy is written there"), std::string::npos) << backup.err;
  EXPECT_FALSE(std::filesystem::exists(folder + "/postgres.db-journal"));
  const ProcessRun verify = inFolder({"log", "--verify"});
  EXPECT_EQ(verify.status, 0) << verify.err;
}

// The commands that only read work for a user who may only read the ledger (an auditor), and
// change nothing; a command that writes is refused.
TEST_F(DeskCli, ReadersReadALedgerTheyMayOnlyRead) {
  if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const std::string code = addEntitlement(2);
  ASSERT_EQ(desk(grantArgs(code, writeRequest(1), "")).status, 0);
  char folder[] = "/tmp/desk-reader-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string copy = std::string(folder) + "/ledger.sqlite";
  std::filesystem::copy_file(ledgerPath(), copy);
  chmod(folder, 0755);
  chmod(copy.c_str(), 0644);
  const auto asNobody = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                     INSTALLED_DESK, "--ledger", copy, "--operator", "auditor"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, Stderr::kCapture);
  };
  const std::string before = readFile(copy);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"log", "--verify"}, {"entitlement", "list"}, {"entitlement", "show", code},
                                             {"seats", code}, {"export"}, {"user", "list"}, {"token", "list"}}) {
    const ProcessRun run = asNobody(args);
    EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
  }
  const ProcessRun write = asNobody({"entitlement", "add", "--licensee", "X", "--seats", "1"});
  EXPECT_EQ(write.status, 1);
  EXPECT_NE(write.err.find("readonly"), std::string::npos) << write.err;
  EXPECT_EQ(readFile(copy), before);
  std::filesystem::remove_all(folder);
}

// A ledger of schema version 1 (its tables as that version made them) is migrated by init, and
// only by init: another command says so and changes nothing. Then the chain still verifies, and
// users can be added.
TEST_F(DeskCli, MigratesAVersionOneLedger) {
  forgeAndRechain(ledgerPath(), "DROP TABLE users; DROP TABLE api_tokens; DROP INDEX events_entitlement;"
                                " DROP INDEX events_kind; DROP INDEX events_seat; DROP INDEX seats_entitlement;"
                                " ALTER TABLE seats DROP COLUMN release_kind; ALTER TABLE entitlements DROP COLUMN moves;"
                                " ALTER TABLE entitlements DROP COLUMN moves_period; ALTER TABLE entitlements DROP COLUMN grace;"
                                " CREATE UNIQUE INDEX seats_held ON seats (entitlement, device) WHERE released IS NULL;"
                                " UPDATE meta SET value = '1' WHERE key = 'schema_version';" +
                                std::string(kDropListIndexes) + kDropIdempotencyKeys + kDropSchema7 +
                                " UPDATE events SET details = '{\"from\":0,\"to\":1}' WHERE seq = 1");
  ProcessRun run = desk({"user", "list"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("schema version 1, older than this activation-desk's (" + std::to_string(kLedgerSchemaVersion) +
                         "); activation-desk init migrates it"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(sql(ledgerPath(), "SELECT value FROM meta WHERE key = 'schema_version'"),
            std::vector<std::string>{"1"});
  // A copy is taken as it is, to keep before migrating.
  run = desk({"backup", dir().at("before-init.sqlite")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(sql(dir().at("before-init.sqlite"), "SELECT value FROM meta WHERE key = 'schema_version'"),
            std::vector<std::string>{"1"});
  run = desk({"init"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("migrated from schema version 1 to " + std::to_string(kLedgerSchemaVersion)),
            std::string::npos)
      << run.out;
  EXPECT_EQ(sql(ledgerPath(), "SELECT value FROM meta WHERE key = 'schema_version'"),
            std::vector<std::string>{std::to_string(kLedgerSchemaVersion)});
  run = desk({"log", "--verify"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("the chain of 2 events verifies"), std::string::npos) << run.out;
  EXPECT_EQ(desk({"token", "add", "ci", "--role", "viewer"}).status, 0);
}

}  // namespace

namespace {

TEST(DeskCliInfo, HelpVersionAndManualPage) {
  ProcessRun help = runProcess(onTarget({INSTALLED_DESK, "--help"}), Stderr::kCapture);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: activation-desk [--ledger ADDRESS]", 0), 0u) << help.out;
  for (const char* command : {"init", "entitlement add", "grant", "seats", "release", "license",
                              "log [--verify [--expect HASH]]", "export", "backup", "serve --request-key",
                              "user add", "user passwd", "user role", "user disable", "user enable", "user list", "token add",
                              "token list", "token revoke"}) {
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  }
  EXPECT_EQ(runProcess(onTarget({INSTALLED_DESK, "--version"})).out,
            "activation-desk " PROJECT_VERSION_TEXT "\n");
  for (const char* program : {"gzip", "preconv", "groff"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  const ProcessRun page =
      runProcess({"sh", "-c", "gzip -dc \"$1\" | preconv | groff -man -Tutf8 -ww -P-cbou", "sh",
                  std::string(STAGE_DIR) + "/share/man/man1/activation-desk.1.gz"},
                 Stderr::kCapture);
  EXPECT_EQ(page.status, 0);
  EXPECT_EQ(page.err, "");
  for (const char* word :
       {"init", "entitlement add", "entitlement change", "suspend", "resume", "grant", "--replace",
        "SEATS", "--moves", "--grace", "--beyond-allowance", "two-seats", "moves-spent",
        "seats", "release", "license", "log", "--verify", "export", "backup", "pg_dump",
        "ACTIVATION_DESK_LEDGER", "ledger.sqlite", "postgresql://", "EXIT STATUS", "EXAMPLE",
        "--help", "--version",
        // serve: every option, its pages and API, and its systemd unit
        "THE WEB DESK", "--listen", "127.0.0.1:8380", "--tls-cert", "--tls-key", "--insecure-http",
        "--threads", "--timeout", "--sign-in-limit", "--activation-limit", "SIGTERM",
        "/api/v1/activations", "/api/v1/health", "no-free-seat", "rate-limited", "/activate",
        "csrf", "SameSite=Strict", "Content-Security-Policy", "activation-desk.service",
        "LoadCredential", "systemd-run",
        "user add", "user passwd", "user role", "user disable", "user enable", "--password-file", "Argon2id",
        "token add",
        "token revoke", "SHA-256"}) {
    EXPECT_NE(page.out.find(word), std::string::npos) << word;
  }
}

// COMMAND --help: that command's usage and what it does, on standard output with status 0,
// wherever --help stands and whatever follows it; the whole group's for a command of two words
// given its first; a usage error for a word that names no command, as without --help.
struct HelpCase {
  const char* title;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> says;  // on standard output for status 0, else on standard error
  std::string never;              // another command's usage, which the help must not hold
};
void PrintTo(const HelpCase& value, std::ostream* os) { *os << value.title; }

class DeskCliHelp : public testing::TestWithParam<HelpCase> {};

TEST_P(DeskCliHelp, GivesTheCommandsHelp) {
  const HelpCase& row = GetParam();
  std::vector<std::string> argv = {INSTALLED_DESK, "--ledger", "sqlite:/nonexistent/ledger.sqlite"};
  argv.insert(argv.end(), row.args.begin(), row.args.end());
  const ProcessRun run = runProcess(onTarget(argv), Stderr::kCapture);
  EXPECT_EQ(run.status, row.status) << run.out << run.err;
  EXPECT_EQ((row.status == 0 ? run.err : run.out), "");
  for (const std::string& words : row.says) {
    EXPECT_NE((row.status == 0 ? run.out : run.err).find(words), std::string::npos)
        << words << "\n" << run.out << run.err;
  }
  if (row.status == 0) {
    EXPECT_EQ(run.out.rfind("Usage: activation-desk [--ledger ADDRESS]", 0), 0u) << run.out;
    EXPECT_EQ(run.out.find(row.never), std::string::npos) << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeskCliHelp,
    testing::Values(
        HelpCase{"grant", {"grant", "--help"}, 0,
                 {"\n  grant --entitlement CODE --request-key RSA-KEY", "\n  --replace SEAT ",
                  "activation-desk license SERIAL --output LICENSE writes it"},
                 "\n  seats CODE"},
        HelpCase{"among the command's options",
                 {"entitlement", "add", "--seats", "2", "--help", "--licensee"}, 0,
                 {"\n  entitlement add --licensee TEXT --seats N", "\n  --grace DAYSd "},
                 "\n  entitlement list"},
        HelpCase{"before the command", {"--help", "log", "--verify"}, 0,
                 {"\n  log [--verify [--expect HASH]]\n", "--expect HASH also needs"},
                 "\n  export"},
        HelpCase{"either of two words", {"entitlement", "resume", "--help"}, 0,
                 {"\n  entitlement suspend|resume CODE\n", "grants nothing until it is resumed"},
                 "\n  entitlement add"},
        HelpCase{"a group", {"user", "--help"}, 0,
                 {"\n  user add NAME", "\n  user list\n", "\nuser disable:\n"},
                 "\n  token add"},
        HelpCase{"serve", {"serve", "--help"}, 0, {"\n  --listen HOST:PORT ", "127.0.0.1:8380"},
                 "\n  grant --entitlement"},
        HelpCase{"an unknown command", {"frobnicate", "--help"}, 2,
                 {"activation-desk: unknown command \"frobnicate\"\n"}, ""},
        HelpCase{"an unknown word of a group", {"token", "remove", "--help"}, 2,
                 {"activation-desk: unknown token command \"remove\"\n"}, ""}),
    TitleAsName());

// The systemd unit starts every time with `init`: on a ledger of this version it says so, exits 0
// and records nothing.
TEST_F(DeskCli, InitOnALedgerAlreadyMadeChangesNothing) {
  addEntitlement(1);
  const std::size_t events = jsonLines({"log"});
  const ProcessRun again = desk({"init"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find(": a ledger already, schema version "), std::string::npos) << again.out;
  EXPECT_EQ(jsonLines({"log"}), events);
  EXPECT_EQ(desk({"log", "--verify"}).status, 0);
}

// The unit installed beside the program: systemd-analyze finds nothing wrong in it (its
// Documentation= names the installed manual page, its ExecStart= the installed program), and
// its sandbox keeps the exposure systemd-analyze security scores at 2.0 or less.
TEST(DeskCliInfo, SystemdUnitVerifiesAndIsHardened) {
  const std::string unit = std::string(STAGE_DIR) + "/lib/systemd/system/activation-desk.service";
  const std::string text = readFile(unit);
  ASSERT_FALSE(text.empty()) << unit;
  for (const char* line :
       {"\nExecStartPre=" STAGE_DIR "/bin/activation-desk init\n",
        "\nExecStart=" STAGE_DIR "/bin/activation-desk serve --listen 127.0.0.1:8380 ",
        "\nDynamicUser=yes\n", "\nStateDirectory=activation-desk\n",
        "\nEnvironment=ACTIVATION_DESK_LEDGER=sqlite:%S/activation-desk/ledger.sqlite\n",
        "\nLoadCredential=request-key.pem:/etc/activation-desk/request-key.pem\n",
        "\nLoadCredential=signing-key.pem:/etc/activation-desk/signing-key.pem\n",
        "\nDocumentation=man:activation-desk(1)\n", "\nWantedBy=multi-user.target\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  if (!programInPath("systemd-analyze")) {
    GTEST_SKIP() << "no `systemd-analyze` in PATH (Debian's systemd package has it)";
  }
  // Documentation= is looked up with man(1), in the staged manual pages; without man(1) the
  // rest is verified.
  const bool man = programInPath("man");
  const ProcessRun verify = runProcess({"env", "MANPATH=" STAGE_DIR "/share/man", "systemd-analyze",
                                        "verify", man ? "--man=yes" : "--man=no", unit},
                                       Stderr::kMerge);
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_EQ(verify.out, "");
  const ProcessRun security =
      runProcess({"systemd-analyze", "security", "--offline=yes", "--threshold=20", "--no-pager", unit},
                 Stderr::kMerge);
  EXPECT_EQ(security.status, 0) << security.out;
  EXPECT_NE(security.out.find("Overall exposure level for activation-desk.service: "),
            std::string::npos)
      << security.out;
}

}  // namespace

namespace {

// The same ledger on PostgreSQL: one server for the suite, a database of its own for each test.
class DeskPostgres : public testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifdef DESK_POSTGRESQL
    server_ = new PostgresServer();
#endif
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
#ifndef DESK_POSTGRESQL
    GTEST_SKIP() << "activation-desk is built without PostgreSQL (libpq-dev not found for "
                    "this build's architecture)";
#endif
    if (!server_->running()) GTEST_SKIP() << server_->skipReason();
    database_ = "t" + std::to_string(++databases_);
    fixture_ = std::make_unique<DeskFixture>(server_->createDatabase(database_));
    const ProcessRun init = fixture_->desk({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
  }
  static PostgresServer* server_;
  static int databases_;
  std::string database_;
  std::unique_ptr<DeskFixture> fixture_;
};
PostgresServer* DeskPostgres::server_ = nullptr;
int DeskPostgres::databases_ = 0;

TEST_F(DeskPostgres, GrantsSeatsRetriesRefusesAndReplaces) {
  const DeskFixture& f = *fixture_;
  const std::string code = f.addEntitlement(1, {"--bind", "device,first,disk", "--match", "2"});
  const std::string a = f.writeRequest(1);
  ASSERT_EQ(f.desk(f.grantArgs(code, a, f.dir().at("a.lic"))).status, 0);
  ASSERT_EQ(f.desk(f.grantArgs(code, a, f.dir().at("a2.lic"))).status, 0);
  EXPECT_EQ(readFile(f.dir().at("a2.lic")), readFile(f.dir().at("a.lic")));
  // Machine 1 with a new card is still machine 1 under --match 2; while its license runs, the
  // new card is a move to a new seat.
  const std::string newCard = f.writeRequest(1, "device");
  ProcessRun run = f.desk(f.grantArgs(code, newCard, ""));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("replaced seat 1"), std::string::npos) << run.out;
  std::vector<std::string> replace = f.grantArgs(code, f.writeRequest(3), f.dir().at("b.lic"));
  replace.insert(replace.end() - 1, {"--replace", "2"});
  run = f.desk(replace);
  ASSERT_EQ(run.status, 0) << run.err;
  checked(readFile(f.dir().at("b.lic")));
  ASSERT_EQ(f.desk({"entitlement", "suspend", code}).status, 0);
  EXPECT_EQ(f.desk(f.grantArgs(code, f.writeRequest(2), "")).status, 1);
  EXPECT_EQ(f.jsonLines({"seats", "--all", code}), 3u);
  EXPECT_EQ(f.jsonLines({"export"}), 1u + 3u + 3u + 6u);
  run = f.desk({"log", "--verify"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("the chain of 6 events verifies"), std::string::npos) << run.out;
  run = f.desk({"backup", f.dir().at("copy")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("pg_dump"), std::string::npos) << run.err;
}

TEST_F(DeskPostgres, EightDesksAtOnceNeverOverGrant) { expectNoOverGrant(*fixture_, 8, 3); }

TEST_F(DeskPostgres, TwoDesksOnTwoConnectionsRaceForOneSeat) { expectNoOverGrant(*fixture_, 2, 1); }

// A command that would record an event on a row no event explains (planted, edited or deleted
// behind the desk's back) refuses it and records nothing: the event would carry the edit into the
// chain, or make one that no replay accepts.
TEST_F(DeskCli, RecordsNothingOnRowsNoEventExplains) {
  dir().write("pw", "long enough\n");
  const std::string code = addEntitlement(3);
  ASSERT_EQ(desk(grantArgs(code, writeRequest(1), "")).status, 0);
  ASSERT_EQ(desk({"user", "add", "alice", "--role", "viewer", "--password-file", dir().at("pw")}).status, 0);
  ASSERT_EQ(desk({"token", "add", "ci", "--role", "viewer"}).status, 0);
  const std::pair<std::string, std::vector<std::string>> edits[] = {
      {"INSERT INTO users VALUES ('intruder', 'admin', 'x', 0, 1)", {"user", "disable", "intruder"}},
      {"INSERT INTO api_tokens VALUES (7, 'evil', 'staff', 'ab', 1, NULL)", {"token", "revoke", "7"}},
      {"INSERT INTO seats (id, entitlement, device, taken, number) VALUES (99, '" + code + "', 'd', 1, 99)",
       {"release", code, "99"}},
      {"UPDATE entitlements SET seats = 50", {"entitlement", "change", code, "--licensee", "Acme Corp"}},
      {"UPDATE entitlements SET suspended = 1", {"entitlement", "resume", code}},
      {"DELETE FROM users WHERE name = 'alice'", {"user", "add", "alice", "--role", "admin", "--password-file", dir().at("pw")}},
  };
  const std::size_t events = jsonLines({"log"});
  for (const auto& [statement, args] : edits) {
    std::filesystem::copy_file(ledgerPath(), dir().at("kept.sqlite"), std::filesystem::copy_options::overwrite_existing);
    sql(ledgerPath(), statement);
    const ProcessRun run = desk(args);
    EXPECT_EQ(run.status, 1) << statement;
    EXPECT_NE(run.err.find("does not fit its chain"), std::string::npos) << statement << ": " << run.err;
    EXPECT_EQ(jsonLines({"log"}), events) << statement;
    std::filesystem::copy_file(dir().at("kept.sqlite"), ledgerPath(), std::filesystem::copy_options::overwrite_existing);
  }
  // A released seat's row deleted: a new seat never takes its number, which the chain gave it.
  ASSERT_EQ(desk(grantArgs(code, writeRequest(2), "")).status, 0);
  ASSERT_EQ(desk({"release", code, "2"}).status, 0);
  sql(ledgerPath(), "DELETE FROM licenses WHERE seat = 2");
  sql(ledgerPath(), "DELETE FROM seats WHERE id = 2");
  std::vector<std::string> args = grantArgs(code, writeRequest(3), "");
  args.insert(args.begin(), "--json");
  const ProcessRun granted = desk(args);
  ASSERT_EQ(granted.status, 0) << granted.err;
  EXPECT_EQ(parsed(granted.out)["seat"].asInt(), 3) << granted.out;
}

// The way from one machine to several desks: an SQLite ledger's export imported into an empty
// PostgreSQL database is the same ledger, its export byte for byte the same.
TEST_F(DeskPostgres, AnSQLiteLedgersExportImportsWhole) {
  DeskFixture sqlite;
  ASSERT_EQ(sqlite.desk({"init"}).status, 0);
  const std::string exported = everyKindExported(sqlite);
  sqlite.dir().write("export.jsonl", exported);
  ProcessRun run = fixture_->desk({"import", sqlite.dir().at("export.jsonl")});
  EXPECT_EQ(run.status, 1);  // init made a ledger there already
  EXPECT_NE(run.err.find("a ledger already"), std::string::npos) << run.err;
  DeskFixture empty(server_->createDatabase(database_ + "empty"));
  run = empty.desk({"import", sqlite.dir().at("export.jsonl")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(empty.desk({"export"}).out, exported);
  const std::string head = parsed(sqlite.desk({"--json", "log", "--verify"}).out)["head"].asString();
  EXPECT_EQ(parsed(empty.desk({"--json", "log", "--verify"}).out)["head"].asString(), head);
  // The PostgreSQL ledger grants on from there.
  // The entitlement of three seats, one of them held.
  const std::string list = empty.desk({"--json", "entitlement", "list"}).out;
  const std::string line = list.substr(list.find("\"seats\":3") == std::string::npos ? 0 : list.rfind('\n', list.find("\"seats\":3")) + 1);
  const std::string code = parsed(line.substr(0, line.find('\n')))["code"].asString();
  run = empty.desk(empty.grantArgs(code, empty.writeRequest(9), ""));
  EXPECT_EQ(run.status, 0) << run.err;
}

// Edits with psql: a changed field, a deleted event, two events swapped.
TEST_F(DeskPostgres, VerifyNamesTheFirstEventThatDoesNotFit) {
  const DeskFixture& f = *fixture_;
  const std::string code = f.addEntitlement(3);
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(f.desk(f.grantArgs(code, f.writeRequest(n), "")).status, 0);
  const std::pair<const char*, int> edits[] = {
      {"UPDATE events SET operator_name = 'mallory' WHERE seq = 4", 4},
      {"UPDATE events SET operator_name = 'tester' WHERE seq = 4; DELETE FROM events WHERE seq = 3", 4},
      {"BEGIN; UPDATE events SET seq = -1 WHERE seq = 2; UPDATE events SET seq = 2 WHERE seq = 5;"
       " UPDATE events SET seq = 5 WHERE seq = -1; COMMIT",
       2},
  };
  for (const auto& [statement, firstBad] : edits) {
    int status = 0;
    const std::string out = server_->psql(database_, statement, &status);
    ASSERT_EQ(status, 0) << out;
    const ProcessRun run = f.desk({"--json", "log", "--verify"});
    EXPECT_EQ(run.status, 1) << statement;
    EXPECT_EQ(parsed(run.out)["firstBad"].asInt(), firstBad) << statement << run.out;
  }
}

// A server that is down: a clear error at once, not a hang.
TEST_F(DeskPostgres, AServerThatIsDownIsAClearError) {
  DeskFixture down(server_->downUri());
  const auto start = std::chrono::steady_clock::now();
  const ProcessRun run = down.desk({"entitlement", "list"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot connect: "), std::string::npos) << run.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
