// SPDX-License-Identifier: Apache-2.0
// The staff's handling of a customer's request file: opening it (is it genuine, what machine,
// how it compares with the seated ones), granting under an entitlement, and the license's download.
#include "web/desk_site.h"

#include <algorithm>
#include <cstdlib>

#include "license/license_payload.h"
#include "web/form.h"
#include "web/html.h"
#include "web/site_context.h"

using namespace deskweb;

namespace {

bool has(const Form& form, const std::string& name) { return form.find(name) != form.end(); }

// The array is read by the kind's value as an index, so its order must follow GrantOutcome::Kind's
// enumerators. The refused entry is never shown here, because grantRequest returns its own refusal
// page before it asks for words.
const char* outcomeWords(GrantOutcome::Kind kind) {
  static const char* const kWords[] = {"refused", "the same license again", "renewed", "a new seat",
                                       "a seat replaced"};
  return kWords[kind];
}

}  // namespace

// --- requests -----------------------------------------------------------------------------

HttpResponse DeskSite::Context::requestsPage() {
  // The entitlement box is filled in from the query argument, so a link can arrive with the code
  // already given. The form posts as multipart, because it carries the file itself.
  std::string body = "<p>Open an <code>activation.dat</code> file a customer sent: the desk says whether "
                     "it is genuine, what machine it describes, and how that machine compares with the "
                     "machines seated under an entitlement.</p>"
                     "<form class=\"card\" id=\"open-request\" method=\"post\" action=\"/requests\" "
                     "enctype=\"multipart/form-data\">" + csrfField(session->csrf) +
                     "<label><span>Request file</span><input type=\"file\" name=\"request\" required></label>"
                     "<label><span>Entitlement code (optional)</span><input type=\"text\" name=\"entitlement\" "
                     "value=\"" + esc(request.argument("entitlement")) + "\"></label>"
                     "<button type=\"submit\">Open</button></form>";
  // Users who may not change anything get a shorter lead sentence, with no mention of seats. The
  // substr keeps everything from the first "<form" onward, which is the same form. This works
  // because the lead paragraph holds no "<form" of its own.
  if (!mayChange()) {
    body = "<p>Open an <code>activation.dat</code> file to see whether it is genuine.</p>" +
           body.substr(body.find("<form"));
  }
  return html(200, "Handle a request", "requests", body);
}

// Lists only the members the request has, device members first and then outer ones, each in the
// fixed order of these arrays. Members named in neither array are never shown. When none are
// present the section is left out entirely, rather than showing an empty table.
std::string DeskSite::Context::membersTable(const RequestMembers& m) {
  static const char* const kOuter[] = {"deviceFingerPrint", "firstDeviceFinger", "platform", "sdkType",
                                       "assistantVersion"};
  static const char* const kDevice[] = {"macAddress", "firstMacAddress", "osVersion", "cpuModel",
                                        "cpuCores",   "memoryInfo",      "diskInfo",  "hdModel"};
  std::string rows;
  for (const char* name : kDevice) {
    const auto it = m.device.find(name);
    if (it != m.device.end()) rows += "<tr><th>" + std::string(name) + "</th><td><code>" + esc(it->second) + "</code></td></tr>";
  }
  for (const char* name : kOuter) {
    const auto it = m.outer.find(name);
    if (it != m.outer.end()) rows += "<tr><th>" + std::string(name) + "</th><td><code>" + esc(it->second) + "</code></td></tr>";
  }
  return rows.empty() ? "" : "<h2>The machine</h2><table id=\"machine\"><tbody>" + rows + "</tbody></table>";
}

