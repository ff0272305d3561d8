// SPDX-License-Identifier: Apache-2.0
// The desk's site itself: its ledger connections, lent one to each request; the frame of every
// answer; the steps the pages share; and the routing of a request to its page. The pages are in
// files of their own by group (pages_*.cpp, api.cpp).
#include "web/desk_site.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "ledger/clock.h"
#include "ledger/code.h"
#include "text/text_escape.h"
#include "web/customer_words.h"
#include "web/form.h"
#include "web/html.h"
#include "web/site_context.h"

using namespace deskweb;

namespace {

const char kSecurityPolicy[] =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

}  // namespace

namespace deskweb {

const char* faultKey(Fault fault) {
  // Every value of Fault has its own key. A value outside the listed enumerators falls through to
  // "fault.other".
  switch (fault) {
    case Fault::kNone: return "fault.none";
    case Fault::kUnreadable: return "fault.unreadable";
    case Fault::kNotBase64: return "fault.base64";
    case Fault::kBadLength: return "fault.length";
    case Fault::kNotForThisKey: return "fault.key";
    case Fault::kBadDocument: return "fault.document";
    case Fault::kFingerprintMismatch: return "fault.fingerprint";
    case Fault::kInvalidAddress: return "fault.address";
  }
  return "fault.other";
}

const char* refusalKey(GrantOutcome::Refusal why) {
  switch (why) {
    case GrantOutcome::kUnknownEntitlement: return "refusal.unknown";
    case GrantOutcome::kSuspended: return "refusal.suspended";
    case GrantOutcome::kEnded: return "refusal.ended";
    case GrantOutcome::kComponentsMissing: return "refusal.components";
    case GrantOutcome::kSeatNotHeld: return "refusal.seat";
    case GrantOutcome::kNoFreeSeat: return "refusal.full";
    case GrantOutcome::kTwoSeats: return "refusal.two";
    case GrantOutcome::kMovesSpent: return "refusal.moves";
    // kNotRefused has no phrase of its own. Like any value not listed, it gives "refusal.other".
    case GrantOutcome::kNotRefused: break;
  }
  return "refusal.other";
}

// What a fault of a request file means, for the person handling it.
std::string faultWords(Fault fault) { return sayText(Language::kEnglish, faultKey(fault)); }

// A refusal in words for customers, who must not learn more of the ledger than their code.
std::string customerWords(GrantOutcome::Refusal why) {
  // Always in English, and {contact} is filled with the generic "contact the vendor". No vendor
  // name or support address is offered here.
  return sayText(Language::kEnglish, refusalKey(why), {{"contact", sayText(Language::kEnglish, "contact.vendor")}});
}

std::string componentsText(const std::map<std::string, std::string>& components) {
  std::string out;
  // Each name and value is escaped. Rows come in the map's key order.
  for (const auto& [name, value] : components) {
    out += "<div><span class=\"muted\">" + esc(name) + "</span> <code>" + esc(value) + "</code></div>";
  }
  return out;
}

std::string seatMachineText(const Seat& seat) {
  std::string out;
  // The machine block appears only when the seat records a machine. The component list below is
  // appended in every case and is an empty div when there are no components.
  if (seat.machine) {
    const SeatMachine& m = *seat.machine;
    const auto value = [](const std::string& text) {
      // An empty field shows a muted "none" instead of an empty <code>, so a missing value is
      // visible as missing.
      return text.empty() ? std::string("<span class=\"muted\">none</span>") : "<code>" + esc(text) + "</code>";
    };
    out += "<div class=\"machine\"><div><span class=\"muted\">address</span> " + value(m.mac) +
           "</div><div><span class=\"muted\">first address</span> " + value(m.firstMac) +
           "</div><div><span class=\"muted\">disk</span> " + value(m.disk) +
           (m.diskModel.empty() ? "" : " <span class=\"muted\">" + esc(m.diskModel) + "</span>") + "</div></div>";
  }
  return out + "<div class=\"fingerprints\">" + componentsText(seat.components) + "</div>";
}

}  // namespace deskweb

