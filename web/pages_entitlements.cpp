// SPDX-License-Identifier: Apache-2.0
// The staff's pages of entitlements: the list and its search, a new entitlement, one
// entitlement with its seats, licenses and history, and its changes (terms, suspension, seats).
#include "web/desk_site.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "ledger/code.h"
#include "signing/grant_terms.h"
#include "web/form.h"
#include "web/html.h"
#include "web/site_context.h"

using namespace deskweb;

namespace {

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ' || c == ',' || c == '\t' || c == '\r' || c == '\n') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

std::string stateBadge(const Entitlement& e, std::int64_t now) {
  const std::string state = entitlementState(e, now);
  return "<span class=\"badge " + std::string(state == "active" ? "good" : "bad") + "\">" + state + "</span>";
}

}  // namespace

// --- entitlements -------------------------------------------------------------------------

std::string DeskSite::Context::seatsUsed(const Entitlement& e) { return num(e.held) + " of " + num(e.terms.seats); }

HttpResponse DeskSite::Context::entitlementsPage() {
  std::vector<Entitlement> all;
  std::string error;
  if (!ledger().entitlements(all, error)) return ledgerFault(error);
  const std::string query = request.argument("q");
  const std::string needle = lowerAscii(trim(query));
  std::string canonical;
  std::string problem;
  const bool isCode = parseEntitlementCode(needle, canonical, problem);
  std::string rows;
  int shown = 0;
  for (const Entitlement& e : all) {
    if (!needle.empty() && lowerAscii(e.terms.licensee).find(needle) == std::string::npos &&
        lowerAscii(e.code).find(needle) == std::string::npos && !(isCode && e.code == canonical)) {
      continue;
    }
    ++shown;
    rows += "<tr><td><a class=\"code\" href=\"/entitlements/" + esc(e.code) + "\">" + esc(e.code) +
            "</a></td><td>" + esc(e.terms.licensee) + "</td><td class=\"num\">" + seatsUsed(e) +
            "</td><td>" + stateBadge(e, now) +
            "</td><td>" + esc(dayText(e.terms.ends)) + "</td></tr>";
  }
  std::string body = "<form class=\"row\" method=\"get\" action=\"/entitlements\"><input type=\"search\" "
                     "name=\"q\" value=\"" + esc(query) + "\" placeholder=\"Licensee or code\" "
                     "aria-label=\"Search\"><button type=\"submit\" class=\"secondary\">Search</button>";
  if (mayChange()) body += " <a href=\"/entitlements/new\">New entitlement</a>";
  body += "</form><p class=\"muted\">" + num(shown) + " of " + num(static_cast<std::int64_t>(all.size())) +
          " entitlements</p><table id=\"entitlements\"><thead><tr><th>Code</th><th>Licensee</th><th>Seats "
          "held</th><th>State</th><th>Ends</th></tr></thead><tbody>" + rows + "</tbody></table>";
  return html(200, "Entitlements", "entitlements", body);
}

std::string DeskSite::Context::termsFields(const EntitlementTerms& t) {
  std::string ends;
  if (t.ends) ends = formatUtcTime(*t.ends);
  std::string lease;
  if (t.lease) lease = num(*t.lease / 86400);
  std::string features;
  for (const std::string& f : t.features) features += (features.empty() ? "" : " ") + f;
  std::string bind;
  for (const std::string& b : t.bind) bind += (bind.empty() ? "" : ",") + b;
  return "<label><span>Licensee</span><input type=\"text\" name=\"licensee\" required value=\"" +
         esc(t.licensee) + "\"></label><label><span>Seats</span><input type=\"number\" name=\"seats\" "
         "min=\"1\" max=\"1000000\" required value=\"" + num(t.seats) + "\"></label>"
         "<label><span>Features (separated by spaces or commas)</span><input type=\"text\" name=\"features\" "
         "value=\"" + esc(features) + "\"></label><label><span>Bound to (device, first, disk; separated by "
         "commas)</span><input type=\"text\" name=\"bind\" value=\"" + esc(bind) + "\"></label>"
         "<label><span>Components that must match (blank: all)</span><input type=\"number\" name=\"match\" "
         "min=\"1\" max=\"3\" value=\"" + (t.match > 0 ? num(t.match) : "") + "\"></label>"
         "<label><span>Ends (YYYY-MM-DD for the end of that day, or a time YYYY-MM-DDTHH:MM:SSZ, in UTC; blank: never)</span><input type=\"text\" "
         "name=\"ends\" value=\"" + esc(ends) + "\"></label><label><span>Each license lasts (days; blank: "
         "to the end)</span><input type=\"number\" name=\"lease\" min=\"1\" max=\"36500\" value=\"" +
         esc(lease) + "\"></label>";
}