// openRequest asks for replace buttons only when every seat is held and this machine holds none.
// grantRequest always asks for them after a refusal. mayChange() still decides whether the buttons
// appear at all.
std::string DeskSite::Context::matchesTable(const std::vector<SeatMatch>& matches, const std::string& code,
                                            const std::string& requestText, bool withReplace) {
  std::string rows;
  for (const SeatMatch& m : matches) {
    std::string replace;
    // The button sends a GET to confirmReplace, carrying the whole request text. Only admins see
    // the "beyond" checkbox; confirmReplace and grantRequest check isAdmin() again, so the field
    // alone grants nothing.
    if (withReplace && mayChange()) {
      // The button asks first: the page it leads to says what the replacement does.
      replace = "<form method=\"get\" action=\"/requests/replace\">"
                "<input type=\"hidden\" name=\"request\" value=\"" + esc(requestText) + "\">"
                "<input type=\"hidden\" name=\"entitlement\" value=\"" + esc(code) + "\">"
                "<input type=\"hidden\" name=\"replace\" value=\"" + num(m.seat.number) + "\">" +
                (isAdmin() ? "<label><input type=\"checkbox\" name=\"beyond\" value=\"1\"> beyond the allowance of moves</label>"
                           : "") +
                "<button type=\"submit\" class=\"secondary\" aria-label=\"Replace seat " + num(m.seat.number) + " of " +
                esc(code) + " with this machine\">Replace seat " + num(m.seat.number) + "</button>"
                "<div class=\"muted\">Its machine keeps its license " +
                (m.seat.liveUntil ? "until " + esc(dayText(m.seat.liveUntil)) : std::string("for ever: it never expires")) +
                "; a move within the entitlement's allowance.</div></form>";
    }
    // The Matching column reads as matching of bound, for example "3 of 5": how many of the seat's
    // bound members agree with the request.
    rows += "<tr><td class=\"num\">" + num(m.seat.number) + "</td><td>" + seatMachineText(m.seat) +
            "</td><td class=\"num\">" + num(m.matching) + " of " + num(m.bound) + "</td><td>" + esc(m.likely) +
            "</td>" + timeCell(m.seat.taken) + "<td>" + replace + "</td></tr>";
  }
  return "<table id=\"resemblance\"><thead><tr><th>Seat</th><th>Machine</th><th>Matching</th><th>Likely</th>"
         "<th>Taken</th><th></th></tr></thead><tbody>" +
         (rows.empty() ? "<tr><td colspan=\"6\" class=\"muted\">No machine holds a seat yet.</td></tr>" : rows) +
         "</tbody></table>";
}

