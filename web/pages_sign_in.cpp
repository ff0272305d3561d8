// SPDX-License-Identifier: Apache-2.0
// The desk's sessions and signing in and out: a visitor's signed tokens for the pages with forms,
// and a signed-in session, named afresh at sign-in, that the ledger's users and their roles stand
// behind.
#include "web/desk_site.h"

#include "web/form.h"
#include "web/html.h"
#include "web/site_context.h"

using namespace deskweb;

void DeskSite::Context::setCookie(const std::string& name, const std::string& value) {
  std::string cookie = name + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
  if (site.options_.tls) cookie += "; Secure";
  if (value.empty()) cookie += "; Max-Age=0";
  extraHeaders.emplace_back("Set-Cookie", cookie);
}

void DeskSite::Context::setSessionCookie(const std::string& value) { setCookie(cookieName(), value); }

// --- visitors ------------------------------------------------------------------------------
// A visitor has no session: the browser keeps a signed random value in a cookie of its own, and
// each form or download the desk gives it carries a token signed for that value (the desk keeps
// nothing, so no number of visitors pushes anyone's session, form or download out).

// The visitor's value from its cookie; "" when it has none this process signed.
std::string DeskSite::Context::cookieVisitor() {
  if (visitorValue.empty()) {
    visitorValue = site.visitors_.visitor(cookieValue(request.header("cookie"), visitorCookieName()));
  }
  return visitorValue;
}

// The visitor's value, a new one given to the browser when it has none: for a page with a form.
std::string DeskSite::Context::visitor() {
  if (cookieVisitor().empty()) {
    const std::string cookie = site.visitors_.newVisitor();
    visitorValue = site.visitors_.visitor(cookie);
    setCookie(visitorCookieName(), cookie);
  }
  return visitorValue;
}

// The token the form that posts to `action` carries.
std::string DeskSite::Context::visitorFormToken(const std::string& action) {
  return site.visitors_.issue("form " + action, visitor(), now, VisitorTokens::kFormLifetime);
}

// Whether `form`, posted to `action`, carries a token this browser was given for it, in time.
bool DeskSite::Context::visitorPosted(const Form& form, const std::string& action) {
  return site.visitors_.valid(field(form, "csrf"), "form " + action, cookieVisitor(), now);
}

// --- signing in ---------------------------------------------------------------------------

HttpResponse DeskSite::Context::signInPage(int status, const std::string& problem) {
  if (signedIn() && problem.empty()) return redirect("/entitlements");
  std::string body;
  if (!problem.empty()) body += "<p class=\"notice error\" role=\"alert\">" + esc(problem) + "</p>";
  body += "<form class=\"card\" id=\"sign-in\" method=\"post\" action=\"/sign-in\">" +
          csrfField(visitorFormToken("/sign-in")) +
          "<label><span>Name</span><input type=\"text\" name=\"name\" autocomplete=\"username\" required "
          "autofocus></label><label><span>Password</span><input type=\"password\" name=\"password\" "
          "autocomplete=\"current-password\" required></label><button type=\"submit\">Sign in</button></form>"
          "<p class=\"muted\">Customers activate their product on the <a href=\"/activate\">activation "
          "page</a>.</p>";
  return html(status, "Sign in", "", body);
}

HttpResponse DeskSite::Context::signIn() {
  Form form;
  std::string error;
  if (!parseForm(request.header("content-type"), request.body, form, error)) {
    return message(400, "Not a form", "The desk could not read what was sent: " + error + ".");
  }
  if (!visitorPosted(form, "/sign-in")) {
    return message(403, "Form refused",
                   "This sign-in form has expired or did not come from this desk. Reload the page "
                   "and try again.");
  }
  const std::string name = field(form, "name");
  const std::string& password = field(form, "password");
  // Only failures count. An address that failed too often waits; so does one that failed for a
  // name that many have failed for. Anyone else's right password is taken: failures others cause
  // never lock a user out.
  const std::string address = limitedAddress(request.address), pair = lowerAscii(name) + "\n" + address;
  if (site.signInByAddress_.over(address, now) ||
      (site.signInByName_.over(lowerAscii(name), now) && site.signInByNameAndAddress_.over(pair, now))) {
    return signInPage(429, "Too many failed sign-ins just now. Wait a minute and try again.");
  }
  std::optional<DeskUser> user;
  switch (site.desk_.signIn(ledger(), name, password, request.address, now, user, error)) {
    case DeskResult::kDone: break;
    case DeskResult::kBusy: {
      HttpResponse busy = signInPage(503, "The desk is busy just now. Try again in a moment.");
      busy.headers.emplace_back("Retry-After", "1");
      return busy;
    }
    default: return ledgerFault(error);
  }
  if (!user) {
    site.signInByAddress_.count(address, now);
    site.signInByName_.count(lowerAscii(name), now);
    site.signInByNameAndAddress_.count(pair, now);
    return signInPage(401, "Wrong name or password.");
  }
  site.sessions_.remove(this->token);  // a new token at sign-in: one set before it is worthless
  this->token = site.sessions_.create(user->name, user->role, now, user->credential, user->changed);
  setSessionCookie(this->token);
  return redirect("/entitlements");
}

HttpResponse DeskSite::Context::signOut() {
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
