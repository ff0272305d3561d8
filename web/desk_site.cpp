// SPDX-License-Identifier: Apache-2.0
#include "web/desk_site.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>

#include <json/json.h>

#include "signing/grant_terms.h"
#include "signing/license_issue.h"
#include "ledger/code.h"
#include "license/license_body.h"
#include "license/utc_time.h"
#include "text/text_escape.h"
#include "web/form.h"
#include "web/html.h"

struct DeskSite::Slot {
  std::unique_ptr<Ledger> ledger;
  std::unique_ptr<OpeningKey> requestKey;
};

namespace {

const char kSecurityPolicy[] =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";
// New visitors' sessions an address may make in a minute: far more than people at one address
// open, far fewer than push out the others' (SessionStore keeps 20,000, an hour each).
constexpr int kVisitorsPerMinute = 600;
constexpr std::size_t kMaxRequestFile = 10240;  // a request file is at most 9,900 base64 characters

std::string num(std::int64_t value) { return std::to_string(value); }

std::string lowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return text;
}

const std::string& field(const Form& form, const std::string& name) {
  static const std::string kEmpty;
  const auto it = form.find(name);
  return it == form.end() ? kEmpty : it->second.value;
}

bool has(const Form& form, const std::string& name) { return form.find(name) != form.end(); }

std::string trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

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

std::string timeText(std::int64_t at) { return formatUtcTime(at); }

// A time in a table cell, kept on one line.
std::string timeCell(std::int64_t at) { return "<td class=\"when\">" + esc(formatUtcTime(at)) + "</td>"; }

std::string dayText(const std::optional<std::int64_t>& at) {
  return at ? formatUtcTime(*at) : "never";
}

// What a fault of a request file means, for the person handling it.
std::string faultWords(Fault fault) {
  switch (fault) {
    case Fault::kNone: return "The request is genuine: it opened with this desk's key and every check passed.";
    case Fault::kUnreadable: return "The file could not be read.";
    case Fault::kNotBase64:
      return "This is not an activation request: it holds characters a request never holds. It may be "
             "another file, or it was damaged on its way (for example pasted into a mail).";
    case Fault::kBadLength:
      return "This is not a whole activation request: it is empty, cut short, or longer than any request.";
    case Fault::kNotForThisKey:
      return "This request was not made for this desk: it does not open with this desk's key. It comes "
             "from another product's activation tool, or it was damaged.";
    case Fault::kBadDocument:
      return "The request opened, but what it holds is not what the activation tool writes: it was made "
             "by something else, or altered.";
    case Fault::kFingerprintMismatch:
      return "The request's machine identity does not fit its network address: it was altered.";
    case Fault::kInvalidAddress:
      return "The request names a network address the activation tool never writes: it was altered.";
  }
  return "The request is not usable.";
}

// A refusal in words for customers, who must not learn more of the ledger than their code.
std::string customerWords(GrantOutcome::Refusal why) {
  switch (why) {
    case GrantOutcome::kUnknownEntitlement:
      return "This entitlement code is not known. Check it against your order, or contact the vendor.";
    case GrantOutcome::kSuspended:
      return "This entitlement is suspended. Please contact the vendor.";
    case GrantOutcome::kEnded: return "This entitlement has ended. Please contact the vendor.";
    case GrantOutcome::kComponentsMissing:
      return "This machine does not report what the license must be bound to (a network card or a "
             "disk). Please contact the vendor.";
    case GrantOutcome::kSeatNotHeld: return "That seat is not held under this entitlement.";
    case GrantOutcome::kNoFreeSeat:
      return "All seats of this entitlement are taken. Please contact the vendor to move a seat to "
             "this machine.";
    case GrantOutcome::kNotRefused: break;
  }
  return "The activation was refused. Please contact the vendor.";
}

struct ApiError {
  int status;
  const char* code;
};

ApiError apiError(GrantOutcome::Refusal why) {
  switch (why) {
    case GrantOutcome::kUnknownEntitlement: return {404, "unknown-code"};
    case GrantOutcome::kSuspended: return {403, "suspended"};
    case GrantOutcome::kEnded: return {403, "ended"};
    case GrantOutcome::kComponentsMissing: return {422, "components-missing"};
    case GrantOutcome::kSeatNotHeld: return {409, "seat-not-held"};
    case GrantOutcome::kNoFreeSeat: return {409, "no-free-seat"};
    case GrantOutcome::kNotRefused: break;
  }
  return {409, "refused"};
}

const char* outcomeName(GrantOutcome::Kind kind) {
  static const char* const kNames[] = {"refused", "same", "renewed", "seated", "replaced"};
  return kNames[kind];
}

const char* outcomeWords(GrantOutcome::Kind kind) {
  static const char* const kWords[] = {"refused", "the same license again", "renewed", "a new seat",
                                       "a seat replaced"};
  return kWords[kind];
}

std::string componentsText(const std::map<std::string, std::string>& components) {
  std::string out;
  for (const auto& [name, value] : components) {
    out += "<div><span class=\"muted\">" + esc(name) + "</span> <code>" + esc(value) + "</code></div>";
  }
  return out;
}

}  // namespace

struct DeskSite::Context {
  Context(DeskSite& s, const HttpRequest& r, Slot& l) : site(s), request(r), slot(l) {}
  DeskSite& site;
  const HttpRequest& request;
  Slot& slot;
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::string token;
  std::optional<Session> session;
  std::vector<std::pair<std::string, std::string>> extraHeaders;

  Ledger& ledger() { return *slot.ledger; }

  std::string cookieName() const { return site.options_.tls ? "__Host-desk_session" : "desk_session"; }

  void setSessionCookie(const std::string& value) {
    std::string cookie = cookieName() + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
    if (site.options_.tls) cookie += "; Secure";
    if (value.empty()) cookie += "; Max-Age=0";
    extraHeaders.emplace_back("Set-Cookie", cookie);
  }

  // The session, made for a visitor when there is none (pages with forms need its token); none
  // when the address has made too many just now (they would push out everyone else's).
  Session* visitorSession() {
    if (!session) {
      if (!site.visitorsByAddress_.allow(limitedAddress(request.address), now)) return nullptr;
      token = site.sessions_.create("", "", now);
      session = site.sessions_.find(token, now);
      setSessionCookie(token);
    }
    return &*session;
  }

