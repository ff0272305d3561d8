// SPDX-License-Identifier: Apache-2.0
// The ledger's log for staff: its events, newest first and a page at a time, filtered by kind,
// entitlement, who and days, and whether its chain verifies (when asked: it walks the chain); and the table of events that an entitlement's page shows too.
#include "web/desk_site.h"

#include <algorithm>

#include "web/event_words.h"
#include "web/html.h"
#include "web/paging.h"
#include "web/site_context.h"

using namespace deskweb;

// --- the log ------------------------------------------------------------------------------

std::string DeskSite::Context::eventRow(const LedgerEvent& e) {
  std::string about;
  if (e.entitlement) about += "<a class=\"code\" href=\"/entitlements/" + esc(*e.entitlement) + "\">" + esc(*e.entitlement) + "</a> ";
  if (e.seat) about += "seat " + (e.seatNumber ? num(*e.seatNumber) : "(id " + num(*e.seat) + ")") + " ";
  if (e.serial) about += "<span class=\"code\">" + esc(e.serial->substr(0, 12)) + "…</span>";
  // The details in words; their JSON, as recorded, behind a disclosure for support.
  bool worded = false;
  const std::string words = eventWords(e, worded);
  return "<tr><td class=\"num\" data-label=\"#\">" + num(e.seq) + "</td>" + timeCell(e.at, "At") + "<td class=\"lead\" data-label=\"Event\">" + esc(e.kind) + "</td><td data-label=\"By\">" +
         esc(e.operatorName) + "</td><td data-label=\"About\">" + about + "</td><td class=\"details\">" +
         words +
         (worded ? "<details class=\"raw\"><summary>JSON</summary><code>" + esc(e.details) + "</code></details>" : "") +
         "</td></tr>";
}

std::string DeskSite::Context::eventTable(const std::string& id, const std::string& rows) {
  return "<table id=\"" + id + "\" class=\"cards\"><thead><tr><th>#</th><th>At</th><th>Event</th><th>By</th><th>About</th>"
         "<th>Details</th></tr></thead><tbody>" +
         (rows.empty() ? "<tr><td colspan=\"6\" class=\"muted\">No events.</td></tr>" : rows) + "</tbody></table>";
}

namespace {

constexpr std::size_t kLogPage = 50, kMostRows = 200;

// A day typed as YYYY-MM-DD, as the time its first second begins; "" is none. False for other text.
bool readDay(const std::string& text, std::optional<std::int64_t>& at) {
  at.reset();
  if (text.empty()) return true;
  if (text.size() != 10) return false;
  at = parseUtcTime(text + "T00:00:00Z");
  return at.has_value();
}

}  // namespace

HttpResponse DeskSite::Context::logPage() {
  EventFilter filter;
  filter.kind = trim(request.argument("kind"));
  filter.operatorName = trim(request.argument("by"));
  const std::string codeText = trim(request.argument("entitlement"));
  if (!codeText.empty() && !readCode(codeText, filter.entitlement)) filter.entitlement = codeText;
  const std::string fromText = trim(request.argument("from")), toText = trim(request.argument("to"));
  const auto& kinds = eventKinds();
  if (!filter.kind.empty() && std::find(kinds.begin(), kinds.end(), filter.kind) == kinds.end()) {
    return message(400, "Log", "No event is of that kind: choose one from the list.");
  }
  std::optional<std::int64_t> to;
  if (!readDay(fromText, filter.from) || !readDay(toText, to)) {
    return message(400, "Log", "Give the days as YYYY-MM-DD.");
  }
  if (to) filter.before = *to + 86400;  // to the end of that day
  PageSpec page;
  if (!readCursor(request.argument("page"), page, false, true) || !readPageSize(request.argument("per"), kLogPage, kMostRows, page.limit)) {
    return message(400, "Log", "That page's link is damaged: start again from the first page.");
  }
  std::vector<LedgerEvent> events;
  PageBounds bounds;
  std::string error;
  const auto read = [&](std::string& why) { return ledger().eventsPage(filter, page, events, bounds, why); };
  if (!ledger().readConsistently(read, error)) return ledgerFault(error);
  // Verifying walks the whole chain, so it is done when asked for, not with every page.
  std::string state = "<p class=\"notice\" id=\"chain\"><a href=\"/log?verify=1\">Verify the whole chain</a></p>";
  if (request.argument("verify") == "1") {
    ChainCheck check;
    if (!ledger().verify(check, error)) return ledgerFault(error);
    state = check.intact
        ? "<p class=\"notice verified\" id=\"chain\">The chain is intact: verified up to event " + num(check.events) + ".</p>"
        : check.firstBad
        ? "<p class=\"notice fault\" id=\"chain\">The chain does not verify: it does not fit at event " +
              num(*check.firstBad) + ". " + esc(check.problem) + "</p>"
        : "<p class=\"notice fault\" id=\"chain\">The ledger does not verify: " + esc(check.problem) + ".</p>";
  }
  std::string rows;
  for (const LedgerEvent& e : events) rows += eventRow(e);
  // The page size asked for goes with the filters, as a number the desk read.
  const std::string per = request.argument("per").empty() ? "" : num(static_cast<std::int64_t>(page.limit));
  std::string options = "<option value=\"\">Any</option>";
  for (const std::string& kind : kinds) {
    options += "<option" + std::string(kind == filter.kind ? " selected" : "") + ">" + esc(kind) + "</option>";
  }
  const QueryArguments kept = {{"kind", filter.kind}, {"entitlement", codeText}, {"by", filter.operatorName},
                               {"from", fromText},    {"to", toText},            {"per", per}};
  const std::string links = pageLinks("/log", kept, "page", bounds, !page.from, "Newer", "Older", "Pages of the log");
  std::string body = state + "<form class=\"row filters\" method=\"get\" action=\"/log\"><label><span>Event</span>"
                     "<select name=\"kind\">" + options + "</select></label>"
                     "<label><span>Entitlement code</span><input type=\"text\" name=\"entitlement\" maxlength=\"200\" value=\"" +
                     esc(codeText) + "\"></label><label><span>By (user)</span><input type=\"text\" name=\"by\" maxlength=\"200\" value=\"" +
                     esc(filter.operatorName) + "\"></label><label><span>From (day)</span><input type=\"date\" name=\"from\" value=\"" +
                     esc(fromText) + "\"></label><label><span>To (day)</span><input type=\"date\" name=\"to\" value=\"" +
                     esc(toText) + "\"></label>" +
                     (per.empty() ? "" : "<input type=\"hidden\" name=\"per\" value=\"" + per + "\">") +
                     "<button type=\"submit\" class=\"secondary\">Filter</button></form>"
                     "<p class=\"muted\">Newest first; " + num(static_cast<std::int64_t>(page.limit)) + " a page.</p>" +
                     links + eventTable("events", rows) + links;
  return html(200, "Log", "log", body);
}