// Opens the posted file and reports whether it verified and which machine it describes. When a
// code is given and the file verified, it also shows the entitlement's seats. A Grant form
// carrying the cleaned file text is offered only to users who may change things.
HttpResponse DeskSite::Context::openRequest(const Form& form) {
  const auto file = form.find("request");
  if (file == form.end() || file->second.value.empty()) {
    return message(400, "No request", "Choose the customer's activation.dat file.");
  }
  // A carriage return (a file saved on Windows) means nothing to the request, but would not
  // survive the hidden field that carries the file to the grant: it is left out here.
  std::string text = file->second.value;
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  // A file over kMaxRequestFile is never opened. A default Opening stands in for it, and the next
  // line marks it kBadLength, so the report calls it unusable.
  Opening opening = text.size() > kMaxRequestFile ? Opening() : openSealedText(*slot.requestKey, "the request", text);
  if (text.size() > kMaxRequestFile) opening.fault = Fault::kBadLength;
  std::string body = "<p class=\"notice " + std::string(opening.verified() ? "verified" : "fault") + "\">" +
                     (opening.verified() ? "<strong>Verified.</strong> " : "<strong>Not usable.</strong> ") +
                     esc(faultWords(opening.fault)) +
                     (opening.verified() ? "" : " <span class=\"muted\">(" + esc(faultCode(opening.fault)) + ")</span>") +
                     "</p>" + membersTable(opening.members);
  // The entitlement is looked at only for a verified file. An unverified file still gets its
  // report, with no seats shown.
  const std::string codeText = trim(field(form, "entitlement"));
  if (opening.verified() && !codeText.empty()) {
    std::string code, error;
    Entitlement e;
    std::vector<SeatMatch> matches;
    // A malformed code or an unknown entitlement is reported on the page, and the machine's report
    // above it stays. Only a ledger failure in resemblance replaces the whole page.
    if (!readCode(codeText, code)) {
      body += "<p class=\"notice error\">" + esc(codeText) + " is not an entitlement code.</p>";
    } else if (!ledger().entitlement(code, e, error)) {
      body += "<p class=\"notice error\">There is no entitlement " + esc(code) + ".</p>";
    } else if (!ledger().resemblance(code, opening.members, matches, error)) {
      return ledgerFault(error);
    } else {
      // Example: with 5 seats in the terms and 5 held, full is true. Granting then works only for
      // a machine that already holds a seat.
      const bool full = e.held >= e.terms.seats;
      std::string holds;
      // Compares each seat's "device" component with the request's deviceFingerPrint. If several
      // seats match, holds ends up naming the last of them. A non-empty holds turns off the
      // replace buttons below.
      for (const SeatMatch& m : matches) {
        const auto device = m.seat.components.find("device");
        if (device != m.seat.components.end() && device->second == opening.members.outer.at("deviceFingerPrint")) {
          holds = "<p class=\"notice\">This machine holds seat " + num(m.seat.number) +
                  ": granting renews its license (or gives the same one again when nothing changed).</p>";
        }
      }
      body += "<h2>Entitlement <a class=\"code\" href=\"/entitlements/" + esc(code) + "\">" + esc(code) +
              "</a></h2><p>" + esc(e.terms.licensee) + ": " + seatsUsed(e) + " seats held" +
              (e.suspended ? ", <span class=\"badge bad\">suspended</span>" : "") +
              ". How this machine compares with the seated ones:</p>" + holds +
              matchesTable(matches, code, text, full && holds.empty());
      if (mayChange()) {
        body += "<form class=\"row\" id=\"grant\" method=\"post\" action=\"/requests/grant\">" +
                csrfField(session->csrf) + "<input type=\"hidden\" name=\"request\" value=\"" + esc(text) +
                "\"><input type=\"hidden\" name=\"entitlement\" value=\"" + esc(code) + "\">"
                "<button type=\"submit\">Grant</button>" +
                (full ? " <span class=\"muted\">All seats are held: granting works only for a machine that "
                        "holds one. Replace a seat above to move it to this machine.</span>"
                      : "") + "</form>";
      }
    }
  }
  // An unusable file answers 422, and the page still shows the report. A verified one answers 200
  // whether or not the entitlement part found anything.
  return html(opening.verified() ? 200 : 422, "Request report", "requests", body);
}

