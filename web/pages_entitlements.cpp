// SPDX-License-Identifier: Apache-2.0
// The staff's pages of entitlements: the list and its search, a new entitlement, one
// entitlement with its seats, licenses and history, and its changes (terms, suspension, seats).
#include "web/desk_site.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ledger/code.h"
#include "text/text_escape.h"
#include "signing/grant_terms.h"
#include "web/form.h"
#include "web/html.h"
#include "web/paging.h"
#include "web/site_context.h"

using namespace deskweb;

namespace {

// Splits text into words at spaces, commas, tabs, CRs and LFs. Runs of separators give no empty
// words, so "a,, b" gives {"a", "b"} and a blank string gives an empty list.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  // The added space ends the last word, so it is pushed without a check after the loop.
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

// Only the state "active" gets the class "good". Every other state entitlementState returns is
// shown with "bad".
std::string stateBadge(const Entitlement& e, std::int64_t now) {
  const std::string state = entitlementState(e, now);
  return "<span class=\"badge " + std::string(state == "active" ? "good" : "bad") + "\">" + state + "</span>";
}

}  // namespace

// --- entitlements -------------------------------------------------------------------------

std::string DeskSite::Context::seatsUsed(const Entitlement& e) { return num(e.held) + " of " + num(e.terms.seats); }

namespace {

// The orders the list can be sorted in, by the argument "sort", and the way each goes first.
const struct {
  // The value the "sort" argument must equal. The headings' links also carry it.
  const char* name;
  const char* heading;
  EntitlementFilter::Order order;
  // The direction used when a column becomes the order without an "order" argument. Only "created"
  // starts newest first.
  bool descending;
} kListOrders[] = {
    {"code", "Code", EntitlementFilter::kCode, false},
    {"licensee", "Licensee", EntitlementFilter::kLicensee, false},
    {"created", "Created", EntitlementFilter::kCreated, true},
    {"ends", "Ends", EntitlementFilter::kEnds, false},
};

// kListPage is the rows per page when "per" is absent. kMostRows is the largest "per" readPageSize
// accepts.
constexpr std::size_t kListPage = 50, kMostRows = 200;
// The upper bound of the "days" filter, also written as the input's max attribute. 3650 days is
// about ten years.
constexpr int kMostDays = 3650;
constexpr std::size_t kEntitlementPage = 20;  // seats, licenses and events of one entitlement

}  // namespace