std::vector<std::pair<std::string, std::string>> securityHeaders(bool tls) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Security-Policy", kSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cross-Origin-Opener-Policy", "same-origin"}};
  // Strict-Transport-Security is added only when the desk serves TLS. 31536000 seconds is 365 ×
  // 86400, one year.
  if (tls) headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
  return headers;
}

HttpResponse DeskSite::Context::finish(HttpResponse response) {
  // extraHeaders are added before the searches below. A Content-Security-Policy or Cache-Control
  // header coming from either the page or extraHeaders therefore prevails over the desk's
  // defaults.
  response.headers.insert(response.headers.end(), extraHeaders.begin(), extraHeaders.end());
  // A page's own policy (a stricter one) stands in place of the desk's.
  bool policy = false;
  for (const auto& header : response.headers) policy = policy || header.first == "Content-Security-Policy";
  for (auto& header : securityHeaders(site.options_.tls)) {
    if (!policy || header.first != "Content-Security-Policy") response.headers.push_back(std::move(header));
  }
  bool cached = false;
  for (const auto& header : response.headers) cached = cached || header.first == "Cache-Control";
  // Pages that set their own Cache-Control keep it; the stylesheet's max-age=3600 is one example.
  // Every other answer is marked no-store.
  if (!cached) response.headers.emplace_back("Cache-Control", "no-store");
  // Every 429 and 503 says when to try again: the limits count over a minute; a fault or a busy
  // desk is worth another try soon.
  if (response.status == 429 || response.status == 503) {
    bool told = false;
    // A Retry-After that the page set itself is kept as it is.
    for (const auto& header : response.headers) told = told || header.first == "Retry-After";
    if (!told) response.headers.emplace_back("Retry-After", response.status == 429 ? "60" : "5");
  }
  // This runs last, after every header has been added, so a HEAD answer carries the same headers
  // and content type as the GET would, with no body.
  if (request.method == "HEAD") response.body.clear();
  return response;
}