// Grants under the code, optionally replacing a seat. Checks run in this order: the code, the seat
// number, then the file's size. Only after all three does activate run.
HttpResponse DeskSite::Context::grantRequest(const Form& form) {
  std::string code;
  // The file came back through a hidden field, whose line breaks the browser sent as CR LF:
  // they are made LF again, as the file had them.
  std::string text = field(form, "request");
  // Each CR LF pair loses its CR: "a\r\nb" becomes "a\nb". A CR not followed by LF is kept.
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  if (!readCode(trim(field(form, "entitlement")), code)) {
    return message(400, "No entitlement", "Give the entitlement code to grant under.");
  }
  std::optional<std::int64_t> replace;
  // A seat is replaced only when the form has a "replace" field. Once that field is there, text
  // that is not a seat number refuses the whole grant.
  if (has(form, "replace")) {
    std::int64_t id = 0;
    if (!readSeatNumber(field(form, "replace"), id)) {
      return message(400, "No such seat", "The seat to replace is not a seat number.");
    }
    replace = id;
  }
  if (text.size() > kMaxRequestFile) return message(413, "Too large", "This is larger than any request file.");
  // beyond needs three things at once: a seat being replaced, the field being present, and an
  // admin signed in. A non-admin's "beyond" field is ignored.
  const bool beyond = replace && has(form, "beyond") && isAdmin();
  const GrantResult a = activate(code, text, replace, session->user, beyond);
  // A file that did not open is reported before any ledger fault is looked at. Either way nothing
  // was granted.
  if (!a.opened()) {
    return message(422, "Not granted", faultWords(a.opening.fault) + " Nothing was granted.", "fault");
  }
  if (a.ledgerFault) return ledgerFault(a.error);
  const GrantOutcome& o = a.outcome;
  // A refusal answers 409. When the entitlement has seated machines, their table comes with
  // replace buttons, so staff can move a seat to this machine from here.
  if (o.kind == GrantOutcome::kRefused) {
    std::string body = "<p class=\"notice refused\"><strong>Not granted.</strong> " + esc(o.refusal) + ".</p>";
    if (!o.seated.empty()) body += matchesTable(o.seated, code, text, true);
    return html(409, "Not granted", "requests", body);
  }
  const LicenseRecord& l = o.license;
  // Names the outcome, and the released seat when one was replaced. Then it shows the license's
  // serial, licensee, seat and expiry, with a link that downloads the file by its serial.
  std::string body = "<p class=\"notice granted\"><strong>Granted:</strong> " + std::string(outcomeWords(o.kind)) +
                     (o.replacedSeat ? " (seat " + num(*o.replacedSeat) + " released)" : "") + ".</p>" +
                     (o.moved.empty() ? "" : "<p class=\"notice\">Moved: " + esc(o.moved) + ".</p>") +
                     (o.note.empty() ? "" : "<p class=\"notice\">Note: " + esc(o.note) + ".</p>") +
                     "<dl class=\"terms\"><dt>Serial</dt><dd><code>" + esc(l.serial) + "</code></dd><dt>Licensee</dt><dd>" +
                     esc(o.payload.licensee) + "</dd><dt>Entitlement</dt><dd><a class=\"code\" href=\"/entitlements/" +
                     esc(code) + "\">" + esc(code) + "</a>, seat " + num(l.seatNumber) + "</dd><dt>Expires</dt><dd>" +
                     esc(dayText(l.expires)) + "</dd></dl><p><a class=\"download\" href=\"/licenses/" + esc(l.serial) +
                     "\" download>Download license</a></p>";
  return html(200, "License granted", "requests", body);
}

// Sends the stored license text as is, as a download. Only the Content-Disposition name differs
// between customers and staff.
HttpResponse DeskSite::Context::licenseFile(const LicenseRecord& record, bool customer) {
  HttpResponse response;
  response.contentType = "application/octet-stream";
  response.body = record.text;
  // A customer's is license.lic, as the steps to install it say. Staff's are named after the
  // licensee and serial, so that licenses downloaded one after another stay apart.
  if (customer) {
    response.headers.emplace_back("Content-Disposition", "attachment; filename=\"license.lic\"");
    return response;
  }
  LicensePayload payload;
  std::string ignored;
  // When the payload does not parse, the licensee is empty. The staff's file name is then built
  // with only the serial.
  const std::string licensee = parseLicensePayloadOf(record.text, payload, ignored) ? payload.licensee : "";
  response.headers.emplace_back("Content-Disposition", licenseDisposition(licensee, record.serial));
  return response;
}

HttpResponse DeskSite::Context::licenseDownload(const std::string& serial, bool customer) {
  // A serial that is not 32 hex characters answers 404 without touching the ledger.
  if (!isHex32(serial)) return notFound();
  LicenseRecord record;
  std::string error;
  // Any failure to read the license, not only a missing one, answers 404.
  if (!ledger().license(serial, record, error)) return notFound();
  return licenseFile(record, customer);
}