  HttpResponse tooManyVisits() {
    return message(429, "Too many visits", "Too many visits from your address just now. Wait a minute and try again.");
  }

  bool signedIn() const { return session && !session->user.empty(); }
  bool mayChange() const { return signedIn() && (session->role == "staff" || session->role == "admin"); }
  bool isAdmin() const { return signedIn() && session->role == "admin"; }

  HttpResponse finish(HttpResponse response) {
    response.headers.insert(response.headers.end(), extraHeaders.begin(), extraHeaders.end());
    response.headers.emplace_back("Content-Security-Policy", kSecurityPolicy);
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    response.headers.emplace_back("X-Frame-Options", "DENY");
    response.headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
    if (site.options_.tls) {
      response.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
    }
    bool cached = false;
    for (const auto& header : response.headers) cached = cached || header.first == "Cache-Control";
    if (!cached) response.headers.emplace_back("Cache-Control", "no-store");
    if (request.method == "HEAD") response.body.clear();
    return response;
  }

  HttpResponse html(int status, const std::string& title, const std::string& section,
                    const std::string& body) {
    PageFrame frame;
    frame.title = title;
    frame.section = section;
    if (signedIn()) {
      frame.user = session->user;
      frame.role = session->role;
      frame.csrf = session->csrf;
    }
    HttpResponse response;
    response.status = status;
    response.body = page(frame, body);
    return response;
  }

  HttpResponse message(int status, const std::string& title, const std::string& text,
                       const std::string& kind = "error") {
    return html(status, title, "", "<p class=\"notice " + kind + "\">" + esc(text) + "</p>");
  }

  HttpResponse redirect(const std::string& to) {
    HttpResponse response;
    response.status = 303;
    response.headers.emplace_back("Location", to);
    response.body = "";
    return response;
  }

  HttpResponse json(int status, const std::string& body) {
    HttpResponse response;
    response.status = status;
    response.contentType = "application/json";
    response.body = body + "\n";
    return response;
  }

  HttpResponse jsonError(int status, const std::string& code, const std::string& text,
                         const std::string& more = "") {
    return json(status, "{\"error\":" + jsonString(code) + ",\"message\":" + jsonString(text) + more + "}");
  }

  // --- the shared steps -------------------------------------------------------------------

  // The form of a POST whose token matches the session's; none (and `refusal` set) otherwise.
  std::optional<Form> postedForm(HttpResponse& refusal) {
    Form form;
    std::string error;
    if (!parseForm(request.header("content-type"), request.body, form, error)) {
      refusal = message(400, "Not a form", "The desk could not read what was sent: " + error + ".");
      return std::nullopt;
    }
    if (!session || !sameSecret(field(form, "csrf"), session->csrf) || session->csrf.empty()) {
      refusal = message(403, "Form refused",
                        "This form has expired or did not come from this desk, so nothing was "
                        "changed. Go back, reload the page and try again.");
      return std::nullopt;
    }
    return form;
  }

  // A ledger fault, told to staff with its sentence and to others without.
  HttpResponse ledgerFault(const std::string& error) {
    site.logFault(error);
    if (signedIn()) return message(503, "The ledger is not available", error);
    return message(503, "The desk is not available", "The desk cannot reach its records just now. Please try again later.");
  }

  GrantResult activate(const std::string& code, const std::string& requestText,
                       std::optional<std::int64_t> replaceSeat, const std::string& operatorName) {
    return site.desk_.grant(ledger(), *slot.requestKey, {code, requestText, replaceSeat, operatorName}, now);
  }

  bool allowActivation(const std::string& code) {
    return site.activationByAddress_.allow(limitedAddress(request.address), now) &&
           site.activationByCode_.allow(code, now);
  }

  // --- the pages --------------------------------------------------------------------------

  HttpResponse route() {
    const std::string& path = request.path;
    const bool get = request.method == "GET" || request.method == "HEAD";
    const bool post = request.method == "POST";
    if (path.find("/../") != std::string::npos ||
        (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0) ||
        path.find("/./") != std::string::npos || path.find('\0') != std::string::npos || path.empty() ||
        path[0] != '/') {
      return message(400, "Bad address", "This address is not one the desk serves.");
    }
    const std::string token = cookieValue(request.header("cookie"), cookieName());
    if (!token.empty()) {
      session = site.sessions_.find(token, now);
      if (session) this->token = token;
    }
    if (path.rfind("/api/", 0) == 0) return api();
    if (get && path == "/static/desk.css") {
      HttpResponse css;
      css.contentType = "text/css; charset=utf-8";
      css.body = kDeskStylesheet;
      css.headers.emplace_back("Cache-Control", "max-age=3600");
      return css;
    }
    if (signedIn()) {
      // The ledger is the judge of who may sign in: a user disabled or given a new password
      // since (here or with `activation-desk user` in another process) is signed in no more.
      std::optional<DeskUser> user;
      std::string error;
      if (!ledger().user(session->user, user, error)) return ledgerFault(error);
      if (!user || user->disabled || user->role != session->role ||
          !sameSecret(user->credential, session->credential)) {
        site.sessions_.remove(this->token);
        session.reset();
        this->token.clear();
      }
    }
    if (get && path == "/") return redirect(signedIn() ? "/entitlements" : "/sign-in");
    if (path == "/sign-in") return get ? signInPage(200, "") : post ? signIn() : notFound();
    if (post && path == "/sign-out") return signOut();
    if (path == "/activate") return get ? activatePage() : post ? activatePost() : notFound();
    if (get && path.rfind("/activate/license/", 0) == 0) return customerLicense(path.substr(18));

    // Everything below is for staff.
    if (!signedIn()) {
      if (get) return redirect("/sign-in");
      return message(403, "Sign in first", "Sign in to use the desk; nothing was changed.");
    }
    HttpResponse refusal;
    std::optional<Form> form;
    if (post) {
      form = postedForm(refusal);
      if (!form) return refusal;
      const bool usersPage = path.rfind("/users", 0) == 0;
      const bool readsOnly = path == "/requests";  // opening a request changes nothing
      if (usersPage ? !isAdmin() : (!mayChange() && !readsOnly)) {
        return message(403, "Not allowed", "Your role may not change this; nothing was changed.");
      }
    }
    if (path == "/entitlements") return get ? entitlementsPage() : post ? addEntitlement(*form) : notFound();
    if (get && path == "/entitlements/new") return newEntitlementPage();
    if (path.rfind("/entitlements/", 0) == 0) {
      const std::string rest = path.substr(14);
      const std::size_t slash = rest.find('/');
      const std::string code = rest.substr(0, slash);
      const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
      if (get && action.empty()) return entitlementPage(code);
      if (post && (action == "change" || action == "suspend" || action == "resume")) {
        return changeEntitlement(code, action, *form);
      }
      if (post && action.rfind("seats/", 0) == 0 && action.size() > 14 &&
          action.compare(action.size() - 8, 8, "/release") == 0) {
        return releaseSeat(code, action.substr(6, action.size() - 14));
      }
      return notFound();
    }
    if (path == "/requests") return get ? requestsPage() : post ? openRequest(*form) : notFound();
    if (post && path == "/requests/grant") return grantRequest(*form);
    if (get && path.rfind("/licenses/", 0) == 0) return licenseDownload(path.substr(10), false);
    if (get && path == "/log") return logPage();
    if (path == "/users" || path.rfind("/users/", 0) == 0) {
      if (!isAdmin()) return message(403, "Not allowed", "Only administrators manage users.");
      if (path == "/users") return get ? usersPage("") : post ? addUser(*form) : notFound();
      const std::string rest = path.substr(7);
      const std::size_t slash = rest.find('/');
      if (post && slash != std::string::npos) return changeUser(rest.substr(0, slash), rest.substr(slash + 1), *form);
      return notFound();
    }
    return notFound();
  }