HttpResponse DeskSite::Context::html(int status, const std::string& title, const std::string& section,
                                     const std::string& body) {
  PageFrame frame;
  frame.title = title;
  frame.section = section;
  // Only a signed-in session fills the user, role and form token into the frame. Customers' and
  // sign-in pages get the frame without them. `body` goes in as HTML already.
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

HttpResponse DeskSite::Context::message(int status, const std::string& title, const std::string& text,
                                        const std::string& kind) {
  // `text` is escaped here. `kind` is placed into the class attribute unescaped, so callers pass a
  // fixed class name.
  return html(status, title, "", "<p class=\"notice " + kind + "\">" + esc(text) + "</p>");
}

HttpResponse DeskSite::Context::redirect(const std::string& to) {
  HttpResponse response;
  // 303 makes the browser follow with a GET, so reloading the page it lands on does not post the
  // form again.
  response.status = 303;
  response.headers.emplace_back("Location", to);
  response.body = "";
  return response;
}

HttpResponse DeskSite::Context::json(int status, const std::string& body) {
  HttpResponse response;
  response.status = status;
  response.contentType = "application/json";
  // The trailing newline is added to every JSON body.
  response.body = body + "\n";
  return response;
}

HttpResponse DeskSite::Context::jsonError(int status, const std::string& code, const std::string& text,
                                          const std::string& more) {
  // `more` is spliced in raw after the message, so it must be empty or begin with a comma and hold
  // valid JSON members, for example ",\"seat\":3".
  return json(status, "{\"error\":" + jsonString(code) + ",\"message\":" + jsonString(text) + more + "}");
}

// --- the shared steps -------------------------------------------------------------------

// The form of a POST whose token matches the session's; none (and `refusal` set) otherwise.
std::optional<Form> DeskSite::Context::postedForm(HttpResponse& refusal) {
  Form form;
  std::string error;
  if (!parseForm(request.header("content-type"), request.body, form, error)) {
    refusal = message(400, "Not a form", "The desk could not read what was sent: " + error + ".");
    return std::nullopt;
  }
  // Three cases are refused: no session, a token that differs, or a session whose token is empty.
  // The last check means a form with no csrf field can never match an empty session token.
  if (!session || !sameSecret(field(form, "csrf"), session->csrf) || session->csrf.empty()) {
    refusal = message(403, "Form refused",
                      "This form has expired or did not come from this desk, so nothing was "
                      "changed. Go back, reload the page and try again.");
    return std::nullopt;
  }
  return form;
}

// A ledger fault, told to staff with its sentence and to others without.
HttpResponse DeskSite::Context::ledgerFault(const std::string& error) {
  // The fault is always logged. Both answers are 503, so finish adds Retry-After: 5.
  site.logFault(error);
  if (signedIn()) return message(503, "The ledger is not available", error);
  return message(503, "The desk is not available", "The desk cannot reach its records just now. Please try again later.");
}

GrantResult DeskSite::Context::activate(const std::string& code, const std::string& requestText,
                                        std::optional<std::int64_t> replaceSeat,
                                        const std::string& operatorName, bool beyondAllowance) {
  // The request is opened with this request's slot and its request key, and is judged at the
  // request's own `now`.
  return site.desk_.grant(ledger(), *slot.requestKey, {code, requestText, replaceSeat, operatorName, beyondAllowance}, now);
}

// Every activation counts against its address, a malformed code's too; against its code only once
// the ledger knew the code (countActivation), so that made-up codes never use up a customer's.
// `code` is "" for text that is no code.
bool DeskSite::Context::allowActivation(const std::string& code) {
  // The address limit is asked first; when it refuses, the code is not consulted. The code is only
  // checked against its limit here (over), never counted; countActivation does the counting.
  return site.activationByAddress_.allow(limitedAddress(request.address), now) &&
         (code.empty() || !site.activationByCode_.over(code, now));
}

void DeskSite::Context::countActivation(const std::string& code, const GrantResult& result) {
  // A code is counted only when the request opened, the ledger answered, and the code was known.
  // An unknown or mistyped code never uses up the allowance of a real one.
  if (result.opened() && !result.ledgerFault && result.outcome.why != GrantOutcome::kUnknownEntitlement) {
    site.activationByCode_.count(code, now);
  }
}

bool DeskSite::Context::readCode(const std::string& text, std::string& code) {
  std::string problem;
  // The parser's explanation is discarded; callers learn only whether the text is a code.
  return parseEntitlementCode(text, code, problem);
}

bool DeskSite::Context::readSeatNumber(const std::string& text, std::int64_t& id) {
  char* end = nullptr;
  // errno is cleared first, so an ERANGE seen after the call comes from this call. For example,
  // "99999999999999999999" is refused.
  errno = 0;
  id = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be consumed, so "12a" is refused. So are "" and "0". strtoll skips leading
  // blanks and accepts a '+', so " 7" and "+7" both give 7.
  return !text.empty() && *end == '\0' && errno == 0 && id >= 1;
}

// --- the routing ----------------------------------------------------------------------------

HttpResponse DeskSite::Context::route() {
  const std::string& path = request.path;
  const bool get = request.method == "GET" || request.method == "HEAD";
  const bool post = request.method == "POST";
  // Refuses an empty path, a path not starting with '/', a NUL, and "/./", "/../" or a trailing
  // "/..". This happens before any session or page is looked at.
  if (path.find("/../") != std::string::npos ||
      (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0) ||
      path.find("/./") != std::string::npos || path.find('\0') != std::string::npos || path.empty() ||
      path[0] != '/') {
    return message(400, "Bad address", "This address is not one the desk serves.");
  }
  const std::string token = cookieValue(request.header("cookie"), cookieName());
  if (!token.empty()) {
    session = site.sessions_.find(token, now);
    // The token is kept only when it names a live session. An unknown cookie leaves the request
    // signed out.
    if (session) this->token = token;
  }
  // API paths go to api() before the ledger check of the signed-in user below.
  if (path.rfind("/api/", 0) == 0) return api();
  // The stylesheet is served without touching the ledger. Its own Cache-Control keeps finish from
  // adding no-store.
  if (get && path == "/static/desk.css") {
    HttpResponse css;
    css.contentType = "text/css; charset=utf-8";
    css.body = kDeskStylesheet;
    css.headers.emplace_back("Cache-Control", "max-age=3600");
    return css;
  }
  if (signedIn()) {
    // The ledger is the judge of who may sign in: a user changed in any way since (disabled,
    // even if enabled again, given another role or a new password, here or with
    // `activation-desk user` in another process) is signed in no more.
    std::optional<DeskUser> user;
    std::string error;
    // A ledger that cannot answer stops every request from a signed-in user with a 503, before any
    // page is chosen.
    if (!ledger().verifiedUser(session->user, user, error)) return ledgerFault(error);
    if (!user || user->disabled || user->role != session->role || user->changed != session->userChanged ||
        !sameSecret(user->credential, session->credential)) {
      // The stale session is dropped for good. This request continues as a signed-out one:
      // customers' pages are still served, and staff pages redirect to sign-in.
      site.sessions_.remove(this->token);
      session.reset();
      this->token.clear();
    }
  }
  if (get && path == "/") return redirect(signedIn() ? "/entitlements" : "/sign-in");
  // Methods other than GET, HEAD and POST get 404 here, as they do for the other paths.
  if (path == "/sign-in") return get ? signInPage(200, "") : post ? signIn() : notFound();
  if (post && path == "/sign-out") return signOut();
  // The customers' pages come before the staff check, so they are served whether or not anyone is
  // signed in.
  if (path == "/activate") return get ? activatePage(customerLanguage()) : post ? activatePost() : notFound();
  if (get && path == "/activate/logo") return customerLogo();
  // 18 is the length of "/activate/license/"; the rest of the path is passed on as it is.
  if (get && path.rfind("/activate/license/", 0) == 0) return customerLicense(path.substr(18));

  // Everything below is for staff.
  if (!signedIn()) {
    // A GET is sent to sign in. Any other method gets 403 and nothing changes.
    if (get) return redirect("/sign-in");
    return message(403, "Sign in first", "Sign in to use the desk; nothing was changed.");
  }
  HttpResponse refusal;
  std::optional<Form> form;
  if (post) {
    // Every staff POST needs a readable form with a matching token before its path is even
    // matched. A POST to an unknown path is refused on that ground first, and only after it passes
    // does it get the 404 below.
    form = postedForm(refusal);
    if (!form) return refusal;
    const bool usersPage = path.rfind("/users", 0) == 0 || path == "/tokens" || path.rfind("/tokens/", 0) == 0;
    const bool readsOnly = path == "/requests";  // opening a request changes nothing
    // Users and tokens need an administrator. Every other POST needs a role that may change,
    // except /requests, which a role that only reads may still post.
    if (usersPage ? !isAdmin() : (!mayChange() && !readsOnly)) {
      return message(403, "Not allowed", "Your role may not change this; nothing was changed.");
    }
  }
  if (path == "/entitlements") return get ? entitlementsPage() : post ? addEntitlement(*form) : notFound();
  if (get && path == "/entitlements/new") return newEntitlementPage();
  if (path.rfind("/entitlements/", 0) == 0) {
    // 14 is the length of "/entitlements/".
    const std::string rest = path.substr(14);
    const std::size_t slash = rest.find('/');
    const std::string code = rest.substr(0, slash);
    const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (get && action.empty()) return entitlementPage(code);
    // Without the right to change, a GET for the confirmation page falls through to notFound.
    if (get && action == "suspend" && mayChange()) return confirmSuspend(code);
    if (post && (action == "change" || action == "suspend" || action == "resume")) {
      return changeEntitlement(code, action, *form);
    }
    // "seats/" has 6 characters and "/release" has 8. A size above 14 guarantees that at least one
    // character of seat lies between them. For "seats/42/release" (16 characters), substr(6, 2) is
    // "42".
    if ((get || post) && action.rfind("seats/", 0) == 0 && action.size() > 14 &&
        action.compare(action.size() - 8, 8, "/release") == 0) {
      const std::string seat = action.substr(6, action.size() - 14);
      // As with suspend, the confirmation is offered only to a role that may change. A POST is
      // passed on to releaseSeat whichever role made it, since the POST check above has already
      // applied.
      if (get && mayChange()) return confirmRelease(code, seat);
      if (post) return releaseSeat(code, seat);
    }
    return notFound();
  }
  if (path == "/requests") return get ? requestsPage() : post ? openRequest(*form) : notFound();
  if (post && path == "/requests/grant") return grantRequest(*form);
  // A role that may not change gets 404 for this confirmation page.
  if (get && path == "/requests/replace" && mayChange()) return confirmReplace();
  if (get && path.rfind("/licenses/", 0) == 0) return licenseDownload(path.substr(10), false);
  if (get && path == "/log") return logPage();
  if (path == "/users" || path.rfind("/users/", 0) == 0) {
    // This applies to GET the administrator rule that the POST check above has already applied to
    // posts.
    if (!isAdmin()) return message(403, "Not allowed", "Only administrators manage users.");
    if (path == "/users") return get ? usersPage("") : post ? addUser(*form) : notFound();
    // 7 is the length of "/users/". Any action after the name is passed on to changeUser for a
    // POST.
    const std::string rest = path.substr(7);
    const std::size_t slash = rest.find('/');
    if (post && slash != std::string::npos) return changeUser(rest.substr(0, slash), rest.substr(slash + 1), *form);
    if (get && slash != std::string::npos && rest.substr(slash + 1) == "disable") return confirmDisable(rest.substr(0, slash));
    return notFound();
  }
  if (path == "/tokens" || path.rfind("/tokens/", 0) == 0) {
    if (!isAdmin()) return message(403, "Not allowed", "Only administrators manage API tokens.");
    // A GET of /tokens redirects to /users.
    if (path == "/tokens") return post ? addToken(*form) : get ? redirect("/users") : notFound();
    // 8 is the length of "/tokens/". Only the "revoke" action exists under a token.
    const std::string rest = path.substr(8);
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(slash + 1) != "revoke") return notFound();
    if (get) return confirmRevoke(rest.substr(0, slash));
    if (post) return revokeToken(rest.substr(0, slash));
    return notFound();
  }
  return notFound();
}