// GET /requests/replace?request=...&entitlement=CODE&replace=SEAT[&beyond=1]: what replacing the
// seat with the request's machine does, and the form that does it.
HttpResponse DeskSite::Context::confirmReplace() {
  std::string code, error;
  if (!readCode(trim(request.argument("entitlement")), code)) {
    return message(400, "No entitlement", "Give the entitlement code to grant under.");
  }
  const std::string& seatText = request.argument("replace");
  std::int64_t id = 0;
  if (!readSeatNumber(seatText, id)) {
    return message(400, "No such seat", "The seat to replace is not a seat number.");
  }
  std::string text = request.argument("request");
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  // An empty or oversized request after cleaning sends staff back to open the file again, with a
  // 400.
  if (text.empty() || text.size() > kMaxRequestFile) {
    return message(400, "No request", "Open the customer's activation.dat file again, then replace the seat.");
  }
  std::optional<Entitlement> found;
  std::vector<Seat> all;
  // The entitlement and all its seats, released ones included, are read in one consistent read.
  // Seats are fetched only when the entitlement exists, so found and all describe the same moment.
  const auto reads = [&](std::string& why) {
    return ledger().findEntitlement(code, found, why) && (!found || ledger().seats(code, true, all, why));
  };
  if (!ledger().readConsistently(reads, error)) return ledgerFault(error);
  if (!found) return notFound();
  // The seat must have this number and not yet be released. A seat released since the report was
  // drawn answers 409.
  const auto seat = std::find_if(all.begin(), all.end(), [&](const Seat& s) { return s.number == id && !s.released; });
  if (seat == all.end()) {
    return message(409, "No such seat", "Seat " + num(id) + " is not held under entitlement " + code +
                                            "; open the request again to see the seats held now.");
  }
  // Any non-empty "beyond" counts, but only for an admin.
  const bool beyond = isAdmin() && !request.argument("beyond").empty();
  const EntitlementTerms& t = found->terms;
  // A seat with no liveUntil never expires and so counts as running. When liveUntil equals now it
  // is not running, and no move line is shown.
  const bool running = !seat->liveUntil || *seat->liveUntil > now;
  const std::string keeps =
      seat->liveUntil ? "keeps its license until " + esc(dayText(seat->liveUntil))
                      : std::string("keeps its license for ever (the license never expires)");
  std::string move;
  if (running) {
    // The period is shown in days: a movesPeriod of 2592000 seconds reads "30 days". movesLeft
    // counts from all seats at now.
    move = beyond ? "<li>Its license still runs, so this is a move, made beyond the entitlement's allowance (" +
                        num(t.moves) + " in " + num(t.movesPeriod / 86400) + " days) on your say.</li>"
                  : "<li>Its license still runs, so this is a move: one of the entitlement's " + num(t.moves) +
                        " in " + num(t.movesPeriod / 86400) + " days, of which " + num(movesLeft(all, t, now)) +
                        " are left. With none left, the desk refuses it.</li>";
  }
  const std::string what =
      "<p>Replace seat " + num(id) + " of entitlement <code>" + esc(code) + "</code> (" + esc(t.licensee) +
      ") with the machine of this request?</p><div>" + seatMachineText(*seat) + "</div><ul>"
      "<li>Seat " + num(id) + " is released, and this machine is granted a license in its place.</li>"
      "<li>The machine of seat " + num(id) + " " + keeps + ".</li>" + move + "</ul>";
  // These hidden fields carry everything grantRequest needs, including "beyond" only when it held
  // here. The cleaned text goes into them, so the grant sees the same file that was confirmed.
  const std::string fields = "<input type=\"hidden\" name=\"request\" value=\"" + esc(text) +
                             "\"><input type=\"hidden\" name=\"entitlement\" value=\"" + esc(code) +
                             "\"><input type=\"hidden\" name=\"replace\" value=\"" + num(id) + "\">" +
                             (beyond ? "<input type=\"hidden\" name=\"beyond\" value=\"1\">" : "");
  // The confirmation posts the fields to /requests/grant. Its other way out leads back to the
  // entitlement's page.
  return confirmation("Replace seat " + num(id) + "?", "requests", what, "/requests/grant", fields,
                      "Replace seat " + num(id), "/entitlements/" + code);
}