bool DeskSite::Context::termsFromForm(const Form& form, EntitlementTerms& t, std::string& error) {
  t.licensee = field(form, "licensee");
  char* end = nullptr;
  const std::string seats = trim(field(form, "seats"));
  errno = 0;
  const long n = std::strtol(seats.c_str(), &end, 10);
  if (seats.empty() || *end != '\0' || errno != 0 || n < 1 || n > 1000000) {
    error = "Seats must be a whole number from 1 to 1,000,000.";
    return false;
  }
  t.seats = static_cast<int>(n);
  t.features = words(field(form, "features"));
  const std::string bind = trim(field(form, "bind"));
  t.bind = {"device"};
  if (!bind.empty()) {
    std::string joined;
    for (const std::string& w : words(bind)) joined += (joined.empty() ? "" : ",") + w;
    if (!parseBind(joined, t.bind, error)) return false;
  }
  t.match = 0;
  const std::string match = trim(field(form, "match"));
  if (!match.empty() && !parseMatch(match, t.match, error)) return false;
  const std::string ends = trim(field(form, "ends"));
  t.ends.reset();
  if (!ends.empty() && !parseExpires(ends, t.ends, error)) return false;
  const std::string lease = trim(field(form, "lease"));
  t.lease.reset();
  if (!lease.empty() && !parseLease(lease + "d", t.lease, error)) return false;
  return true;
}

HttpResponse DeskSite::Context::newEntitlementPage(const EntitlementTerms& terms,
                                                   const std::string& problem, int status) {
  if (!mayChange()) return message(403, "Not allowed", "Your role may not add entitlements.");
  std::string body;
  if (!problem.empty()) body += "<p class=\"notice error\" role=\"alert\">" + esc(problem) + "</p>";
  body += "<form class=\"card\" id=\"new-entitlement\" method=\"post\" action=\"/entitlements\">" +
          csrfField(session->csrf) + termsFields(terms) + "<button type=\"submit\">Add</button></form>";
  return html(status, "New entitlement", "entitlements", body);
}

HttpResponse DeskSite::Context::addEntitlement(const Form& form) {
  EntitlementTerms terms;
  std::string error;
  if (!termsFromForm(form, terms, error)) {
    terms.licensee = field(form, "licensee");
    return newEntitlementPage(terms, error, 400);
  }
  Entitlement added;
  switch (site.desk_.addEntitlement(ledger(), terms, session->user, now, added, error)) {
    case DeskResult::kDone: return redirect("/entitlements/" + added.code);
    case DeskResult::kBadTerms: return newEntitlementPage(terms, error, 400);
    case DeskResult::kNotFound:
    case DeskResult::kRefused:
    case DeskResult::kBusy:
    case DeskResult::kLedgerFault: break;
  }
  return ledgerFault(error);
}