// The page between a button and a change that cannot be taken back: what will happen (`what`,
// HTML), a form that posts `fields` (HTML) to `action` with the session's token, and a way back.
HttpResponse DeskSite::Context::confirmation(const std::string& title, const std::string& section,
                                             const std::string& what, const std::string& action,
                                             const std::string& fields, const std::string& button,
                                             const std::string& back) {
  // This reads session->csrf, so it serves only signed-in requests, which is all that the staff
  // section reaches. `what` and `fields` are inserted as HTML, while `action`, `button` and `back`
  // are escaped.
  return html(200, title, section,
              "<section class=\"card confirm\">" + what + "<form method=\"post\" action=\"" + esc(action) + "\">" +
                  csrfField(session->csrf) + fields + "<div class=\"row\"><button type=\"submit\" class=\"danger\">" +
                  esc(button) + "</button> <a href=\"" + esc(back) + "\">Cancel</a></div></form></section>");
}

HttpResponse DeskSite::Context::notFound() { return message(404, "Not found", "There is no such page on this desk."); }

// desk_ gets a raw pointer to the key that signingKey_ keeps owning. The name-and-address sign-in
// limiter gets 1 whenever signInLimit is positive and 0 otherwise, whatever the size of that
// limit.
DeskSite::DeskSite(const DeskSiteOptions& options, std::unique_ptr<SigningKey> signingKey)
    : options_(options),
      signingKey_(std::move(signingKey)),
      desk_(signingKey_.get(), deskClock),
      sessions_(SessionStore::Limits()),
      signInByAddress_(options.signInLimit),
      signInByName_(options.signInLimit),
      signInByNameAndAddress_(options.signInLimit > 0 ? 1 : 0),
      activationByAddress_(options.activationLimit),
      activationByCode_(options.activationLimit) {}