  HttpResponse notFound() { return message(404, "Not found", "There is no such page on this desk."); }

  // --- signing in ---------------------------------------------------------------------------

  HttpResponse signInPage(int status, const std::string& problem) {
    if (signedIn() && problem.empty()) return redirect("/entitlements");
    Session* s = visitorSession();
    if (s == nullptr) return tooManyVisits();
    std::string body;
    if (!problem.empty()) body += "<p class=\"notice error\" role=\"alert\">" + esc(problem) + "</p>";
    body += "<form class=\"card\" id=\"sign-in\" method=\"post\" action=\"/sign-in\">" + csrfField(s->csrf) +
            "<label><span>Name</span><input type=\"text\" name=\"name\" autocomplete=\"username\" required "
            "autofocus></label><label><span>Password</span><input type=\"password\" name=\"password\" "
            "autocomplete=\"current-password\" required></label><button type=\"submit\">Sign in</button></form>"
            "<p class=\"muted\">Customers activate their product on the <a href=\"/activate\">activation "
            "page</a>.</p>";
    return html(status, "Sign in", "", body);
  }

  HttpResponse signIn() {
    Form form;
    std::string error;
    if (!parseForm(request.header("content-type"), request.body, form, error)) {
      return message(400, "Not a form", "The desk could not read what was sent: " + error + ".");
    }
    if (!session || session->csrf.empty() || !sameSecret(field(form, "csrf"), session->csrf)) {
      return message(403, "Form refused",
                     "This sign-in form has expired or did not come from this desk. Reload the page "
                     "and try again.");
    }
    const std::string name = field(form, "name");
    const std::string& password = field(form, "password");
    if (!site.signInByAddress_.allow(limitedAddress(request.address), now) ||
        !site.signInByName_.allow(lowerAscii(name), now)) {
      return signInPage(429, "Too many sign-ins just now. Wait a minute and try again.");
    }
    std::optional<DeskUser> user;
    if (!site.desk_.signIn(ledger(), name, password, request.address, now, user, error)) return ledgerFault(error);
    if (!user) return signInPage(401, "Wrong name or password.");
    site.sessions_.remove(this->token);  // a new token at sign-in: one set before it is worthless
    this->token = site.sessions_.create(user->name, user->role, now, user->credential);
    setSessionCookie(this->token);
    return redirect("/entitlements");
  }

  HttpResponse signOut() {
    HttpResponse refusal;
    if (!postedForm(refusal)) return refusal;
    if (signedIn()) {
      std::string error;
      if (!ledger().signOut(session->user, request.address, now, error)) site.logFault(error);
    }
    site.sessions_.remove(this->token);
    session.reset();
    setSessionCookie("");
    return redirect("/sign-in");
  }

  // --- entitlements -------------------------------------------------------------------------

  std::string seatsUsed(const Entitlement& e) { return num(e.held) + " of " + num(e.terms.seats); }