HttpResponse DeskSite::Context::entitlementPage(const std::string& codeText, const std::string& problem, int status) {
  std::string code, error;
  if (!readCode(codeText, code)) return notFound();
  Entitlement e;
  std::vector<Seat> seats;
  std::vector<LicenseRecord> licenses;
  std::vector<LedgerEvent> events;
  bool found = true;
  const auto reads = [&](std::string& why) {
    std::vector<Entitlement> all;
    if (!ledger().entitlements(all, why)) return false;
    const auto it = std::find_if(all.begin(), all.end(), [&](const Entitlement& x) { return x.code == code; });
    found = it != all.end();
    if (!found) return true;
    e = *it;
    return ledger().seats(code, true, seats, why) && ledger().licenses(licenses, why) &&
           ledger().events(events, why);
  };
  if (!ledger().readConsistently(reads, error)) return ledgerFault(error);
  if (!found) return notFound();
  if (codeText != code) return redirect("/entitlements/" + code);

  const int match = e.terms.match > 0 ? e.terms.match : static_cast<int>(e.terms.bind.size());
  std::string features, bind;
  for (const std::string& f : e.terms.features) features += (features.empty() ? "" : ", ") + f;
  for (const std::string& b : e.terms.bind) bind += (bind.empty() ? "" : ", ") + b;
  std::string body;
  if (!problem.empty()) body += "<p class=\"notice error\" role=\"alert\">" + esc(problem) + "</p>";
  body += "<dl class=\"terms\"><dt>Code</dt><dd><code>" + esc(e.code) + "</code></dd><dt>Licensee</dt><dd>" +
          esc(e.terms.licensee) + "</dd><dt>State</dt><dd>" +
          stateBadge(e, now) +
          "</dd><dt>Seats</dt><dd>" + seatsUsed(e) + " held</dd><dt>Features</dt><dd>" +
          (features.empty() ? "none" : esc(features)) + "</dd><dt>Bound to</dt><dd>" + esc(bind) + " (" +
          num(match) + " of " + num(static_cast<std::int64_t>(e.terms.bind.size())) + " must match)</dd>"
          "<dt>Ends</dt><dd>" + esc(dayText(e.terms.ends)) + "</dd><dt>Each license lasts</dt><dd>" +
          (e.terms.lease ? esc(leaseText(e.terms.lease)) : "to the end") + "</dd><dt>Moves</dt><dd>" +
          num(e.terms.moves) + " in " + num(e.terms.movesPeriod / 86400) + " days, " +
          num(movesLeft(seats, e.terms, now)) + " left</dd><dt>Grace</dt><dd>" + num(e.terms.grace / 86400) +
          " days after a seat's licenses end</dd><dt>Terms</dt><dd>version " +
          num(e.termsVersion) + ", created " + esc(timeText(e.created)) + "</dd></dl>";
  if (mayChange()) {
    const char* action = e.suspended ? "resume" : "suspend";
    body += "<div class=\"row\"><form method=\"post\" action=\"/entitlements/" + esc(code) + "/" +
            action + "\">" + csrfField(session->csrf) + "<button type=\"submit\" class=\"" +
            (e.suspended ? "secondary" : "danger") + "\">" + (e.suspended ? "Resume" : "Suspend") +
            "</button></form> <a href=\"/requests?entitlement=" + esc(code) + "\">Handle a request for it</a></div>";
  }

  std::map<std::int64_t, std::vector<const LicenseRecord*>> bySeat;
  for (const LicenseRecord& l : licenses) {
    if (l.entitlement == code) bySeat[l.seat].push_back(&l);
  }
  std::string seatRows;
  for (const Seat& s : seats) {
    std::string list;
    for (const LicenseRecord* l : bySeat[s.id]) {
      list += "<div><a class=\"code\" href=\"/licenses/" + esc(l->serial) + "\">" + esc(l->serial.substr(0, 12)) +
              "…</a> <span class=\"muted\">issued " + esc(timeText(l->issued)) + ", expires " +
              esc(dayText(l->expires)) + "</span></div>";
    }
    std::string release;
    const std::string until = s.liveUntil ? "until " + dayText(s.liveUntil) : "for ever (it never expires)";
    if (!s.released && mayChange()) {
      release = "<form method=\"post\" action=\"/entitlements/" + esc(code) + "/seats/" + num(s.id) +
                "/release\">" + csrfField(session->csrf) +
                "<button type=\"submit\" class=\"danger\">Release</button><div class=\"muted\">Its machine keeps its "
                "license " + esc(until) + "; the seat counts until then.</div></form>";
    }
    const std::string state = seatState(s, e.terms.grace, now);
    const std::string stateText = state == "releasing" ? "releasing " + until
                                  : state == "held"    ? "held, licensed " + until
                                                       : state;
    seatRows += "<tr" + std::string(s.released ? " class=\"muted\"" : "") + "><td class=\"num\">" + num(s.id) +
                "</td><td>" + componentsText(s.components) + "</td><td class=\"when\">" + esc(timeText(s.taken)) +
                (s.released ? "<div>released " + esc(timeText(*s.released)) + "</div>" : "") +
                "<div class=\"seat-state\">" + esc(stateText) + "</div></td><td>" +
                (list.empty() ? "none" : list) + "</td><td>" + release + "</td></tr>";
  }
  body += "<h2>Seats</h2><table id=\"seats\"><thead><tr><th>Seat</th><th>Machine</th><th>Taken</th>"
          "<th>Licenses</th><th></th></tr></thead><tbody>" +
          (seatRows.empty() ? "<tr><td colspan=\"5\" class=\"muted\">No machine holds a seat yet.</td></tr>" : seatRows) +
          "</tbody></table>";

  std::string licenseRows;
  for (auto it = licenses.rbegin(); it != licenses.rend(); ++it) {
    if (it->entitlement != code) continue;
    licenseRows += "<tr><td><a class=\"code\" href=\"/licenses/" + esc(it->serial) + "\">" + esc(it->serial) +
                   "</a></td><td class=\"num\">" + num(it->seat) + "</td>" + timeCell(it->issued) +
                   "<td class=\"when\">" + esc(dayText(it->expires)) + "</td><td>" + esc(it->operatorName) + "</td></tr>";
  }
  body += "<h2>Licenses</h2><table id=\"licenses\"><thead><tr><th>Serial</th><th>Seat</th><th>Issued</th>"
          "<th>Expires</th><th>By</th></tr></thead><tbody>" +
          (licenseRows.empty() ? "<tr><td colspan=\"5\" class=\"muted\">None yet.</td></tr>" : licenseRows) +
          "</tbody></table>";

  if (mayChange()) {
    body += "<h2>Change the terms</h2><form class=\"card\" id=\"change\" method=\"post\" action=\"/entitlements/" +
            esc(code) + "/change\">" + csrfField(session->csrf) + termsFields(e.terms) +
            "<button type=\"submit\">Change</button></form>";
  }
  std::string history;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!it->entitlement || *it->entitlement != code) continue;
    history += eventRow(*it);
  }
  body += "<h2>History</h2>" + eventTable("history", history);
  return html(status, "Entitlement " + code, "entitlements", body);
}

