// SPDX-License-Identifier: Apache-2.0
// The customers' self-service page: an entitlement code and a request file in, a license out,
// which only the browser that activated may download, for a few minutes, with the signed token
// its link carries.
#include "web/desk_site.h"

#include "web/form.h"
#include "web/html.h"
#include "web/site_context.h"

using namespace deskweb;

// --- customers ----------------------------------------------------------------------------

HttpResponse DeskSite::Context::activatePage(const std::string& notice, int status, const std::string& code) {
  std::string body = notice + "<p>Activate your product on this machine: enter the entitlement code from your "
                     "order and choose the <code>activation.dat</code> file the activation tool wrote. You get "
                     "the license file to install.</p><form class=\"card\" id=\"activate\" method=\"post\" "
                     "action=\"/activate\" enctype=\"multipart/form-data\">" +
                     csrfField(visitorFormToken("/activate")) +
                     "<label><span>Entitlement code</span><input type=\"text\" name=\"code\" required "
                     "placeholder=\"XXXXX-XXXXX-XXXXX-XXXXX-XXXXX\" value=\"" + esc(code) + "\"></label>"
                     "<label><span>Request file (activation.dat)</span><input type=\"file\" name=\"request\" "
                     "required></label><button type=\"submit\">Activate</button></form>";
  return html(status, "Activate your product", "", body);
}

// When every seat is taken: each seat of the customer's entitlement, with a button that moves
// it to this machine (the request comes back in a hidden field), and what becomes of the machine
// it leaves.
std::string DeskSite::Context::moveChoices(const std::vector<SeatMatch>& seated, const std::string& code,
                                           const std::string& requestText) {
  constexpr std::size_t kShown = 50;
  std::string rows;
  for (std::size_t i = 0; i < seated.size() && i < kShown; ++i) {
    const SeatMatch& m = seated[i];
    const std::string until = m.seat.liveUntil ? "until " + dayText(m.seat.liveUntil) : "for ever: it never expires";
    rows += "<li><form method=\"post\" action=\"/activate\" enctype=\"multipart/form-data\">" +
            csrfField(visitorFormToken("/activate")) + "<input type=\"hidden\" name=\"code\" value=\"" + esc(code) +
            "\"><input type=\"hidden\" name=\"request\" value=\"" + esc(requestText) +
            "\"><input type=\"hidden\" name=\"move\" value=\"" + num(m.seat.id) + "\"><p>Seat " + num(m.seat.id) +
            ", activated " + esc(dayText(m.seat.taken)) + ": its machine's license runs " + esc(until) +
            ".</p><button type=\"submit\" class=\"secondary\">Move my license from seat " + num(m.seat.id) +
            " to this machine</button></form></li>";
  }
  if (seated.size() > kShown) {
    rows += "<li>and " + num(static_cast<std::int64_t>(seated.size() - kShown)) +
            " more seats: to move one of those, contact the vendor.</li>";
  }
  return "<h2>Move my license to this machine</h2><p>If this machine replaces one of those activated, move its "
         "seat here. The machine you move it from keeps its license until that license's date, then stops; "
         "moves are limited to those your entitlement allows.</p><ul class=\"moves\">" +
         rows + "</ul>";
}

HttpResponse DeskSite::Context::activatePost() {
  Form form;
  std::string error;
  if (!parseForm(request.header("content-type"), request.body, form, error)) {
    return activatePage("<p class=\"notice refused\">The form could not be read. Please try again.</p>", 400);
  }
  if (!visitorPosted(form, "/activate")) {
    return message(403, "Form refused",
                   "This form has expired or did not come from this desk, so nothing was done. Reload the "
                   "page and try again.");
  }
  const std::string codeText = trim(field(form, "code"));
  // A move sends the file back through a hidden field, whose line breaks the browser sent as
  // CR LF: they are made LF again, as the file had them.
  std::string text = field(form, "request");
  std::optional<std::int64_t> move;
  if (form.find("move") != form.end()) {
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    const std::string& seat = field(form, "move");
    if (seat.empty() || seat.size() > 18 || seat.find_first_not_of("0123456789") != std::string::npos || seat[0] == '0') {
      return message(400, "No such seat", "The seat to move is not a seat number.");
    }
    move = std::stoll(seat);
  }
  const auto refused = [&](int status, const std::string& why) {
    return activatePage("<p class=\"notice refused\" role=\"alert\">" + esc(why) + "</p>", status, codeText);
  };
  std::string code;
  const bool isCode = readCode(codeText, code);
  if (!allowActivation(isCode ? code : "")) {
    return refused(429, "Too many activations just now. Please wait a minute and try again.");
  }
  if (!isCode) return refused(404, customerWords(GrantOutcome::kUnknownEntitlement));
  if (text.empty() || text.size() > kMaxRequestFile) {
    return refused(400, "The file is not an activation request. Choose the activation.dat file the activation tool wrote.");
  }
  const GrantResult a = activate(code, text, move, "self-service");
  countActivation(code, a);
  if (!a.opened()) {
    return refused(422, "The file is not an activation request this vendor can read: " +
                            faultWords(a.opening.fault));
  }
  if (a.ledgerFault) return ledgerFault(a.error);
  const GrantOutcome& o = a.outcome;
  if (o.kind == GrantOutcome::kRefused) {
    if (o.why == GrantOutcome::kNoFreeSeat && !o.seated.empty()) {
      return activatePage("<p class=\"notice refused\" role=\"alert\">All seats of this entitlement are taken. If this "
                          "machine replaces one of them, move its license here below; otherwise, please contact the "
                          "vendor.</p>" + moveChoices(o.seated, code, text),
                          409, codeText);
    }
    return refused(o.why == GrantOutcome::kUnknownEntitlement ? 404 : 409, customerWords(o.why));
  }
  // The link is this browser's alone, for this license, for a few minutes; the ledger never sees it.
  const std::string download = "/activate/license/" + o.license.serial + "?token=" +
                               site.visitors_.issue("license " + o.license.serial, visitor(), now,
                                                    VisitorTokens::kDownloadLifetime);
  const std::string moved =
      o.moved.empty() ? "" : "<p class=\"notice\">Your license was moved to this machine. The machine it left keeps its license " +
                                 (o.replacedUntil ? "until " + esc(dayText(o.replacedUntil)) : std::string("for ever")) +
                                 ", then stops.</p>";
  std::string body = "<p class=\"notice granted\"><strong>Activated.</strong> Your license is ready: download it "
                     "and install it where your product's documentation says.</p>" + moved +
                     (o.note.empty() ? "" : "<p class=\"notice\">This machine's license is " + esc(o.note) + ".</p>") + "<dl class=\"terms\"><dt>Licensee</dt><dd>" +
                     esc(o.payload.licensee) + "</dd><dt>Expires</dt><dd>" + esc(dayText(o.license.expires)) +
                     "</dd><dt>Serial</dt><dd><code>" + esc(o.license.serial) + "</code></dd></dl><p><a class=\"download\" "
                     "href=\"" + esc(download) + "\" download=\"license.lic\">Download license</a></p>";
  return html(200, "Activated", "", body);
}

HttpResponse DeskSite::Context::customerLicense(const std::string& serial) {
  if (!site.visitors_.valid(request.argument("token"), "license " + serial, cookieVisitor(), now)) {
    return message(404, "Not found", "This license is not yours to download in this browser. Activate again to get it.");
  }
  return licenseDownload(serial, true);
}
