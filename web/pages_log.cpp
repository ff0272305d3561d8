// SPDX-License-Identifier: Apache-2.0
// The ledger's log for staff: its events, newest first, filtered by kind, entitlement or who,
// and whether its chain verifies; and the table of events that an entitlement's page shows too.
#include "web/desk_site.h"

#include "web/html.h"
#include "web/site_context.h"

using namespace deskweb;

// --- the log ------------------------------------------------------------------------------

std::string DeskSite::Context::eventRow(const LedgerEvent& e) {
  std::string about;
  if (e.entitlement) about += "<a class=\"code\" href=\"/entitlements/" + esc(*e.entitlement) + "\">" + esc(*e.entitlement) + "</a> ";
  if (e.seat) about += "seat " + num(*e.seat) + " ";
  if (e.serial) about += "<span class=\"code\">" + esc(e.serial->substr(0, 12)) + "…</span>";
  return "<tr><td class=\"num\">" + num(e.seq) + "</td>" + timeCell(e.at) + "<td>" + esc(e.kind) +
         "</td><td>" + esc(e.operatorName) + "</td><td>" + about + "</td><td><code>" + esc(e.details) +
         "</code></td></tr>";
}

std::string DeskSite::Context::eventTable(const std::string& id, const std::string& rows) {
  return "<table id=\"" + id + "\"><thead><tr><th>#</th><th>At</th><th>Event</th><th>By</th><th>About</th>"
         "<th>Details</th></tr></thead><tbody>" +
         (rows.empty() ? "<tr><td colspan=\"6\" class=\"muted\">No events.</td></tr>" : rows) + "</tbody></table>";
}

HttpResponse DeskSite::Context::logPage() {
  std::vector<LedgerEvent> events;
  ChainCheck check;
  std::string error;
  if (!ledger().events(events, error) || !ledger().verify(check, error)) return ledgerFault(error);
  const std::string kind = trim(request.argument("kind"));
  const std::string who = trim(request.argument("by"));
  std::string code;
  const std::string codeText = trim(request.argument("entitlement"));
  if (!codeText.empty() && !readCode(codeText, code)) code = codeText;
  std::string rows;
  int shown = 0;
  for (auto it = events.rbegin(); it != events.rend() && shown < 1000; ++it) {
    if (!kind.empty() && it->kind != kind) continue;
    if (!who.empty() && it->operatorName != who) continue;
    if (!code.empty() && (!it->entitlement || *it->entitlement != code)) continue;
    rows += eventRow(*it);
    ++shown;
  }
  std::string state = check.intact
      ? "<p class=\"notice verified\" id=\"chain\">The chain is intact: verified up to event " + num(check.events) + ".</p>"
      : check.firstBad
      ? "<p class=\"notice fault\" id=\"chain\">The chain does not verify: it does not fit at event " +
            num(*check.firstBad) + ". " + esc(check.problem) + "</p>"
      : "<p class=\"notice fault\" id=\"chain\">The ledger does not verify: " + esc(check.problem) + ".</p>";
  std::string body = state + "<form class=\"row filters\" method=\"get\" action=\"/log\"><label><span>Event "
                     "(e.g. grant)</span><input type=\"text\" name=\"kind\" value=\"" + esc(kind) + "\"></label>"
                     "<label><span>Entitlement code</span><input type=\"text\" name=\"entitlement\" value=\"" +
                     esc(codeText) + "\"></label><label><span>By (user)</span><input type=\"text\" name=\"by\" value=\"" +
                     esc(who) + "\"></label><button type=\"submit\" class=\"secondary\">Filter</button></form>"
                     "<p class=\"muted\">Newest first; " + num(shown) + " shown.</p>" + eventTable("events", rows);
  return html(200, "Log", "log", body);
}