HttpResponse DeskSite::Context::changeEntitlement(const std::string& codeText, const std::string& action,
                                                  const Form& form) {
  std::string code, error;
  if (!readCode(codeText, code)) return notFound();
  Entitlement changed;
  if (action == "change") {
    EntitlementTerms wanted;
    if (!termsFromForm(form, wanted, error)) return entitlementPage(code, error, 400);
    const Ledger::TermsEdit edit = [&](EntitlementTerms& t, std::string&) {
      t = wanted;
      return true;
    };
    const DeskResult r = site.desk_.changeEntitlement(ledger(), code, edit, session->user, now, changed, error);
    if (r != DeskResult::kDone) return refusedChange(code, r, error);
  } else if (const DeskResult r =
                 site.desk_.setSuspended(ledger(), code, action == "suspend", session->user, now, changed, error);
             r != DeskResult::kDone) {
    return refusedChange(code, r, error);
  }
  return redirect("/entitlements/" + code);
}

// What a change the desk's rules did not make answers: the entitlement's page with the sentence
// (terms refused: 400; the state refuses it: 409), 404 for no such entitlement, 503 for a fault.
HttpResponse DeskSite::Context::refusedChange(const std::string& code, DeskResult result, std::string error) {
  if (result == DeskResult::kNotFound) return notFound();
  if (result == DeskResult::kLedgerFault) return ledgerFault(error);
  if (result == DeskResult::kBadTerms) return entitlementPage(code, error, 400);
  if (!error.empty()) error[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(error[0])));
  return entitlementPage(code, error + ".", 409);
}

HttpResponse DeskSite::Context::releaseSeat(const std::string& codeText, const std::string& seatText) {
  std::string code, error;
  if (!readCode(codeText, code)) return notFound();
  char* end = nullptr;
  errno = 0;
  const long long id = std::strtoll(seatText.c_str(), &end, 10);
  if (seatText.empty() || *end != '\0' || errno != 0 || id < 1) return notFound();
  Seat released;
  const DeskResult r = site.desk_.releaseSeat(ledger(), code, id, session->user, now, released, error);
  return r == DeskResult::kDone ? redirect("/entitlements/" + code) : refusedChange(code, r, error);
}