// Reads the arguments q, sort, order, days, page and per, and refuses any it cannot read with 400.
// It fills one EntitlementFilter and reads a page of it through readConsistently. It then writes
// the search form, the sortable headings, the rows and the page links. The page links keep the
// filter, sort and order.
HttpResponse DeskSite::Context::entitlementsPage() {
  const std::string query = request.argument("q");
  const std::string sortText = request.argument("sort"), orderText = request.argument("order");
  const std::string daysText = trim(request.argument("days"));
  EntitlementFilter filter;
  // Expiring soon: those whose end falls within the next `days` days, soonest first.
  const bool expiring = !daysText.empty();
  // Only one to four digits are read. Anything else becomes 0, which the range check refuses. "30"
  // gives 30, while "-5", "3.5" and "12345" all give 400.
  if (expiring) {
    const long days = daysText.size() <= 4 && daysText.find_first_not_of("0123456789") == std::string::npos
                          ? std::strtol(daysText.c_str(), nullptr, 10)
                          : 0;
    if (days < 1 || days > kMostDays) {
      return message(400, "Entitlements", "Days must be a whole number from 1 to " + num(kMostDays) + ".");
    }
    // The window runs from now to days whole days ahead. days = 30 gives endsBefore = now +
    // 2,592,000 seconds.
    filter.endsFrom = now;
    filter.endsBefore = now + days * 86400;
  }
  // The default order is "ends" when filtering by days and "created" otherwise. A "sort" argument
  // clears it, so the loop below matches the argument instead.
  const char* sortName = expiring ? "ends" : "created";
  if (!sortText.empty()) sortName = nullptr;
  // The loop finds the named order and takes its filter order and default direction. An unknown
  // "sort" leaves sortName null, which is refused just below.
  for (const auto& o : kListOrders) {
    if (sortName != nullptr ? sortName == std::string(o.name) : sortText == o.name) {
      sortName = o.name;
      filter.order = o.order;
      filter.descending = o.descending;
    }
  }
  // "order" may be absent, "asc" or "desc". Any other value, like an unknown sort, answers 400.
  if (sortName == nullptr || (orderText != "" && orderText != "asc" && orderText != "desc")) {
    return message(400, "Entitlements", "That list's order is not one the desk knows.");
  }
  // An explicit order overrides the column's default direction. "sort=created&order=asc" lists
  // oldest first.
  if (!orderText.empty()) filter.descending = orderText == "desc";
  const std::string needle = trim(query);
  std::string canonical, problem;
  // When the trimmed search, in lower case, reads as an entitlement code, its canonical form is
  // searched. Otherwise the trimmed text is searched as typed.
  filter.search = parseEntitlementCode(lowerAscii(needle), canonical, problem) ? canonical : needle;
  PageSpec page;
  // Both the cursor and the page size are checked. The third argument is true only for the created
  // and ends orders. A failure of either gives the same 400, telling the user to start again.
  if (!readCursor(request.argument("page"), page, filter.order != EntitlementFilter::kLicensee &&
                                                      filter.order != EntitlementFilter::kCode, false) || !readPageSize(request.argument("per"), kListPage, kMostRows, page.limit)) {
    return message(400, "Entitlements", "That page's link is damaged: start again from the first page.");
  }
  std::vector<Entitlement> shown;
  PageBounds bounds;
  std::string error;
  // The page is read through readConsistently, and a failed read answers with ledgerFault.
  const auto read = [&](std::string& why) { return ledger().entitlementsPage(filter, page, shown, bounds, why); };
  if (!ledger().readConsistently(read, error)) return ledgerFault(error);
  // The links carry a row's code alone (a licensee may be kilobytes long): the ledger finds where
  // the row stands in the order.
  for (std::optional<PageKey>* key : {&bounds.previous, &bounds.next}) {
    if (*key) (*key)->value.clear();
  }

  // "per" is echoed only when the request gave one, so links at the default size stay short. The
  // value is the limit readPageSize settled on, not the raw text.
  const std::string per = request.argument("per").empty() ? "" : num(static_cast<std::int64_t>(page.limit));
  // filters go into the headings' links, which set their own sort and order. kept adds the current
  // sort and order for the page links.
  const QueryArguments filters = {{"q", query}, {"days", daysText}, {"per", per}};
  QueryArguments kept = filters;
  // The sort is kept only when the request named one, so default-order links carry an empty
  // "sort".
  kept.emplace_back("sort", sortText.empty() ? "" : sortName);
  kept.emplace_back("order", orderText);
  std::string headings;
  for (const auto& o : kListOrders) {
    const bool current = sortName == std::string(o.name);
    // A heading's link sorts by its column, the other way when it is the order already.
    const bool descending = current ? !filter.descending : o.descending;
    QueryArguments arguments = filters;
    arguments.emplace_back("sort", o.name);
    arguments.emplace_back("order", descending ? "desc" : "asc");
    const std::string link = "<a href=\"" + esc(linkTo("/entitlements", arguments)) + "\">" + o.heading +
                             (current ? (filter.descending ? " ↓" : " ↑") : "") + "</a>";
    const std::string sorted =
        current ? std::string(" aria-sort=\"") + (filter.descending ? "descending" : "ascending") + "\"" : "";
    headings += "<th" + sorted + ">" + link + "</th>";
    // Seats held and State follow Licensee, so the six headings line up with the six cells of each
    // row: code, licensee, seats, state, created and ends.
    if (std::string(o.name) == "licensee") headings += "<th>Seats held</th><th>State</th>";
  }
  std::string rows;
  for (const Entitlement& e : shown) {
    rows += "<tr><td><a class=\"code\" href=\"/entitlements/" + esc(e.code) + "\">" + esc(e.code) +
            "</a></td><td>" + esc(e.terms.licensee) + "</td><td class=\"num\">" + seatsUsed(e) + "</td><td>" +
            stateBadge(e, now) + "</td>" + timeCell(e.created) + "<td>" + esc(dayText(e.terms.ends)) + "</td></tr>";
  }
  // colspan 6 spans the six columns written above.
  if (rows.empty()) rows = "<tr><td colspan=\"6\" class=\"muted\">No entitlement here.</td></tr>";
  std::string body = "<form class=\"row filters\" method=\"get\" action=\"/entitlements\"><label><span>Licensee, "
                     "code, order or contact</span><input type=\"search\" name=\"q\" value=\"" + esc(query) + "\" maxlength=\"200\">"
                     "</label><label><span>Ending within (days)</span><input type=\"number\" name=\"days\" min=\"1\" "
                     "max=\"" + num(kMostDays) + "\" value=\"" + esc(daysText) + "\"></label>"
                     + (per.empty() ? "" : "<input type=\"hidden\" name=\"per\" value=\"" + per + "\">") +
                     "<button type=\"submit\" class=\"secondary\">Search</button>";
  // The shortcut is shown only when no days filter is in force.
  if (!expiring) body += " <a href=\"/entitlements?days=30\">Expiring within 30 days</a>";
  // The link to the new entitlement's form is shown only to roles mayChange allows.
  if (mayChange()) body += " <a href=\"/entitlements/new\">New entitlement</a>";
  // pageLinks treats this as the first page when page.from is empty. The same links are written
  // above and below the table.
  const std::string links = pageLinks("/entitlements", kept, "page", bounds, !page.from, "Previous", "Next", "Pages of entitlements");
  body += "</form><p class=\"muted\">" +
          std::string(expiring ? "Ending within " + esc(daysText) + " days, soonest first" : "Sorted by " + std::string(sortName)) +
          "; " + num(static_cast<std::int64_t>(page.limit)) + " a page.</p>" + links +
          "<table id=\"entitlements\"><thead><tr>" + headings + "</tr></thead><tbody>" + rows + "</tbody></table>" + links;
  return html(200, "Entitlements", "entitlements", body);
}

