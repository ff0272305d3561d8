// SPDX-License-Identifier: Apache-2.0
// The ledger's events in words: a renderer for each kind, in one table.
#include "web/event_words.h"

#include <cstdint>
#include <map>
#include <optional>

#include "ledger/ledger.h"
#include "license/strict_json.h"
#include "license/utc_time.h"
#include "text/text_escape.h"
#include "web/html.h"

namespace deskweb {
namespace {

// The longest text of an event's details a sentence quotes, in bytes; the rest is in its JSON.
constexpr std::size_t kMostQuoted = 120;

// `text` cut to at most kMostQuoted bytes, never inside a character, escaped.
std::string quoted(const std::string& text) {
  // A text no longer than kMostQuoted bytes is escaped whole. Otherwise the cut starts at byte
  // 120, the first byte left out, and moves back while that byte is a UTF-8 continuation byte
  // (10xxxxxx). This keeps a character from being split. For example, if a two-byte character
  // fills bytes 119 and 120, then `end` becomes 119, so 119 bytes are kept and the ellipsis
  // follows.
  if (text.size() <= kMostQuoted) return esc(text);
  std::size_t end = kMostQuoted;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return esc(text.substr(0, end)) + "…";
}

// An event's details, read member by member as HTML. A member missing or of another type than
// its kind records makes the whole reading fail, and the event is shown as its JSON.
class Facts {
 public:
  // The parser's error text is dropped. Details that do not parse, or whose root is not an object,
  // leave ok_ false, and eventWords then shows the event as its JSON.
  explicit Facts(const std::string& details) {
    std::string ignored;
    ok_ = parseStrictJson(details, root_, ignored) && root_.type == JsonValue::Type::kObject;
  }
  bool ok() const { return ok_; }
  const JsonValue* member(const char* name) const { return root_.member(name); }

  // A text member, escaped, in <code> when `code`.
  std::string text(const char* name, bool code = false) {
    const JsonValue* v = member(name);
    // Missing or non-string members call missing(), so the empty text put into the sentence never
    // reaches a page: eventWords checks ok() again and throws the sentence away.
    if (v == nullptr || v->type != JsonValue::Type::kString) return missing();
    return code ? "<code>" + quoted(v->text) + "</code>" : quoted(v->text);
  }
  // A whole number.
  std::string number(const char* name) {
    const JsonValue* v = member(name);
    // Only a JSON number written with digits and minus signs passes, so "1.5" or "1e3" fails the
    // reading rather than showing as a count.
    if (v == nullptr || v->type != JsonValue::Type::kNumber || v->text.find_first_not_of("-0123456789") != std::string::npos) {
      return missing();
    }
    return esc(v->text);
  }
  // A time as its day (null: `never`).
  std::string day(const char* name, const char* never) {
    const JsonValue* v = member(name);
    // A JSON null gives the caller's `never` exactly as passed, unescaped. A string must parse as
    // a UTC time, and only the first ten characters of its formatted form are shown. An absent
    // member fails the reading.
    if (v != nullptr && v->type == JsonValue::Type::kNull) return never;
    const std::optional<std::int64_t> at =
        v != nullptr && v->type == JsonValue::Type::kString ? parseUtcTime(v->text) : std::nullopt;
    return at ? esc(formatUtcTime(*at).substr(0, 10)) : missing();
  }
  // A list of words, joined by commas ("none" for none).
  std::string words(const char* name) {
    const JsonValue* v = member(name);
    if (v == nullptr || v->type != JsonValue::Type::kArray) return missing();
    std::string out;
    for (const JsonValue& item : v->items) {
      if (item.type != JsonValue::Type::kString) return missing();
      out += (out.empty() ? "" : ", ") + quoted(item.text);
    }
    // An empty array reads as "none". Any item that is not a string fails the whole reading, even
    // if earlier items were fine.
    return out.empty() ? "none" : out;
  }

  // Fails the reading: the details do not say what the kind records.
  std::string missing() {
    // Failure latches: nothing sets ok_ back to true, so one bad member anywhere in a sentence
    // sends the whole event to its JSON form.
    ok_ = false;
    return "";
  }