  HttpResponse entitlementsPage() {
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
              "</td><td>" + (e.suspended ? "<span class=\"badge bad\">suspended</span>"
                             : e.terms.ends && *e.terms.ends <= now ? "<span class=\"badge bad\">ended</span>"
                                                                    : "<span class=\"badge good\">active</span>") +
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

  std::string termsFields(const EntitlementTerms& t) {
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

  bool termsFromForm(const Form& form, EntitlementTerms& t, std::string& error) {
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

  HttpResponse newEntitlementPage(const EntitlementTerms& terms = EntitlementTerms(),
                                  const std::string& problem = "", int status = 200) {
    if (!mayChange()) return message(403, "Not allowed", "Your role may not add entitlements.");
    std::string body;
    if (!problem.empty()) body += "<p class=\"notice error\" role=\"alert\">" + esc(problem) + "</p>";
    body += "<form class=\"card\" id=\"new-entitlement\" method=\"post\" action=\"/entitlements\">" +
            csrfField(session->csrf) + termsFields(terms) + "<button type=\"submit\">Add</button></form>";
    return html(status, "New entitlement", "entitlements", body);
  }

  HttpResponse addEntitlement(const Form& form) {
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
      case DeskResult::kRefused:
      case DeskResult::kLedgerFault: break;
    }
    return ledgerFault(error);
  }

  bool readCode(const std::string& text, std::string& code) {
    std::string problem;
    return parseEntitlementCode(text, code, problem);
  }

  HttpResponse entitlementPage(const std::string& codeText, const std::string& problem = "", int status = 200) {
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
            (e.suspended ? "<span class=\"badge bad\">suspended</span>" : "<span class=\"badge good\">active</span>") +
            "</dd><dt>Seats</dt><dd>" + seatsUsed(e) + " held</dd><dt>Features</dt><dd>" +
            (features.empty() ? "none" : esc(features)) + "</dd><dt>Bound to</dt><dd>" + esc(bind) + " (" +
            num(match) + " of " + num(static_cast<std::int64_t>(e.terms.bind.size())) + " must match)</dd>"
            "<dt>Ends</dt><dd>" + esc(dayText(e.terms.ends)) + "</dd><dt>Each license lasts</dt><dd>" +
            (e.terms.lease ? esc(leaseText(e.terms.lease)) : "to the end") + "</dd><dt>Terms</dt><dd>version " +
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
      if (!s.released && mayChange()) {
        release = "<form method=\"post\" action=\"/entitlements/" + esc(code) + "/seats/" + num(s.id) +
                  "/release\">" + csrfField(session->csrf) +
                  "<button type=\"submit\" class=\"danger\">Release</button></form>";
      }
      seatRows += "<tr" + std::string(s.released ? " class=\"muted\"" : "") + "><td class=\"num\">" + num(s.id) +
                  "</td><td>" + componentsText(s.components) + "</td><td class=\"when\">" + esc(timeText(s.taken)) +
                  (s.released ? "<div>released " + esc(timeText(*s.released)) + "</div>" : "") + "</td><td>" +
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

  HttpResponse changeEntitlement(const std::string& codeText, const std::string& action, const Form& form) {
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
      if (r == DeskResult::kBadTerms) return entitlementPage(code, error, 400);
      if (r != DeskResult::kDone) return ledgerFault(error);
    } else if (site.desk_.setSuspended(ledger(), code, action == "suspend", session->user, now, changed, error) !=
               DeskResult::kDone) {
      return ledgerFault(error);
    }
    return redirect("/entitlements/" + code);
  }

  HttpResponse releaseSeat(const std::string& codeText, const std::string& seatText) {
    std::string code, error;
    if (!readCode(codeText, code)) return notFound();
    char* end = nullptr;
    errno = 0;
    const long long id = std::strtoll(seatText.c_str(), &end, 10);
    if (seatText.empty() || *end != '\0' || errno != 0 || id < 1) return notFound();
    Seat released;
    switch (site.desk_.releaseSeat(ledger(), code, id, session->user, now, released, error)) {
      case DeskResult::kDone: return redirect("/entitlements/" + code);
      case DeskResult::kBadTerms:
      case DeskResult::kRefused:
        if (!error.empty()) error[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(error[0])));
        return entitlementPage(code, error + ".", 409);
      case DeskResult::kLedgerFault: break;
    }
    return ledgerFault(error);
  }

  // --- requests -----------------------------------------------------------------------------

  HttpResponse requestsPage() {
    std::string body = "<p>Open an <code>activation.dat</code> file a customer sent: the desk says whether "
                       "it is genuine, what machine it describes, and how that machine compares with the "
                       "machines seated under an entitlement.</p>"
                       "<form class=\"card\" id=\"open-request\" method=\"post\" action=\"/requests\" "
                       "enctype=\"multipart/form-data\">" + csrfField(session->csrf) +
                       "<label><span>Request file</span><input type=\"file\" name=\"request\" required></label>"
                       "<label><span>Entitlement code (optional)</span><input type=\"text\" name=\"entitlement\" "
                       "value=\"" + esc(request.argument("entitlement")) + "\"></label>"
                       "<button type=\"submit\">Open</button></form>";
    if (!mayChange()) {
      body = "<p>Open an <code>activation.dat</code> file to see whether it is genuine.</p>" +
             body.substr(body.find("<form"));
    }
    return html(200, "Handle a request", "requests", body);
  }

  std::string membersTable(const RequestMembers& m) {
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

  std::string matchesTable(const std::vector<SeatMatch>& matches, const std::string& code,
                           const std::string& requestText, bool withReplace) {
    std::string rows;
    for (const SeatMatch& m : matches) {
      std::string replace;
      if (withReplace && mayChange()) {
        replace = "<form method=\"post\" action=\"/requests/grant\">" + csrfField(session->csrf) +
                  "<input type=\"hidden\" name=\"request\" value=\"" + esc(requestText) + "\">"
                  "<input type=\"hidden\" name=\"entitlement\" value=\"" + esc(code) + "\">"
                  "<input type=\"hidden\" name=\"replace\" value=\"" + num(m.seat.id) + "\">"
                  "<button type=\"submit\" class=\"secondary\">Replace seat " + num(m.seat.id) + "</button></form>";
      }
      rows += "<tr><td class=\"num\">" + num(m.seat.id) + "</td><td>" + componentsText(m.seat.components) +
              "</td><td class=\"num\">" + num(m.matching) + " of " + num(m.bound) + "</td><td>" + esc(m.likely) +
              "</td>" + timeCell(m.seat.taken) + "<td>" + replace + "</td></tr>";
    }
    return "<table id=\"resemblance\"><thead><tr><th>Seat</th><th>Machine</th><th>Matching</th><th>Likely</th>"
           "<th>Taken</th><th></th></tr></thead><tbody>" +
           (rows.empty() ? "<tr><td colspan=\"6\" class=\"muted\">No machine holds a seat yet.</td></tr>" : rows) +
           "</tbody></table>";
  }

  HttpResponse openRequest(const Form& form) {
    const auto file = form.find("request");
    if (file == form.end() || file->second.value.empty()) {
      return message(400, "No request", "Choose the customer's activation.dat file.");
    }
    // A carriage return (a file saved on Windows) means nothing to the request, but would not
    // survive the hidden field that carries the file to the grant: it is left out here.
    std::string text = file->second.value;
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    Opening opening = text.size() > kMaxRequestFile ? Opening() : openSealedText(*slot.requestKey, "the request", text);
    if (text.size() > kMaxRequestFile) opening.fault = Fault::kBadLength;
    std::string body = "<p class=\"notice " + std::string(opening.verified() ? "verified" : "fault") + "\">" +
                       (opening.verified() ? "<strong>Verified.</strong> " : "<strong>Not usable.</strong> ") +
                       esc(faultWords(opening.fault)) +
                       (opening.verified() ? "" : " <span class=\"muted\">(" + esc(faultCode(opening.fault)) + ")</span>") +
                       "</p>" + membersTable(opening.members);
    const std::string codeText = trim(field(form, "entitlement"));
    if (opening.verified() && !codeText.empty()) {
      std::string code, error;
      Entitlement e;
      std::vector<SeatMatch> matches;
      if (!readCode(codeText, code)) {
        body += "<p class=\"notice error\">" + esc(codeText) + " is not an entitlement code.</p>";
      } else if (!ledger().entitlement(code, e, error)) {
        body += "<p class=\"notice error\">There is no entitlement " + esc(code) + ".</p>";
      } else if (!ledger().resemblance(code, opening.members, matches, error)) {
        return ledgerFault(error);
      } else {
        const bool full = e.held >= e.terms.seats;
        std::string holds;
        for (const SeatMatch& m : matches) {
          const auto device = m.seat.components.find("device");
          if (device != m.seat.components.end() && device->second == opening.members.outer.at("deviceFingerPrint")) {
            holds = "<p class=\"notice\">This machine holds seat " + num(m.seat.id) +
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
    return html(opening.verified() ? 200 : 422, "Request report", "requests", body);
  }

  HttpResponse grantRequest(const Form& form) {
    std::string code;
    // The file came back through a hidden field, whose line breaks the browser sent as CR LF:
    // they are made LF again, as the file had them.
    std::string text = field(form, "request");
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    if (!readCode(trim(field(form, "entitlement")), code)) {
      return message(400, "No entitlement", "Give the entitlement code to grant under.");
    }
    std::optional<std::int64_t> replace;
    if (has(form, "replace")) {
      char* end = nullptr;
      const std::string& seat = field(form, "replace");
      errno = 0;
      const long long id = std::strtoll(seat.c_str(), &end, 10);
      if (seat.empty() || *end != '\0' || errno != 0 || id < 1) return message(400, "No such seat", "The seat to replace is not a seat number.");
      replace = id;
    }
    if (text.size() > kMaxRequestFile) return message(413, "Too large", "This is larger than any request file.");
    const GrantResult a = activate(code, text, replace, session->user);
    if (!a.opened()) {
      return message(422, "Not granted", faultWords(a.opening.fault) + " Nothing was granted.", "fault");
    }
    if (a.ledgerFault) return ledgerFault(a.error);
    const GrantOutcome& o = a.outcome;
    if (o.kind == GrantOutcome::kRefused) {
      std::string body = "<p class=\"notice refused\"><strong>Not granted.</strong> " + esc(o.refusal) + ".</p>";
      if (!o.seated.empty()) body += matchesTable(o.seated, code, text, true);
      return html(409, "Not granted", "requests", body);
    }
    const LicenseRecord& l = o.license;
    std::string body = "<p class=\"notice granted\"><strong>Granted:</strong> " + std::string(outcomeWords(o.kind)) +
                       (o.replacedSeat ? " (seat " + num(*o.replacedSeat) + " released)" : "") + ".</p>"
                       "<dl class=\"terms\"><dt>Serial</dt><dd><code>" + esc(l.serial) + "</code></dd><dt>Licensee</dt><dd>" +
                       esc(o.payload.licensee) + "</dd><dt>Entitlement</dt><dd><a class=\"code\" href=\"/entitlements/" +
                       esc(code) + "\">" + esc(code) + "</a>, seat " + num(l.seat) + "</dd><dt>Expires</dt><dd>" +
                       esc(dayText(l.expires)) + "</dd></dl><p><a class=\"download\" href=\"/licenses/" + esc(l.serial) +
                       "\" download=\"license.lic\">Download license</a></p>";
    return html(200, "License granted", "requests", body);
  }

  HttpResponse licenseFile(const LicenseRecord& record) {
    HttpResponse response;
    response.contentType = "application/octet-stream";
    response.body = record.text;
    response.headers.emplace_back("Content-Disposition", "attachment; filename=\"license.lic\"");
    return response;
  }

  HttpResponse licenseDownload(const std::string& serial, bool) {
    if (!isHex32(serial)) return notFound();
    LicenseRecord record;
    std::string error;
    if (!ledger().license(serial, record, error)) return notFound();
    return licenseFile(record);
  }

  // --- the log ------------------------------------------------------------------------------

  std::string eventRow(const LedgerEvent& e) {
    std::string about;
    if (e.entitlement) about += "<a class=\"code\" href=\"/entitlements/" + esc(*e.entitlement) + "\">" + esc(*e.entitlement) + "</a> ";
    if (e.seat) about += "seat " + num(*e.seat) + " ";
    if (e.serial) about += "<span class=\"code\">" + esc(e.serial->substr(0, 12)) + "…</span>";
    return "<tr><td class=\"num\">" + num(e.seq) + "</td>" + timeCell(e.at) + "<td>" + esc(e.kind) +
           "</td><td>" + esc(e.operatorName) + "</td><td>" + about + "</td><td><code>" + esc(e.details) +
           "</code></td></tr>";
  }

  std::string eventTable(const std::string& id, const std::string& rows) {
    return "<table id=\"" + id + "\"><thead><tr><th>#</th><th>At</th><th>Event</th><th>By</th><th>About</th>"
           "<th>Details</th></tr></thead><tbody>" +
           (rows.empty() ? "<tr><td colspan=\"6\" class=\"muted\">No events.</td></tr>" : rows) + "</tbody></table>";
  }

  HttpResponse logPage() {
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
        : "<p class=\"notice fault\" id=\"chain\">The chain does not verify: it does not fit at event " +
              (check.firstBad ? num(*check.firstBad) : std::string("?")) + ". " + esc(check.problem) + "</p>";
    std::string body = state + "<form class=\"row\" method=\"get\" action=\"/log\"><input type=\"text\" name=\"kind\" "
                       "placeholder=\"Event (e.g. grant)\" aria-label=\"Event\" value=\"" + esc(kind) + "\">"
                       "<input type=\"text\" name=\"entitlement\" placeholder=\"Entitlement code\" aria-label=\"Entitlement\" "
                       "value=\"" + esc(codeText) + "\"><input type=\"text\" name=\"by\" placeholder=\"By\" aria-label=\"By\" "
                       "value=\"" + esc(who) + "\"><button type=\"submit\" class=\"secondary\">Filter</button></form>"
                       "<p class=\"muted\">Newest first; " + num(shown) + " shown.</p>" + eventTable("events", rows);
    return html(200, "Log", "log", body);
  }

  // --- users --------------------------------------------------------------------------------

  HttpResponse usersPage(const std::string& problem, int status = 200) {
    std::vector<DeskUser> users;
    std::vector<ApiToken> tokens;
    std::string error;
    if (!ledger().users(users, error) || !ledger().tokens(tokens, error)) return ledgerFault(error);
    std::string body;
    if (!problem.empty()) body += "<p class=\"notice error\" role=\"alert\">" + esc(problem) + "</p>";
    std::string rows;
    for (const DeskUser& u : users) {
      std::string actions;
      if (!u.disabled) {
        actions = "<form class=\"row\" method=\"post\" action=\"/users/" + esc(u.name) + "/password\">" +
                  csrfField(session->csrf) + "<input type=\"password\" name=\"password\" aria-label=\"New password for " +
                  esc(u.name) + "\" placeholder=\"New password\" autocomplete=\"new-password\">"
                  "<button type=\"submit\" class=\"secondary\">Set password</button></form>";
        if (u.name != session->user) {
          actions += "<form method=\"post\" action=\"/users/" + esc(u.name) + "/disable\">" + csrfField(session->csrf) +
                     "<button type=\"submit\" class=\"danger\">Disable</button></form>";
        }
      }
      rows += "<tr><td>" + esc(u.name) + "</td><td>" + esc(u.role) + "</td><td>" +
              (u.disabled ? "<span class=\"badge bad\">disabled</span>" : "<span class=\"badge good\">active</span>") +
              "</td><td>" + esc(timeText(u.created)) + "</td><td>" + actions + "</td></tr>";
    }
    body += "<table id=\"users\"><thead><tr><th>Name</th><th>Role</th><th>State</th><th>Since</th><th></th></tr></thead>"
            "<tbody>" + rows + "</tbody></table><h2>Add a user</h2><form class=\"card\" id=\"add-user\" method=\"post\" "
            "action=\"/users\">" + csrfField(session->csrf) +
            "<label><span>Name</span><input type=\"text\" name=\"name\" required></label><label><span>Role</span>"
            "<select name=\"role\"><option value=\"viewer\">viewer: sees everything, changes nothing</option>"
            "<option value=\"staff\">staff: handles requests and entitlements</option><option value=\"admin\">"
            "admin: staff who also manage users</option></select></label><label><span>Password (8 characters or "
            "more)</span><input type=\"password\" name=\"password\" autocomplete=\"new-password\" required></label>"
            "<button type=\"submit\">Add user</button></form>";
    std::string tokenRows;
    for (const ApiToken& t : tokens) {
      tokenRows += "<tr><td class=\"num\">" + num(t.id) + "</td><td>" + esc(t.name) + "</td><td>" + esc(t.role) +
                   "</td><td>" + esc(timeText(t.created)) + "</td><td>" +
                   (t.revoked ? "revoked " + esc(timeText(*t.revoked)) : std::string("active")) + "</td></tr>";
    }
    body += "<h2>API tokens</h2><p class=\"muted\">Made and revoked with <code>activation-desk token</code>.</p>"
            "<table id=\"tokens\"><thead><tr><th>#</th><th>Name</th><th>Role</th><th>Made</th><th>State</th></tr>"
            "</thead><tbody>" + (tokenRows.empty() ? "<tr><td colspan=\"5\" class=\"muted\">None.</td></tr>" : tokenRows) +
            "</tbody></table>";
    return html(status, "Users", "users", body);
  }

  HttpResponse addUser(const Form& form) {
    const std::string name = trim(field(form, "name"));
    const std::string& role = field(form, "role");
    std::string password = field(form, "password");
    DeskUser added;
    std::string error;
    if (!site.desk_.addUser(ledger(), name, role, password, session->user, now, added, error)) return usersPage(error, 400);
    return redirect("/users");
  }

  HttpResponse changeUser(const std::string& name, const std::string& action, const Form& form) {
    std::string error;
    bool ok;
    if (action == "password") {
      ok = site.desk_.setPassword(ledger(), name, field(form, "password"), session->user, now, error);
    } else if (action == "disable") {
      if (name == session->user) return usersPage("You cannot disable yourself.", 400);
      ok = site.desk_.disableUser(ledger(), name, session->user, now, error);
    } else {
      return notFound();
    }
    if (!ok) return usersPage(error, 400);
    site.sessions_.removeUser(name);
    return redirect("/users");
  }

  // --- customers ----------------------------------------------------------------------------

  HttpResponse activatePage(const std::string& notice = "", int status = 200, const std::string& code = "") {
    Session* s = visitorSession();
    if (s == nullptr) return tooManyVisits();
    std::string body = notice + "<p>Activate your product on this machine: enter the entitlement code from your "
                       "order and choose the <code>activation.dat</code> file the activation tool wrote. You get "
                       "the license file to install.</p><form class=\"card\" id=\"activate\" method=\"post\" "
                       "action=\"/activate\" enctype=\"multipart/form-data\">" + csrfField(s->csrf) +
                       "<label><span>Entitlement code</span><input type=\"text\" name=\"code\" required "
                       "placeholder=\"XXXXX-XXXXX-XXXXX-XXXXX-XXXXX\" value=\"" + esc(code) + "\"></label>"
                       "<label><span>Request file (activation.dat)</span><input type=\"file\" name=\"request\" "
                       "required></label><button type=\"submit\">Activate</button></form>";
    return html(status, "Activate your product", "", body);
  }

  HttpResponse activatePost() {
    Form form;
    std::string error;
    if (!parseForm(request.header("content-type"), request.body, form, error)) {
      return activatePage("<p class=\"notice refused\">The form could not be read. Please try again.</p>", 400);
    }
    if (!session || session->csrf.empty() || !sameSecret(field(form, "csrf"), session->csrf)) {
      return message(403, "Form refused",
                     "This form has expired or did not come from this desk, so nothing was done. Reload the "
                     "page and try again.");
    }
    const std::string codeText = trim(field(form, "code"));
    const std::string& text = field(form, "request");
    const auto refused = [&](int status, const std::string& why) {
      return activatePage("<p class=\"notice refused\" role=\"alert\">" + esc(why) + "</p>", status, codeText);
    };
    std::string code;
    if (!readCode(codeText, code)) return refused(404, customerWords(GrantOutcome::kUnknownEntitlement));
    if (!allowActivation(code)) return refused(429, "Too many activations just now. Please wait a minute and try again.");
    if (text.empty() || text.size() > kMaxRequestFile) {
      return refused(400, "The file is not an activation request. Choose the activation.dat file the activation tool wrote.");
    }
    const GrantResult a = activate(code, text, std::nullopt, "self-service");
    if (!a.opened()) {
      return refused(422, "The file is not an activation request this vendor can read: " +
                              faultWords(a.opening.fault));
    }
    if (a.ledgerFault) return ledgerFault(a.error);
    const GrantOutcome& o = a.outcome;
    if (o.kind == GrantOutcome::kRefused) return refused(o.why == GrantOutcome::kUnknownEntitlement ? 404 : 409, customerWords(o.why));
    site.sessions_.allowLicense(this->token, o.license.serial);
    std::string body = "<p class=\"notice granted\"><strong>Activated.</strong> Your license is ready: download it "
                       "and install it where your product's documentation says.</p><dl class=\"terms\"><dt>Licensee</dt><dd>" +
                       esc(o.payload.licensee) + "</dd><dt>Expires</dt><dd>" + esc(dayText(o.license.expires)) +
                       "</dd><dt>Serial</dt><dd><code>" + esc(o.license.serial) + "</code></dd></dl><p><a class=\"download\" "
                       "href=\"/activate/license/" + esc(o.license.serial) + "\" download=\"license.lic\">Download license</a></p>";
    return html(200, "Activated", "", body);
  }

  HttpResponse customerLicense(const std::string& serial) {
    if (!session || session->licenses.count(serial) == 0) {
      return message(404, "Not found", "This license is not yours to download in this browser. Activate again to get it.");
    }
    return licenseDownload(serial, true);
  }

  // --- the API ------------------------------------------------------------------------------

  // GET /api/v1/entitlements/CODE: an entitlement and its seats, for a token's holder.
  HttpResponse apiEntitlement(const std::optional<ApiToken>& token, const std::string& codeText) {
    if (!token) return jsonError(401, "bad-token", "this needs Authorization: Bearer TOKEN");
    if (request.method != "GET" && request.method != "HEAD") return jsonError(405, "bad-method", "use GET");
    std::string code, error;
    if (!readCode(codeText, code)) return jsonError(404, "unknown-code", "not an entitlement code");
    Entitlement e;
    std::vector<Seat> seats;
    bool found = false;
    const auto reads = [&](std::string& why) {
      std::vector<Entitlement> all;
      if (!ledger().entitlements(all, why)) return false;
      for (const Entitlement& x : all) {
        if (x.code == code) {
          e = x;
          found = true;
        }
      }
      return !found || ledger().seats(code, false, seats, why);
    };
    if (!ledger().readConsistently(reads, error)) {
      site.logFault(error);
      return jsonError(503, "ledger-fault", "the ledger cannot be reached");
    }
    if (!found) return jsonError(404, "unknown-code", "no such entitlement");
    std::string list;
    for (const Seat& seat : seats) list += (list.empty() ? "" : ",") + seatJson(seat);
    return json(200, "{\"entitlement\":" + entitlementJson(e) + ",\"seats\":[" + list + "]}");
  }

  HttpResponse api() {
    if (request.path == "/api/v1/health") {
      if (request.method != "GET" && request.method != "HEAD") return jsonError(405, "bad-method", "use GET");
      std::string error;
      if (!ledger().readConsistently([](std::string&) { return true; }, error)) {
        site.logFault(error);
        return jsonError(503, "ledger-fault", "the ledger cannot be reached");
      }
      return json(200, std::string("{\"status\":\"ok\",\"ledger\":\"") + ledger().kind() + "\"}");
    }
    const bool entitlementPath = request.path.rfind("/api/v1/entitlements/", 0) == 0;
    if (request.path != "/api/v1/activations" && !entitlementPath) {
      return jsonError(404, "not-found", "no such API");
    }
    std::optional<ApiToken> token;
    const std::string& authorization = request.header("authorization");
    if (!authorization.empty()) {
      std::string error;
      if (authorization.rfind("Bearer ", 0) != 0) return jsonError(401, "bad-token", "Authorization must be Bearer TOKEN");
      if (!ledger().tokenFor(authorization.substr(7), token, error)) {
        site.logFault(error);
        return jsonError(503, "ledger-fault", "the ledger cannot be reached");
      }
      if (!token) return jsonError(401, "bad-token", "the token is not known or was revoked");
    }
    if (entitlementPath) return apiEntitlement(token, request.path.substr(21));
    if (request.method != "POST") return jsonError(405, "bad-method", "use POST");
    if (token && token->role != "staff") {
      return jsonError(403, "not-allowed", "a viewer's token reads and changes nothing");
    }

    std::string codeText, text;
    std::optional<std::int64_t> replace;
    const std::string type = mediaType(request.header("content-type"));
    if (type == "application/json") {
      Json::CharReaderBuilder builder;
      builder.strictMode(&builder.settings_);
      builder.settings_["stackLimit"] = 8;
      Json::Value root;
      std::string errors;
      const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      bool parsed = false;
      try {
        parsed = reader->parse(request.body.data(), request.body.data() + request.body.size(), &root, &errors);
      } catch (const std::exception&) {  // jsoncpp throws past its stack limit: nested too deep
        parsed = false;
      }
      if (!parsed || !root.isObject() || !root["code"].isString() || !root["request"].isString()) {
        return jsonError(400, "bad-input", "the body must be a JSON object with the strings code and request");
      }
      for (const std::string& name : root.getMemberNames()) {
        if (name != "code" && name != "request" && name != "replace") {
          return jsonError(400, "bad-input", "unknown member " + name);
        }
      }
      codeText = root["code"].asString();
      text = root["request"].asString();
      if (root.isMember("replace")) {
        if (!root["replace"].isInt64() || root["replace"].asInt64() < 1) {
          return jsonError(400, "bad-input", "replace must be a seat number");
        }
        replace = root["replace"].asInt64();
      }
    } else if (type == "multipart/form-data") {
      Form form;
      std::string error;
      if (!parseForm(request.header("content-type"), request.body, form, error)) {
        return jsonError(400, "bad-input", error);
      }
      codeText = field(form, "code");
      text = field(form, "request");
    } else {
      return jsonError(415, "bad-input", "send application/json or multipart/form-data");
    }
    if (replace && (!token || token->role != "staff")) {
      return jsonError(403, "not-allowed", "replacing a seat needs a staff token");
    }
    std::string code;
    if (!readCode(trim(codeText), code)) return jsonError(404, "unknown-code", "not an entitlement code");
    if (!token && !allowActivation(code)) return jsonError(429, "rate-limited", "too many activations; wait a minute");
    if (text.empty() || text.size() > kMaxRequestFile) {
      return jsonError(400, "not-a-request", "the request is empty or larger than any request file",
                       ",\"fault\":\"bad-length\"");
    }
    const GrantResult a = activate(code, text, replace, token ? "token " + token->name : "api");
    if (!a.opened()) {
      return jsonError(400, "not-a-request", faultWords(a.opening.fault),
                       ",\"fault\":\"" + std::string(faultCode(a.opening.fault)) + "\"");
    }
    if (a.ledgerFault) {
      site.logFault(a.error);
      return jsonError(503, "ledger-fault", "the ledger cannot be reached; try again");
    }
    const GrantOutcome& o = a.outcome;
    if (o.kind == GrantOutcome::kRefused) {
      const ApiError e = apiError(o.why);
      std::string more;
      if (token && !o.seated.empty()) {
        std::string list;
        for (const SeatMatch& m : o.seated) {
          list += std::string(list.empty() ? "" : ",") + "{\"seat\":" + num(m.seat.id) + ",\"matching\":" +
                  num(m.matching) + ",\"bound\":" + num(m.bound) + ",\"likely\":" + jsonString(m.likely) + "}";
        }
        more = ",\"seated\":[" + list + "]";
      }
      return jsonError(e.status, e.code, customerWords(o.why), more);
    }
    const LicenseRecord& l = o.license;
    return json(200, std::string("{\"outcome\":\"") + outcomeName(o.kind) + "\",\"serial\":" + jsonString(l.serial) +
                         ",\"entitlement\":" + jsonString(code) + ",\"seat\":" + num(l.seat) + ",\"expires\":" +
                         (l.expires ? jsonString(formatUtcTime(*l.expires)) : "null") + ",\"license\":" +
                         jsonString(l.text) + "}");
  }
};

std::string limitedAddress(const std::string& address) {
  in6_addr in6{};
  if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), &in6) != 1) return address;
  std::fill(in6.s6_addr + 8, in6.s6_addr + 16, 0);
  char text[INET6_ADDRSTRLEN] = "";
  return inet_ntop(AF_INET6, &in6, text, sizeof text) != nullptr ? std::string(text) + "/64" : address;
}

DeskSite::DeskSite(const DeskSiteOptions& options, std::unique_ptr<SigningKey> signingKey)
    : options_(options),
      signingKey_(std::move(signingKey)),
      desk_(signingKey_.get()),
      sessions_(SessionStore::Limits()),
      signInByAddress_(options.signInLimit),
      signInByName_(options.signInLimit),
      activationByAddress_(options.activationLimit),
      activationByCode_(options.activationLimit),
      visitorsByAddress_(kVisitorsPerMinute) {}

DeskSite::~DeskSite() = default;

std::unique_ptr<DeskSite> DeskSite::create(const DeskSiteOptions& options, std::unique_ptr<OpeningKey> requestKey,
                                           std::unique_ptr<SigningKey> signingKey, std::string& error) {
  std::unique_ptr<DeskSite> site(new DeskSite(options, std::move(signingKey)));
  for (int i = 0; i < std::max(1, options.connections); ++i) {
    auto slot = std::make_unique<Slot>();
    slot->ledger = Ledger::open(options.ledger, false, options.busyMs, error);
    if (!slot->ledger) return nullptr;
    slot->requestKey = i == 0 ? std::move(requestKey) : site->slots_[0]->requestKey->duplicate(error);
    if (!slot->requestKey) return nullptr;
    site->free_.push_back(slot.get());
    site->slots_.push_back(std::move(slot));
  }
  return site;
}

DeskSite::Slot* DeskSite::borrow() {
  std::unique_lock<std::mutex> lock(slotMutex_);
  slotFree_.wait(lock, [this] { return !free_.empty(); });
  Slot* slot = free_.back();
  free_.pop_back();
  return slot;
}

void DeskSite::giveBack(Slot* slot) {
  {
    std::lock_guard<std::mutex> lock(slotMutex_);
    free_.push_back(slot);
  }
  slotFree_.notify_one();
}

void DeskSite::logFault(const std::string& error) {
  if (faultLog_) faultLog_(error);
}

HttpResponse DeskSite::handle(const HttpRequest& request) {
  Slot* slot = borrow();
  struct Return {
    DeskSite* site;
    Slot* slot;
    ~Return() { site->giveBack(slot); }
  } giveBack{this, slot};
  Context context(*this, request, *slot);
  return context.finish(context.route());
}