DeskSite::~DeskSite() = default;

std::unique_ptr<DeskSite> DeskSite::create(const DeskSiteOptions& options, std::unique_ptr<OpeningKey> requestKey,
                                           std::unique_ptr<SigningKey> signingKey, std::string& error) {
  std::unique_ptr<DeskSite> site(new DeskSite(options, std::move(signingKey)));
  // This connection is used apart from the per-request slots and is handed to desk_.decideOn
  // below.
  site->granting_ = Ledger::open(options.ledger, false, options.busyMs, error);
  if (!site->granting_) return nullptr;
  // Every connection gets the same check secret, derived from the signing key, but only when a
  // signing key was given.
  if (site->signingKey_) site->granting_->setCheckSecret(site->signingKey_->derivedSecret(kLedgerCheckPurpose));
  site->desk_.decideOn(site->granting_.get());
  // At least one slot is made, even when connections is zero or negative.
  for (int i = 0; i < std::max(1, options.connections); ++i) {
    auto slot = std::make_unique<Slot>();
    slot->ledger = Ledger::open(options.ledger, false, options.busyMs, error);
    // On any failure the partly built site is destroyed by its unique_ptr, along with every
    // connection opened so far. `error` says why.
    if (!slot->ledger) return nullptr;
    if (site->signingKey_) slot->ledger->setCheckSecret(site->signingKey_->derivedSecret(kLedgerCheckPurpose));
    // The first slot takes the key passed in. Each later slot gets a duplicate of the first slot's
    // key, so each slot has a key of its own.
    slot->requestKey = i == 0 ? std::move(requestKey) : site->slots_[0]->requestKey->duplicate(error);
    if (!slot->requestKey) return nullptr;
    // free_ holds plain pointers to the slots; slots_ owns them for the site's lifetime.
    site->free_.push_back(slot.get());
    site->slots_.push_back(std::move(slot));
  }
  return site;
}