 private:
  JsonValue root_;
  bool ok_ = false;
};

// A seat by its number within its entitlement, as people name it.
std::string seatOf(const LedgerEvent& e) { return e.seatNumber ? "seat " + std::to_string(*e.seatNumber) : "a seat"; }

// The link carries the whole serial, escaped. The visible text keeps only the first 12 bytes and
// adds an ellipsis when the serial is longer.
std::string licenseOf(const LedgerEvent& e) {
  if (!e.serial) return "a license";
  const std::string shortSerial = e.serial->size() > 12 ? e.serial->substr(0, 12) + "…" : *e.serial;
  return "license <a class=\"code\" href=\"/licenses/" + esc(*e.serial) + "\">" + esc(shortSerial) + "</a>";
}

// The machine a seat's event records: its address and disk as the request gave them, or, for
// events of desks that kept no machine, its device's fingerprint.
std::string machineOf(Facts& f) {
  // When `machine` is present it must read as a SeatMachine, or the reading fails. Its disk is
  // shown only when it is not empty. Without `machine`, the sentence names the device, which must
  // then be a string.
  if (const JsonValue* m = f.member("machine")) {
    SeatMachine machine;
    if (!readMachine(*m, machine)) return f.missing();
    std::string out = "machine <code>" + quoted(machine.mac) + "</code>";
    if (!machine.disk.empty()) out += ", disk <code>" + quoted(machine.disk) + "</code>";
    return out;
  }
  return "the machine of device " + f.text("device", true);
}

// day() is given "" for never, so both a null `expires` and a failed read come back empty. The
// failed case is discarded by the ok() check in eventWords.
std::string expiry(Facts& f) {
  const std::string day = f.day("expires", "");
  return day.empty() ? "never expires" : "expires " + day;
}

// An entitlement's terms as an event records them.
std::string terms(Facts& f) {
  // A `match` of "0" is worded as "all". A null `ends` reads "never ends" and a null `lease` reads
  // "to the end". `moves` and `grace` are worded only when present, while every other term must be
  // present.
  const std::string match = f.number("match");
  const JsonValue* lease = f.member("lease");
  std::string out = f.number("seats") + " seats; features " + f.words("features") + "; bound to " + f.words("bind") +
                    " (" + (match == "0" ? "all" : match) + " must match); " +
                    (f.member("ends") && f.member("ends")->type == JsonValue::Type::kNull ? "never ends"
                                                                                         : "ends " + f.day("ends", "")) +
                    "; each license lasts " +
                    (lease && lease->type == JsonValue::Type::kNull ? "to the end" : f.text("lease"));
  if (f.member("moves")) out += "; moves " + f.text("moves");
  if (f.member("grace")) out += "; grace " + f.text("grace");
  return out;
}

std::string name(Facts& f) { return "user <b>" + f.text("name") + "</b>"; }

using Renderer = std::string (*)(const LedgerEvent& e, Facts& f);

// One renderer for each kind of event a desk records.
const std::map<std::string, Renderer>& renderers() {
  // The table is built once, on first use, and later calls share it. The lambdas capture nothing,
  // so each converts to a Renderer pointer.
  static const std::map<std::string, Renderer> kRenderers = {
      {"ledger-created",
       [](const LedgerEvent&, Facts& f) { return "Created the ledger at schema version " + f.number("to") + "."; }},
      {"ledger-migrated",
       [](const LedgerEvent&, Facts& f) {
         // The rows counted are the members of the `seats`, `users` and `tokens` values. For
         // example, 3 seat members and 2 user members give "5 rows". When the sum is 0 the clause
         // is left out.
         std::string out = "Migrated the ledger from schema version " + f.number("from") + " to " + f.number("to");
         std::size_t recorded = 0;
         for (const char* part : {"seats", "users", "tokens"}) {
           if (const JsonValue* v = f.member(part)) recorded += v->members.size();
         }
         if (recorded > 0) out += ", recording what older events left out of " + std::to_string(recorded) + " rows";
         return out + ".";
       }},
      {"entitlement-added",
       [](const LedgerEvent&, Facts& f) {
         std::string out = "Added the entitlement for <b>" + f.text("licensee") + "</b>: " + terms(f) + ".";
         // An `idempotency` member marks an entitlement made through the API. Its key is quoted
         // only when `key` is a string, and a missing key does not fail the reading.
         if (const JsonValue* key = f.member("idempotency")) {
           const JsonValue* k = key->member("key");
           out += " Made through the API" +
                  (k != nullptr && k->type == JsonValue::Type::kString ? ", idempotency key <code>" + quoted(k->text) + "</code>"
                                                                       : std::string()) +
                  ".";
         }
         return out;
       }},
      {"entitlement-changed",
       [](const LedgerEvent&, Facts& f) {
         return "Changed the terms: licensee <b>" + f.text("licensee") + "</b>; " + terms(f) + ".";
       }},
      {"entitlement-noted",
       [](const LedgerEvent&, Facts& f) {
         // For each of order, contact and notes, an empty string reads "none". Any other value
         // must be a string, shown bold. Only the first label has no leading semicolon.
         std::string out = "Changed what staff keep about the sale (no term):";
         for (const auto& [member, label] : {std::pair<const char*, const char*>{"order", " order "},
                                             {"contact", " contact "}, {"notes", " notes "}}) {
           const JsonValue* v = f.member(member);
           const bool none = v != nullptr && v->type == JsonValue::Type::kString && v->text.empty();
           out += std::string(member == std::string("order") ? "" : ";") + label +
                  (none ? std::string("none") : "<b>" + f.text(member) + "</b>");
         }
         return out + ".";
       }},
      {"entitlement-suspended",
       [](const LedgerEvent&, Facts&) { return std::string("Suspended the entitlement: it grants nothing until resumed."); }},
      {"entitlement-resumed", [](const LedgerEvent&, Facts&) { return std::string("Resumed the entitlement."); }},
      {"grant",
       [](const LedgerEvent& e, Facts& f) {
         return "Granted " + licenseOf(e) + " to " + seatOf(e) + ", a new seat, for " + machineOf(f) + "; " +
                expiry(f) + ".";
       }},
      {"re-grant",
       [](const LedgerEvent& e, Facts& f) {
         std::string out = "Renewed: " + licenseOf(e) + " on " + seatOf(e) + "; " + expiry(f) + ".";
         if (f.member("machine")) out += " The seat follows its " + machineOf(f) + ".";
         return out;
       }},
      {"seat-replaced",
       [](const LedgerEvent& e, Facts& f) {
         const JsonValue* move = f.member("move");
         // An absent or non-string `move` is taken as "within". An unknown string calls missing(),
         // which fails the reading.
         const std::string kind = move != nullptr && move->type == JsonValue::Type::kString ? move->text : "within";
         const std::string how = kind == "within"   ? " (a move, within the allowance)"
                                 : kind == "beyond" ? " (a move beyond the allowance, on staff's say)"
                                 : kind == "none"   ? " (its licenses had ended: no move)"
                                                    : f.missing();
         // The result is thrown away. The call is there so that a missing or non-integer
         // `replaced` fails the reading.
         f.number("replaced");  // recorded, as the seat's id
         const std::string from = e.replacedNumber ? "seat " + std::to_string(*e.replacedNumber) : "a seat";
         return "Moved " + from + " to " + machineOf(f) + " as " + seatOf(e) + how +
                ", granting " + licenseOf(e) + "; " + expiry(f) + ".";
       }},
      {"seat-released",
       [](const LedgerEvent& e, Facts& f) {
         return "Released " + seatOf(e) + " (device " + f.text("device", true) +
                "): it counts until its last license ends.";
       }},
      {"seat-lapsed",
       [](const LedgerEvent& e, Facts& f) {
         return "Freed " + seatOf(e) + " (device " + f.text("device", true) +
                "): its licenses had ended more than the grace ago.";
       }},
      {"user-added",
       [](const LedgerEvent&, Facts& f) { return "Added " + name(f) + " as " + f.text("role") + "."; }},
      {"password-changed", [](const LedgerEvent&, Facts& f) { return "Changed the password of " + name(f) + "."; }},
      {"user-disabled", [](const LedgerEvent&, Facts& f) { return "Disabled " + name(f) + "."; }},
      {"user-enabled", [](const LedgerEvent&, Facts& f) { return "Enabled " + name(f) + " again."; }},
      {"role-changed",
       [](const LedgerEvent&, Facts& f) { return "Gave " + name(f) + " the role " + f.text("role") + "."; }},
      {"token-added",
       [](const LedgerEvent&, Facts& f) {
         return "Added API token " + f.number("id") + ", <b>" + f.text("name") + "</b>, as " + f.text("role") + ".";
       }},
      {"token-revoked",
       [](const LedgerEvent&, Facts& f) {
         // The name is optional here, but when it is present it must be a string.
         const JsonValue* n = f.member("name");
         return "Revoked API token " + f.number("id") +
                (n != nullptr ? ", <b>" + f.text("name") + "</b>" : std::string()) + ".";
       }},
      {"sign-in",
       [](const LedgerEvent&, Facts& f) { return "Signed in from " + f.text("address", true) + "."; }},
      {"sign-in-failed",
       [](const LedgerEvent&, Facts& f) {
         // A null name means no user had it. Any other value must be a string, or the reading
         // fails.
         const JsonValue* n = f.member("name");
         return "A sign-in failed from " + f.text("address", true) +
                (n != nullptr && n->type == JsonValue::Type::kNull ? ", for a name no user has"
                                                                   : ", for " + name(f)) + ".";
       }},
      {"sign-out",
       [](const LedgerEvent&, Facts& f) { return "Signed out from " + f.text("address", true) + "."; }},
  };
  return kRenderers;
}

}  // namespace

// Facts is checked twice. The check before rendering catches details that are not a JSON object.
// The check after catches a member the renderer needed that was missing or of the wrong type. An
// unknown kind, or either failure, gives the escaped details in <code> with `worded` false.
std::string eventWords(const LedgerEvent& event, bool& worded) {
  worded = true;
  const auto it = renderers().find(event.kind);
  if (it != renderers().end()) {
    Facts facts(event.details);
    if (facts.ok()) {
      const std::string words = it->second(event, facts);
      if (facts.ok()) return words;
    }
  }
  worded = false;
  return "<code>" + esc(event.details) + "</code>";
}

}  // namespace deskweb
