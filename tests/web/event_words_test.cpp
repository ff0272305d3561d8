// SPDX-License-Identifier: Apache-2.0
// What the desk's pages say of the ledger: each kind of event in words, hostile details escaped
// or shown as their JSON, and the names licenses are downloaded under.
#include <gtest/gtest.h>

#include <string>

#include "ledger/chain.h"
#include "ledger/ledger.h"
#include "support/param_name.h"
#include "web/event_words.h"
#include "web/html.h"

namespace {

using deskweb::eventWords;

// One row: an event kind with its raw details JSON, and the HTML expected for it.
struct EventCase {
  const char* title;
  const char* kind;
  std::string details;
  std::string words;  // what the page says; "" for the details shown as their JSON
};

// The disk's leading spaces come out unchanged inside <code> in the expected sentences, so the
// renderer keeps them as recorded.
const std::string kMachine =
    R"({"disk":"  WD-1","diskModel":"Example Disk","firstMac":"02-00-00-00-00-11","mac":"02-00-00-00-00-01"})";

// The expected sentences trace the rules. Text from the details is escaped inside <b> or <code>,
// and times are cut to their date ("2027-01-01T23:59:59Z" gives "2027-01-01"). The serial links
// whole but shows its first 12 characters and "…", and seats are named by seatNumber 2 and
// replacedNumber 1. Rows whose words are empty, such as a missing notes member or a move of an
// unknown kind, must fall back to the JSON.
const EventCase kEventCases[] = {
    {"created", "ledger-created", R"({"from":0,"to":7})", "Created the ledger at schema version 7."},
    {"migrated", "ledger-migrated", R"({"from":6,"seats":{"1":{"disk":null,"first":null}},"tokens":{},"users":{},"to":7})",
     "Migrated the ledger from schema version 6 to 7, recording what older events left out of 1 rows."},
    {"added", "entitlement-added",
     R"({"bind":["device","disk"],"ends":"2027-01-01T23:59:59Z","features":["pro","lab"],"grace":"7d","lease":"30d","licensee":"Acme <b>","match":1,"moves":"3/365d","seats":5})",
     "Added the entitlement for <b>Acme &lt;b&gt;</b>: 5 seats; features pro, lab; bound to device, disk (1 must "
     "match); ends 2027-01-01; each license lasts 30d; moves 3/365d; grace 7d."},
    {"changed, older desk", "entitlement-changed",
     R"({"bind":["device"],"ends":null,"features":[],"lease":null,"licensee":"A","match":0,"seats":1})",
     "Changed the terms: licensee <b>A</b>; 1 seats; features none; bound to device (all must match); never ends; "
     "each license lasts to the end."},
    {"noted", "entitlement-noted", R"({"contact":"","notes":"Paid <b>.\nRenew.","order":"PO-7"})",
     "Changed what staff keep about the sale (no term): order <b>PO-7</b>; contact none; notes <b>Paid &lt;b&gt;.\n"
     "Renew.</b>."},
    {"noted without its notes", "entitlement-noted", R"({"contact":"","order":"PO-7"})", ""},
    {"suspended", "entitlement-suspended", "{}", "Suspended the entitlement: it grants nothing until resumed."},
    {"granted", "grant",
     R"({"device":"d1","disk":null,"expires":"2027-01-01T00:00:00Z","first":null,"license":"x","machine":)" + kMachine +
         R"(,"request":"r","terms":1})",
     "Granted license <a class=\"code\" href=\"/licenses/0123456789abcdef\">0123456789ab…</a> to seat 2, a new seat, "
     "for machine <code>02-00-00-00-00-01</code>, disk <code>  WD-1</code>; expires 2027-01-01."},
    {"granted by an older desk", "grant",
     R"({"device":"d<1>","expires":null,"license":"x","request":"r","terms":1})",
     "Granted license <a class=\"code\" href=\"/licenses/0123456789abcdef\">0123456789ab…</a> to seat 2, a new seat, "
     "for the machine of device <code>d&lt;1&gt;</code>; never expires."},
    {"moved beyond", "seat-replaced",
     R"({"device":"d","expires":null,"license":"x","machine":)" + kMachine +
         R"(,"move":"beyond","replaced":6,"request":"r","terms":1})",
     "Moved seat 1 to machine <code>02-00-00-00-00-01</code>, disk <code>  WD-1</code> as seat 2 (a move beyond the "
     "allowance, on staff's say), granting license <a class=\"code\" href=\"/licenses/0123456789abcdef\">0123456789ab…"
     "</a>; never expires."},
    {"released", "seat-released", R"({"device":"d"})",
     "Released seat 2 (device <code>d</code>): it counts until its last license ends."},
    {"failed sign-in, unknown name", "sign-in-failed", R"({"address":"::1","name":null})",
     "A sign-in failed from <code>::1</code>, for a name no user has."},
    {"role", "role-changed", R"({"name":"bob","role":"viewer"})", "Gave user <b>bob</b> the role viewer."},
    {"token", "token-added", R"({"id":3,"name":"ci","role":"staff","secretSha256":"s"})",
     "Added API token 3, <b>ci</b>, as staff."},
    // What no renderer can word is shown as its JSON, escaped.
    {"unknown kind", "seat-teleported", R"({"x":"<script>"})", ""},
    {"not JSON", "grant", "{\"device\":<i>", ""},
    {"a member of another type", "user-added", R"({"name":5,"role":"admin"})", ""},
    {"a machine with an address longer than any request's", "grant",
     R"({"device":"d","expires":null,"license":"x","machine":{"disk":"","diskModel":"","firstMac":"","mac":"02-00-00-00-00-01-02"},"request":"r","terms":1})",
     ""},
    {"a move of no known kind", "seat-replaced",
     R"({"device":"d","expires":null,"license":"x","move":"sideways","replaced":1,"request":"r","terms":1})", ""},
    {"a sign-in failure without a name", "sign-in-failed", R"({"address":"::1"})", ""},
};

class EventWords : public testing::TestWithParam<EventCase> {};

TEST_P(EventWords, EachKindIsASentenceAndTheRestItsJsonEscaped) {
  LedgerEvent event;
  event.seq = 9;
  event.kind = GetParam().kind;
  // A seat is named by its number within its entitlement, never by the ledger's id the chain records.
  event.seat = 7;
  // The chain's seat id 7 must never appear; 2 and 1 are the numbers the expected sentences name.
  event.seatNumber = 2;
  event.replacedNumber = 1;
  event.serial = "0123456789abcdef";
  event.details = GetParam().details;
  bool worded = false;
  const std::string words = eventWords(event, worded);
  if (GetParam().words.empty()) {
    EXPECT_FALSE(worded);
    // The fallback is the whole details string, escaped, inside one code element.
    EXPECT_EQ(words, "<code>" + esc(event.details) + "</code>");
    // The first '<' after the opening tag must be the one of "</code>", so any '<' of the details,
    // such as the "<script>" row's, must have become "&lt;".
    EXPECT_EQ(words.find('<', 1), words.find("</code>")) << "markup of the details' own: " << words;
  } else {
    EXPECT_TRUE(worded);
    EXPECT_EQ(words, GetParam().words);
  }
}
INSTANTIATE_TEST_SUITE_P(Kinds, EventWords, testing::ValuesIn(kEventCases), TitleAsName());

// Every kind a desk records has its words.
TEST(EventWordsKinds, EveryKindADeskRecordsIsWorded) {
  // worded starts true, so a false can only come from eventWords; with "{}" every kind whose
  // sentence needs members must fall back.
  for (const std::string& kind : eventKinds()) {
    LedgerEvent event;
    event.kind = kind;
    event.details = "{}";
    bool worded = true;
    eventWords(event, worded);
    // "{}" says nothing a kind records but for those that record nothing.
    EXPECT_EQ(worded, kind == "entitlement-suspended" || kind == "entitlement-resumed") << kind;
  }
}

// A text quoted in a sentence is cut, never inside a character, and escaped: the rest is in the
// JSON behind it.
TEST(EventWordsKinds, LongTextsAreCutBetweenCharacters) {
  LedgerEvent event;
  event.kind = "user-added";
  std::string name;
  // The 100 "é" make 200 bytes. After the leading "<", the expected text keeps 118 bytes, which is
  // 59 whole characters, then "…". The "<" itself is shown as "&lt;".
  for (int i = 0; i < 100; ++i) name += "é";  // two bytes each
  event.details = "{\"name\":\"<" + name + "\",\"role\":\"admin\"}";
  bool worded = false;
  const std::string words = eventWords(event, worded);
  ASSERT_TRUE(worded);
  EXPECT_EQ(words, "Added user <b>&lt;" + name.substr(0, 118) + "…</b> as admin.");
}

// A licensee name and the Content-Disposition header expected for it with kSerial.
struct DispositionCase {
  const char* title;
  std::string licensee;
  std::string header;
};

const std::string kSerial = "0123456789abcdef0123456789abcdef";

const DispositionCase kDispositionCases[] = {
    {"plain", "Example GmbH", "attachment; filename=\"Example_GmbH-" + kSerial + ".lic\""},
    {"quotes, slashes and dots", "../\"evil\";\\ name=x\r\n.",
     "attachment; filename=\"evil_name_x-" + kSerial + ".lic\""},
    {"nothing left", "\"/\\", "attachment; filename=\"license-" + kSerial + ".lic\""},
    {"beyond ASCII", "Müller & Söhne",
     "attachment; filename=\"M_ller_S_hne-" + kSerial + ".lic\"; filename*=UTF-8''M%C3%BCller_S%C3%B6hne-" + kSerial +
         ".lic"},
    {"a right-to-left override is not kept", "x\xE2\x80\xAEgpj.exe",
     "attachment; filename=\"x_gpj.exe-" + kSerial + ".lic\""},
    {"long", std::string(300, 'a'), "attachment; filename=\"" + std::string(kMostNamed, 'a') + "-" + kSerial + ".lic\""},
    {"not UTF-8", "a\xFF\xFE" "b", "attachment; filename=\"a_b-" + kSerial + ".lic\""},
};

class LicenseDisposition : public testing::TestWithParam<DispositionCase> {};

// The whole header must match, so any extra parameter or different escaping fails the row.
TEST_P(LicenseDisposition, NamesTheLicenseeAndSerialSafely) {
  EXPECT_EQ(licenseDisposition(GetParam().licensee, kSerial), GetParam().header);
}
INSTANTIATE_TEST_SUITE_P(Licensees, LicenseDisposition, testing::ValuesIn(kDispositionCases), TitleAsName());

}  // namespace