DeskSite::Slot* DeskSite::borrow() {
  std::unique_lock<std::mutex> lock(slotMutex_);
  // Blocks until a slot is free, so no more requests run at once than there are slots. The most
  // recently returned slot is lent first.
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
  // The notification comes after the lock is released, so the woken thread does not have to wait
  // on the mutex straight away.
  slotFree_.notify_one();
}

void DeskSite::logFault(const std::string& error) {
  // With no fault log set, the fault is only shown in the answer.
  if (faultLog_) faultLog_(error);
}

std::string numericAddress(const std::string& text) {
  unsigned char bytes[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN] = "";
  for (const int family : {AF_INET, AF_INET6}) {
    // IPv4 is tried first, then IPv6. Printing the parsed bytes back gives one canonical spelling,
    // so "::0001" becomes "::1". A host name, or an address with a port, gives "".
    if (inet_pton(family, text.c_str(), bytes) == 1 && inet_ntop(family, bytes, out, sizeof out) != nullptr) {
      return out;
    }
  }
  return "";
}

HttpResponse DeskSite::handle(const HttpRequest& received) {
  // Behind the trusted proxy, each client is counted as itself: the proxy's own peer address
  // would put every client under one limit.
  std::optional<HttpRequest> forwarded;
  // The header is read only when the peer is exactly the configured proxy. From any other peer,
  // X-Forwarded-For is ignored.
  if (!options_.trustedProxy.empty() && received.address == options_.trustedProxy) {
    const std::string& chain = received.header("x-forwarded-for");
    // Only the last entry is used, the one nearest the proxy. For "a, b" the client is b, trimmed
    // and put in canonical form. If b is not a numeric address, the peer's own address stays.
    const std::string client = numericAddress(trim(chain.substr(chain.rfind(',') == std::string::npos ? 0 : chain.rfind(',') + 1)));
    if (!client.empty()) {
      forwarded = received;
      forwarded->address = client;
    }
  }
  const HttpRequest& request = forwarded ? *forwarded : received;
  Slot* slot = borrow();
  // The guard gives the slot back on every way out of this function, including an exception thrown
  // from route or finish.
  struct Return {
    DeskSite* site;
    Slot* slot;
    ~Return() { site->giveBack(slot); }
  } giveBack{this, slot};
  Context context(*this, request, *slot);
  // Every answer, including errors and redirects, passes through finish and so gets the desk's
  // headers.
  HttpResponse response = context.finish(context.route());
  // The client address taken from the header is carried out with the response.
  if (forwarded) response.forwardedFor = forwarded->address;
  return response;
}