namespace {

// The fields of the terms' form, in the order shown.
struct TermsField {
  const char* name;
  const char* label;
  // Written unescaped into the tag, after the value, as fixed text of the table below.
  const char* attributes;
  // A field with lines set is written as a textarea, and its value goes between the tags rather
  // than in a value attribute.
  bool lines = false;  // a text area of several lines
};
// These names are the keys of TermsInput's values and errors, and the field names placedProblem
// returns. termsFields and termsFromForm both walk this table.
const TermsField kTermsFields[] = {
    {"licensee", "Licensee", "type=\"text\" required"},
    {"seats", "Seats", "type=\"number\" min=\"1\" max=\"1000000\" required"},
    {"features", "Features (separated by spaces or commas)", "type=\"text\""},
    {"bind", "Bound to (device, first, disk; separated by commas)", "type=\"text\""},
    {"match", "Components that must match (blank: all)", "type=\"number\" min=\"1\" max=\"3\""},
    {"ends", "Ends (YYYY-MM-DD for the end of that day, or a time YYYY-MM-DDTHH:MM:SSZ, in UTC; blank: never)",
     "type=\"text\""},
    {"lease", "Each license lasts (days; blank: to the end)", "type=\"number\" min=\"1\" max=\"36500\""},
    {"order", "Order reference (optional)", "type=\"text\" maxlength=\"200\""},
    {"contact", "Customer's contact e-mail (optional)", "type=\"text\" inputmode=\"email\" maxlength=\"254\""},
    {"notes", "Notes for staff (never in a license)", "rows=\"4\" maxlength=\"4000\"", true},
};

// Upper-cases the first byte only. The cast to unsigned char keeps toupper defined for bytes above
// 127.
std::string capitalised(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// "seats must be positive" becomes "Seats must be positive.". Text that already ends in '.' gets
// no second stop, and empty text stays empty.
std::string sentence(std::string text) {
  text = capitalised(std::move(text));
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// A sentence of the desk's check of terms, which names the command line's options, said in the
// words of the form's field it is about: the field and the sentence, or no field for one the form
// cannot place.
std::pair<std::string, std::string> placedProblem(std::string error) {
  // Each option is matched as a prefix, trailing space included, and the option is replaced by the
  // form's subject. "--seats must be at least 1" gives {"seats", "Seats must be at least 1."}.
  // Both --ends and --expires map to the ends field.
  static const struct {
    const char* option;  // as the sentence begins
    const char* field;
    const char* subject;  // what the form calls it, in its place
  } kOptions[] = {
      {"--licensee ", "licensee", "the licensee "}, {"--feature ", "features", "the feature "},
      {"--match ", "match", "components that must match: "}, {"--ends ", "ends", "the end "},
      {"--expires ", "ends", "the end "},           {"--seats ", "seats", "seats "},
      {"--notes ", "notes", "the notes "},          {"--contact ", "contact", "the contact "},
      {"--order ", "order", "the order reference "},
  };
  for (const auto& option : kOptions) {
    const std::string prefix = option.option;
    // rfind from position 0 succeeds only when the error starts with the prefix.
    if (error.rfind(prefix, 0) != 0) continue;
    return {option.field, sentence(option.subject + error.substr(prefix.size()))};
  }
  // The size of the license the terms make: the features are what make it large.
  for (const char* about : {"the license's payload", "the features and licensee make"}) {
    if (error.rfind(about, 0) != 0) continue;
    // The hint naming the command-line option is cut off, and the form's own advice is appended
    // instead.
    const std::size_t hint = error.find(" (fewer or shorter --feature names)");
    if (hint != std::string::npos) error.erase(hint);
    return {"features", sentence(error + "; give fewer or shorter features")};
  }
  // No field is placed: the empty name puts the sentence in the general error termsFields shows
  // above all the fields.
  return {"", sentence(error)};
}

// The order, contact and notes, those there are, as items of the terms' list; the notes keep
// their lines.
std::string notesItems(const EntitlementTerms& t) {
  // Each item is written only when its text is not empty, so a bare entitlement adds nothing to
  // the list.
  std::string out;
  if (!t.orderRef.empty()) out += "<dt>Order</dt><dd>" + esc(t.orderRef) + "</dd>";
  if (!t.contact.empty()) {
    // In the link, every byte but those of a plain address is percent-encoded: an address the
    // ledger holds cannot add a header (?cc=) to the mail.
    std::string href = "mailto:";
    for (const char c : t.contact) {
      const unsigned char u = static_cast<unsigned char>(c);
      // The check c != 0 is needed because strchr finds the terminating NUL when asked for 0.
      // Without it, a NUL byte would pass into the link unencoded.
      if (std::isalnum(u) != 0 || (c != 0 && std::strchr(".@_+-", c) != nullptr)) {
        href += c;
      } else {
        // The high and low nibbles become two upper-case hex digits. '?' (0x3F) becomes "%3F" and
        // a space becomes "%20".
        href += "%" + std::string(1, "0123456789ABCDEF"[u >> 4]) + "0123456789ABCDEF"[u & 15];
      }
    }
    // The link is escaped again for the attribute. The text shown is the contact as stored,
    // escaped.
    out += "<dt>Contact</dt><dd><a href=\"" + esc(href) + "\">" + esc(t.contact) + "</a></dd>";
  }
  if (!t.notes.empty()) out += "<dt>Notes</dt><dd class=\"notes\">" + esc(t.notes) + "</dd>";
  return out;
}

}  // namespace

// Fills the form's fields from stored terms, in the shapes termsFromForm reads back. Features are
// joined by spaces and components by commas, both of which words splits. A match of 0 and an
// absent end or lease leave their fields blank. The lease is stored in seconds and shown in whole
// days, so 2,592,000 shows as "30".
TermsInput DeskSite::Context::termsInput(const EntitlementTerms& t) {
  TermsInput input;
  input.values["licensee"] = t.licensee;
  input.values["seats"] = num(t.seats);
  for (const std::string& f : t.features) input.values["features"] += (input.values["features"].empty() ? "" : " ") + f;
  for (const std::string& b : t.bind) input.values["bind"] += (input.values["bind"].empty() ? "" : ",") + b;
  if (t.match > 0) input.values["match"] = num(t.match);
  if (t.ends) input.values["ends"] = formatUtcTime(*t.ends);
  if (t.lease) input.values["lease"] = num(*t.lease / 86400);
  input.values["order"] = t.orderRef;
  input.values["contact"] = t.contact;
  input.values["notes"] = t.notes;
  return input;
}

// Writes the notice of how many fields need a change, then the general sentence under the empty
// key, then every field with its typed value. Each field in error also gets its sentence.
std::string DeskSite::Context::termsFields(const TermsInput& input) {
  std::string out;
  if (!input.errors.empty()) {
    const std::size_t count = input.errors.size();
    // The count includes a general error under the empty key. Errors for seats, ends and "" give
    // "3 fields need a change".
    out += "<p class=\"notice error\" role=\"alert\">" +
           std::string(count == 1 ? "One field needs" : num(static_cast<std::int64_t>(count)) + " fields need") +
           " a change; each is marked below. Nothing was saved.</p>";
  }
  if (const auto general = input.errors.find(""); general != input.errors.end()) {
    out += "<p class=\"field-error\">" + esc(general->second) + "</p>";
  }
  for (const TermsField& f : kTermsFields) {
    const std::string id = std::string("terms-") + f.name;
    const auto value = input.values.find(f.name);
    const auto error = input.errors.find(f.name);
    const std::string typed = value == input.values.end() ? "" : esc(value->second);
    // Both choices end the opening tag. An invalid field is also tied to its sentence's id,
    // "terms-<name>-error", for screen readers.
    const std::string marked =
        error == input.errors.end() ? ">" : " aria-invalid=\"true\" aria-describedby=\"" + id + "-error\">";
    out += "<label><span>" + std::string(f.label) + "</span>" +
           // A text area's first line break is dropped by the browser: one is written before the text.
           (f.lines ? "<textarea id=\"" + id + "\" name=\"" + f.name + "\" " + f.attributes + marked + "\n" + typed +
                          "</textarea>"
                    : "<input id=\"" + id + "\" name=\"" + f.name + "\" value=\"" + typed + "\" " + f.attributes +
                          marked) +
           "</label>";
    if (error != input.errors.end()) {
      out += "<p class=\"field-error\" id=\"" + id + "-error\">" + esc(error->second) + "</p>";
    }
  }
  return out;
}

// Reads every field of the form, as typed, into `input`, and the terms they give into `t`; each
// field that cannot be read, and each the desk's check of the terms refuses, gets its sentence in
// input.errors. True when there is none.
bool DeskSite::Context::termsFromForm(const Form& form, EntitlementTerms& t, TermsInput& input,
                                      const EntitlementTerms* before) {
  // Every field is copied as typed first, so a refused form is shown again exactly as sent.
  for (const TermsField& f : kTermsFields) input.values[f.name] = field(form, f.name);
  // A text area sends its lines ended by CR LF: shown again, and kept, with line feeds.
  std::string& notes = input.values["notes"];
  // Only the CR of each pair is erased. The search goes on from the same index, which now holds
  // the LF, so "a\r\nb\r\nc" becomes "a\nb\nc".
  for (std::size_t at = notes.find("\r\n"); at != std::string::npos; at = notes.find("\r\n", at)) notes.erase(at, 1);
  // Seats, bind, match, ends, lease and contact are trimmed. Licensee, order and notes are kept as
  // typed.
  const auto typed = [&](const char* name) { return trim(input.values[name]); };
  auto& errors = input.errors;
  // The terms are reset, so a field left blank keeps its default, such as match 0 for all
  // components or no end.
  t = EntitlementTerms();
  t.licensee = input.values["licensee"];
  t.orderRef = input.values["order"];
  t.contact = typed("contact");
  t.notes = input.values["notes"];
  const std::string seats = typed("seats");
  char* end = nullptr;
  // errno is cleared so an out-of-range number can be told apart. end must reach the string's end,
  // so "12x" is refused, as are "0" and "1000001".
  errno = 0;
  const long n = std::strtol(seats.c_str(), &end, 10);
  if (seats.empty() || *end != '\0' || errno != 0 || n < 1 || n > 1000000) {
    errors["seats"] = "Seats must be a whole number from 1 to 1,000,000.";
  } else {
    t.seats = static_cast<int>(n);
  }
  t.features = words(input.values["features"]);
  std::string why;
  // A blank bind field binds to the device alone.
  t.bind = {"device"};
  if (const std::string bind = typed("bind"); !bind.empty()) {
    std::string joined;
    // Words separated by spaces or commas are rejoined with commas for parseBind, so "device
    // first" is read as "device,first".
    for (const std::string& w : words(bind)) joined += (joined.empty() ? "" : ",") + w;
    std::vector<std::string> names;
    // parseBind's reason is not shown. The words are walked again to name the first unknown or
    // repeated one. When neither is found, a general sentence is used.
    if (!parseBind(joined, names, why)) {
      // Said again in the form's words: which name is not a component, or which is named twice.
      std::vector<std::string> seen;
      for (const std::string& w : words(bind)) {
        if (w != "device" && w != "first" && w != "disk") {
          errors["bind"] = shownString(w) + " is not a component: name device, first or disk.";
          break;
        }
        if (std::find(seen.begin(), seen.end(), w) != seen.end()) {
          errors["bind"] = "\"" + w + "\" is named twice.";
          break;
        }
        seen.push_back(w);
      }
      if (!errors.count("bind")) errors["bind"] = "Name device, first or disk, each once.";
    } else {
      t.bind = names;
    }
  }
  // A blank field leaves t.match at 0. termsInput and the entitlement's page treat 0 as all bound
  // components.
  if (const std::string match = typed("match"); !match.empty() && !parseMatch(match, t.match, why)) {
    errors["match"] = "Give a number from 1 to 3, or leave it blank for all.";
  }
  // A blank end leaves t.ends empty, which the page shows as never ending.
  if (const std::string ends = typed("ends"); !ends.empty() && !parseExpires(ends, t.ends, why)) {
    errors["ends"] = shownString(ends) + " is not a date YYYY-MM-DD or a time YYYY-MM-DDTHH:MM:SSZ.";
  }
  if (const std::string lease = typed("lease");
      !lease.empty() && (lease.size() > 5 || !parseLease(lease + "d", t.lease, why))) {
    errors["lease"] = "Give a whole number of days from 1 to 36,500, or leave it blank.";
  }
  // The desk's own check of the terms as a whole names one problem at a time: each field it
  // refuses is set aside (given a value it takes) and the rest checked again, so that every
  // field's problem is shown at once.
  EntitlementTerms checked = t;
  if (before) {
    // A change keeps the moves and grace the form does not show, and a change of the notes
    // alone is checked as such (an entitlement that has ended may still be noted).
    checked.moves = before->moves;
    checked.movesPeriod = before->movesPeriod;
    checked.grace = before->grace;
  }
  // A field already in error is given a value the check takes, so the check's first complaint is
  // about some other field. Match goes with bind because it counts the bound components.
  if (errors.count("seats")) checked.seats = 1;
  if (errors.count("bind")) checked.bind = {"device"};
  if (errors.count("match") || errors.count("bind")) checked.match = 0;
  // Each round either stops or marks one more field and neutralises it, so eight rounds bound the
  // loop. A fresh copy is checked each time because the check takes the terms by reference.
  for (int round = 0; round < 8; ++round) {
    EntitlementTerms copy = checked;
    // A change is checked against the terms before it, and a new entitlement on its own.
    if (before ? checkEntitlementChange(*before, copy, now, why) : checkEntitlementTerms(copy, now, why)) break;
    const auto [name, text] = placedProblem(why);
    // A sentence with no field, or for a field already marked, ends the loop. A general sentence
    // is kept only if none was recorded yet.
    if (name.empty() || errors.count(name)) {
      if (!errors.count(name)) errors[name] = text;
      break;
    }
    errors[name] = text;
    // The placeholder values stand in for the refused fields only in checked, never in t.
    if (name == "licensee") checked.licensee = "licensee";
    if (name == "features") checked.features.clear();
    if (name == "match") checked.match = 0;
    if (name == "ends") checked.ends.reset();
    if (name == "seats") checked.seats = 1;
    if (name == "notes") checked.notes.clear();
    if (name == "contact") checked.contact.clear();
    if (name == "order") checked.orderRef.clear();
  }
  return errors.empty();
}

// Roles that may not change get 403. Otherwise the form shows the typed input when given, or the
// fields of default terms.
HttpResponse DeskSite::Context::newEntitlementPage(const TermsInput* typed, int status) {
  if (!mayChange()) return message(403, "Not allowed", "Your role may not add entitlements.");
  const TermsInput input = typed ? *typed : termsInput(EntitlementTerms());
  const std::string body = "<form class=\"card\" id=\"new-entitlement\" method=\"post\" action=\"/entitlements\">" +
                           csrfField(session->csrf) + termsFields(input) + "<button type=\"submit\">Add</button></form>";
  return html(status, "New entitlement", "entitlements", body);
}

HttpResponse DeskSite::Context::addEntitlement(const Form& form) {
  EntitlementTerms terms;
  TermsInput input;
  // A form the fields or the desk's check refuse comes back with 400, keeping what was typed.
  if (!termsFromForm(form, terms, input)) return newEntitlementPage(&input, 400);
  Entitlement added;
  std::string error;
  switch (site.desk_.addEntitlement(ledger(), terms, session->user, now, added, error)) {
    case DeskResult::kDone: return redirect("/entitlements/" + added.code);
    // The desk may refuse terms the form's check accepted. Its sentence is placed beside its field
    // like the others.
    case DeskResult::kBadTerms: {
      const auto [name, text] = placedProblem(error);
      input.errors[name] = text;
      return newEntitlementPage(&input, 400);
    }
    // Every other result, kRefused and kBusy included, is answered as a ledger fault with the
    // desk's error.
    case DeskResult::kNotFound:
    case DeskResult::kRefused:
    case DeskResult::kBusy:
    case DeskResult::kLedgerFault: break;
  }
  return ledgerFault(error);
}

// Shows one entitlement: its terms and notes, suspend or resume, its seats and licenses, the
// change form and its history. The seats, licenses and history each page by their own cursor
// argument. problem appears at the top, and typed, when given, refills the change form.
HttpResponse DeskSite::Context::entitlementPage(const std::string& codeText, const std::string& problem, int status,
                                                const TermsInput* typed) {
  std::string code, error;
  // A code that does not read answers 404, as an unknown one does.
  if (!readCode(codeText, code)) return notFound();
  // Its seats, licenses and history each a page at a time, newest first; moves counted from
  // the seats moved within the allowance's period only.
  PageSpec seatPage, licensePage, historyPage;
  for (auto [name, page] : {std::pair<const char*, PageSpec*>{"seats", &seatPage}, {"licenses", &licensePage},
                            {"history", &historyPage}}) {
    page->limit = kEntitlementPage;
    // Each list gets kEntitlementPage rows. A damaged cursor in any of the three answers 400.
    if (!readCursor(request.argument(name), *page, false, true)) {
      return message(400, "Entitlement", "That page's link is damaged: start again from the entitlement's page.");
    }
  }
  std::optional<Entitlement> found;
  std::vector<Seat> seats, moved;
  std::vector<LicenseRecord> licenses;
  std::vector<LedgerEvent> events;
  PageBounds seatBounds, licenseBounds, historyBounds;
  const auto reads = [&](std::string& why) {
    if (!ledger().findEntitlement(code, found, why)) return false;
    // Returning true when nothing is found lets readConsistently succeed, and the 404 follows
    // after it.
    if (!found) return true;
    EventFilter about;
    about.entitlement = code;
    return ledger().seatsPage(code, seatPage, seats, seatBounds, why) &&
           ledger().movedSince(code, now - found->terms.movesPeriod, moved, why) &&
           ledger().licensesPage(code, licensePage, licenses, licenseBounds, why) &&
           ledger().eventsPage(about, historyPage, events, historyBounds, why);
  };
  if (!ledger().readConsistently(reads, error)) return ledgerFault(error);
  if (!found) return notFound();
  const Entitlement& e = *found;
  // Each list's links keep the others' pages.
  const auto links = [&](const char* name, const PageBounds& bounds, bool first, const char* label) {
    QueryArguments kept;
    for (const char* other : {"seats", "licenses", "history"}) {
      if (std::string(other) != name) kept.emplace_back(other, request.argument(other));
    }
    return pageLinks("/entitlements/" + code, kept, name, bounds, first, "Newer", "Older", label);
  };
  // The redirect comes after the read, so an unknown code answers 404 rather than a redirect. A
  // code written differently from its canonical form is sent to the canonical address.
  if (codeText != code) return redirect("/entitlements/" + code);

  // A stored match of 0 means every bound component. Binding to device and disk with match 0 shows
  // "2 of 2 must match".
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
          num(movesLeft(moved, e.terms, now)) + " left</dd><dt>Grace</dt><dd>" + num(e.terms.grace / 86400) +
          " days after a seat's licenses end</dd><dt>Terms</dt><dd>version " +
          num(e.termsVersion) + ", created " + esc(timeText(e.created)) + "</dd>" + notesItems(e.terms) + "</dl>";
  if (mayChange()) {
    // A suspended entitlement is resumed by a POST carrying the CSRF field. Suspending uses a GET
    // that only opens confirmSuspend's page.
    const char* action = e.suspended ? "resume" : "suspend";
    // Suspending asks first (a page that says what it does); resuming is done at once.
    body += "<div class=\"row\"><form method=\"" + std::string(e.suspended ? "post" : "get") +
            "\" action=\"/entitlements/" + esc(code) + "/" + action + "\">" +
            (e.suspended ? csrfField(session->csrf) : "") + "<button type=\"submit\" class=\"" +
            (e.suspended ? "secondary" : "danger") + "\">" + (e.suspended ? "Resume" : "Suspend") +
            "</button></form> <a href=\"/requests?entitlement=" + esc(code) + "\">Handle a request for it</a></div>";
  }

  std::string seatRows;
  for (const Seat& s : seats) {
    // 0 gives "none", 1 gives "1 license" and 3 gives "3 licenses".
    const std::string list = s.licenses == 0 ? "none" : num(s.licenses) + (s.licenses == 1 ? " license" : " licenses");
    std::string release;
    const std::string until = s.liveUntil ? "until " + dayText(s.liveUntil) : "for ever (it never expires)";
    // Only seats not yet released get the button, and only for roles that may change. It opens
    // confirmRelease's page rather than releasing.
    if (!s.released && mayChange()) {
      release = "<form method=\"get\" action=\"/entitlements/" + esc(code) + "/seats/" + num(s.number) +
                "/release\"><button type=\"submit\" class=\"danger\" aria-label=\"Release seat " + num(s.number) +
                " of " + esc(code) + "\">Release</button><div class=\"muted\">Its machine keeps its "
                "license " + esc(until) + "; the seat counts until then.</div></form>";
    }
    // Only the states "releasing" and "held" get the date added. Any other state is shown as
    // seatState returns it.
    const std::string state = seatState(s, e.terms.grace, now);
    const std::string stateText = state == "releasing" ? "releasing " + until
                                  : state == "held"    ? "held, licensed " + until
                                                       : state;
    seatRows += "<tr" + std::string(s.released ? " class=\"muted\"" : "") + "><td class=\"num\" data-label=\"Seat\">" +
                num(s.number) + "</td><td data-label=\"Machine\">" + seatMachineText(s) +
                "</td><td class=\"when\" data-label=\"Taken\">" + esc(timeText(s.taken)) +
                (s.released ? "<div>released " + esc(timeText(*s.released)) + "</div>" : "") +
                "<div class=\"seat-state\">" + esc(stateText) + "</div></td><td data-label=\"Licenses\">" + list +
                "</td><td>" + release + "</td></tr>";
  }
  // On a phone each seat is a card of named cells, its Release button within the width.
  body += "<h2>Seats</h2><table id=\"seats\" class=\"cards\"><thead><tr><th>Seat</th><th>Machine</th><th>Taken</th>"
          "<th>Licenses</th><th></th></tr></thead><tbody>" +
          (seatRows.empty() ? "<tr><td colspan=\"5\" class=\"muted\">No machine holds a seat yet.</td></tr>" : seatRows) +
          "</tbody></table>" + links("seats", seatBounds, !seatPage.from, "Pages of seats");

  // Each license with its state, and the features and binding its own text holds (the terms may
  // have changed since).
  std::string licenseRows;
  for (const LicenseRecord& l : licenses) {
    const std::string state = licenseState(l, now);
    LicensePayload payload;
    std::string problem, features, binding;
    // The features and binding come from the license's own text, not from the current terms.
    if (parseLicensePayloadOf(l.text, payload, problem)) {
      for (const std::string& f : payload.features) features += (features.empty() ? "" : ", ") + f;
      for (const auto& [component, value] : payload.components) binding += (binding.empty() ? "" : ", ") + component;
      binding += " (" + num(payload.match) + " of " + num(static_cast<std::int64_t>(payload.components.size())) + ")";
    } else {
      // A license whose text does not read still gets its row, with the problem shown in its
      // binding cell.
      binding = "its text does not read: " + problem;
    }
    licenseRows += "<tr><td class=\"lead\"><a class=\"code\" href=\"/licenses/" + esc(l.serial) + "\" download>" +
                   esc(l.serial) + "</a></td><td class=\"num\" data-label=\"Seat\">" + num(l.seatNumber) +
                   "</td><td data-label=\"State\"><span class=\"badge license-" + state +
                   (state == "live" ? " good" : "") + "\">" + state + "</span></td>" + timeCell(l.issued, "Issued") +
                   "<td class=\"when\" data-label=\"Expires\">" + esc(dayText(l.expires)) +
                   "</td><td data-label=\"Features\">" + (features.empty() ? "none" : esc(features)) +
                   "</td><td data-label=\"Bound to\">" + esc(binding) + "</td><td data-label=\"By\">" +
                   esc(l.operatorName) + "</td></tr>";
  }
  body += "<h2>Licenses</h2><table id=\"licenses\" class=\"cards\"><thead><tr><th>Serial (download)</th><th>Seat</th>"
          "<th>State</th><th>Issued</th><th>Expires</th><th>Features</th><th>Bound to</th><th>By</th></tr></thead><tbody>" +
          (licenseRows.empty() ? "<tr><td colspan=\"8\" class=\"muted\">None yet.</td></tr>" : licenseRows) +
          "</tbody></table>" + links("licenses", licenseBounds, !licensePage.from, "Pages of licenses");

  if (mayChange()) {
    // A refused change shows what was typed. Otherwise the form starts from the current terms.
    body += "<h2>Change the terms or notes</h2><form class=\"card\" id=\"change\" method=\"post\" action=\"/entitlements/" +
            esc(code) + "/change\">" + csrfField(session->csrf) + termsFields(typed ? *typed : termsInput(e.terms)) +
            "<button type=\"submit\">Change</button></form>";
  }
  std::string history;
  for (const LedgerEvent& event : events) history += eventRow(event);
  body += "<h2>History</h2>" + eventTable("history", history) +
          links("history", historyBounds, !historyPage.from, "Pages of the history");
  return html(status, "Entitlement " + code, "entitlements", body);
}

// "change" reads the form and applies it through the desk. Any other action sets the suspension,
// on for "suspend" and off for anything else. A refusal is handed to refusedChange, and success
// redirects to the entitlement's page.
HttpResponse DeskSite::Context::changeEntitlement(const std::string& codeText, const std::string& action,
                                                  const Form& form) {
  std::string code, error;
  if (!readCode(codeText, code)) return notFound();
  Entitlement changed;
  if (action == "change") {
    EntitlementTerms wanted;
    TermsInput input;
    Entitlement current;
    // When the current entitlement cannot be read, the form is checked as new terms. The desk's
    // own change then decides.
    const bool found = ledger().entitlement(code, current, error);
    if (!termsFromForm(form, wanted, input, found ? &current.terms : nullptr)) {
      return entitlementPage(code, "", 400, &input);
    }
    // The form holds these terms only: the moves and the grace stay as they are.
    const Ledger::TermsEdit edit = [&](EntitlementTerms& t, std::string&) {
      t.licensee = wanted.licensee;
      t.seats = wanted.seats;
      t.features = wanted.features;
      t.bind = wanted.bind;
      t.match = wanted.match;
      t.ends = wanted.ends;
      t.lease = wanted.lease;
      t.notes = wanted.notes;
      t.contact = wanted.contact;
      t.orderRef = wanted.orderRef;
      return true;
    };
    const DeskResult r = site.desk_.changeEntitlement(ledger(), code, edit, session->user, now, changed, error);
    // The typed input goes along, so a refused change comes back in its form.
    if (r != DeskResult::kDone) return refusedChange(code, r, error, &input);
  } else if (const DeskResult r =
                 site.desk_.setSuspended(ledger(), code, action == "suspend", session->user, now, changed, error);
             r != DeskResult::kDone) {
    return refusedChange(code, r, error);
  }
  return redirect("/entitlements/" + code);
}

// What a change the desk's rules did not make answers: the entitlement's page with the sentence
// (terms refused: 400; the state refuses it: 409), 404 for no such entitlement, 503 for a fault.
// A change of terms comes back in its form, as typed, the sentence beside its field (fewer seats
// than count: the seats).
HttpResponse DeskSite::Context::refusedChange(const std::string& code, DeskResult result, std::string error,
                                              TermsInput* typed) {
  // kNotFound and kLedgerFault answer alike, with or without a form. Every other result is
  // answered on the entitlement's page.
  if (result == DeskResult::kNotFound) return notFound();
  if (result == DeskResult::kLedgerFault) return ledgerFault(error);
  if (typed) {
    if (result == DeskResult::kBadTerms) {
      const auto [name, text] = placedProblem(error);
      typed->errors[name] = text;
    } else {
      // Any refusal that is not about bad terms is put beside the seats field.
      typed->errors["seats"] = sentence(error);
    }
    // kBadTerms answers 400. kRefused and kBusy both answer 409.
    return entitlementPage(code, "", result == DeskResult::kBadTerms ? 400 : 409, typed);
  }
  return entitlementPage(code, sentence(error), result == DeskResult::kBadTerms ? 400 : 409);
}

// A code or seat number that does not read answers 404. A refusal is shown as a sentence at the
// top of the entitlement's page.
HttpResponse DeskSite::Context::releaseSeat(const std::string& codeText, const std::string& seatText) {
  std::string code, error;
  if (!readCode(codeText, code)) return notFound();
  std::int64_t number = 0;
  if (!readSeatNumber(seatText, number)) return notFound();
  Seat released;
  const DeskResult r = site.desk_.releaseSeat(ledger(), code, number, session->user, now, released, error);
  return r == DeskResult::kDone ? redirect("/entitlements/" + code) : refusedChange(code, r, error);
}

// --- the pages that ask before a change ---------------------------------------------------

HttpResponse DeskSite::Context::confirmSuspend(const std::string& codeText) {
  // Shows the question before a suspension. It changes nothing, and an entitlement already
  // suspended gets 409 instead.
  std::string code, error;
  if (!readCode(codeText, code)) return notFound();
  std::optional<Entitlement> found;
  if (!ledger().findEntitlement(code, found, error)) return ledgerFault(error);
  if (!found) return notFound();
  // Redirects to the canonical code's address before any question is shown.
  if (codeText != code) return redirect("/entitlements/" + code + "/suspend");
  const Entitlement& e = *found;
  if (e.suspended) return refusedChange(code, DeskResult::kRefused, "entitlement " + code + " is suspended already");
  const std::string what =
      "<p>Suspend entitlement <code>" + esc(code) + "</code> of " + esc(e.terms.licensee) + "?</p><ul>"
      "<li>No license is granted under it while it is suspended: no new seat, no renewal, no move, whether "
      "asked for here, on the customers' page or through the API.</li>"
      "<li>The licenses already issued stay valid until they expire; " + seatsUsed(e) +
      " seats are held now.</li><li>Resuming it later, with the Resume button on its page, lets grants "
      "go on as before.</li></ul>";
  // The confirmation's form goes to the same suspend path, and the entitlement's page is passed as
  // the way back.
  return confirmation("Suspend entitlement " + code + "?", "entitlements", what,
                      "/entitlements/" + code + "/suspend", "", "Suspend " + code, "/entitlements/" + code);
}

// Shows the question before a seat is released, saying how long its machine keeps its license. The
// seat is looked up among those seats returns with the false flag. A number not among them answers
// 409 on the entitlement's page.
HttpResponse DeskSite::Context::confirmRelease(const std::string& codeText, const std::string& seatText) {
  std::string code, error;
  if (!readCode(codeText, code)) return notFound();
  std::int64_t number = 0;
  if (!readSeatNumber(seatText, number)) return notFound();
  std::optional<Entitlement> found;
  std::vector<Seat> held;
  const auto reads = [&](std::string& why) {
    // The seats are read only when the entitlement exists, within the same consistent read.
    return ledger().findEntitlement(code, found, why) && (!found || ledger().seats(code, false, held, why));
  };
  if (!ledger().readConsistently(reads, error)) return ledgerFault(error);
  if (!found) return notFound();
  const auto seat = std::find_if(held.begin(), held.end(), [&](const Seat& s) { return s.number == number; });
  if (seat == held.end()) {
    return refusedChange(code, DeskResult::kRefused,
                         "entitlement " + code + " holds no seat " + num(number) + " (released already?)");
  }
  // A seat with a live-until date counts until then. One without keeps counting against the seats,
  // since its license never expires.
  const std::string keeps =
      seat->liveUntil ? "Its machine keeps its license until " + esc(dayText(seat->liveUntil)) +
                            "; the seat still counts among the entitlement's " + num(found->terms.seats) +
                            " seats until then, and is free for another machine after."
                      : "Its machine keeps its license for ever (the license never expires), so the seat "
                        "keeps counting among the entitlement's " + num(found->terms.seats) + " seats.";
  const std::string what = "<p>Release seat " + num(number) + " of entitlement <code>" + esc(code) + "</code> (" +
                           esc(found->terms.licensee) + ")?</p><div>" + seatMachineText(*seat) +
                           "</div><p>" + keeps + "</p>";
  return confirmation("Release seat " + num(number) + " of " + code + "?", "entitlements", what,
                      "/entitlements/" + code + "/seats/" + num(number) + "/release", "",
                      "Release seat " + num(number) + " of " + code, "/entitlements/" + code);
}
