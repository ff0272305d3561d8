// SPDX-License-Identifier: Apache-2.0
// The customers' self-service page: an entitlement code and a request file in, a license out,
// which only the browser that activated may download, for a few minutes, with the signed token
// its link carries. It speaks English or Chinese (customer_words.cpp), and names the vendor, its
// support address and the product's steps when the desk was given them (customer_page.h).
#include "web/desk_site.h"

#include "web/customer_page.h"
#include "web/customer_words.h"
#include "web/form.h"
#include "web/html.h"
#include "web/site_context.h"

using namespace deskweb;

namespace {

std::string languageCookie(bool tls) { return tls ? "__Host-desk_lang" : "desk_lang"; }

// The links that show the page in each language, the current one marked.
std::string languageSwitch(Language current) {
  std::string links;
  for (const Language language : {Language::kEnglish, Language::kChinese}) {
    const std::string code = languageCode(language), tag = languageTag(language);
    links += "<a href=\"/activate?lang=" + code + "\" lang=\"" + tag + "\" hreflang=\"" + tag + "\"" +
             (language == current ? " class=\"current\" aria-current=\"true\"" : "") + ">" +
             esc(sayText(language, "language.name")) + "</a>";
  }
  return "<nav class=\"languages\" aria-label=\"" + esc(sayText(current, "language.switch")) + "\">" + links + "</nav>";
}

// A section of the product's steps under its heading; "" when the vendor gave none.
std::string steps(Language language, const std::string& headingKey, const PageText& text) {
  if (text.empty()) return "";
  return "<section class=\"steps\"><h2>" + sayHtml(language, headingKey) + "</h2>" + textHtml(text.in(language)) +
         "</section>";
}

std::string refusalNotice(const std::string& html) {
  return "<p class=\"notice refused\" role=\"alert\">" + html + "</p>";
}

}  // namespace

// --- customers ----------------------------------------------------------------------------

// The language the page is shown in: one the switch asked for (and the browser is told to keep),
// else the one it kept, else the one its Accept-Language prefers.
Language DeskSite::Context::customerLanguage() {
  Language language = Language::kEnglish;
  if (readLanguageCode(request.argument("lang"), language)) {
    setCookie(languageCookie(site.options_.tls), languageCode(language));
    return language;
  }
  if (readLanguageCode(cookieValue(request.header("cookie"), languageCookie(site.options_.tls)), language)) {
    return language;
  }
  return preferredLanguage(request.header("accept-language"));
}

HttpResponse DeskSite::Context::customerHtml(int status, Language language, const std::string& titleKey,
                                             const std::string& body) {
  const CustomerPage& vendor = site.options_.customerPage;
  PageFrame frame;
  frame.title = sayText(language, titleKey);
  frame.lang = languageTag(language);
  frame.brand = vendor.configured ? vendor.vendor.in(language) : sayText(language, "brand");
  if (!vendor.logo.empty()) frame.logo = "/activate/logo";
  frame.aside = languageSwitch(language);
  if (vendor.configured && !vendor.support.empty()) {
    frame.footer = "<p>" +
                   sayHtml(language, "support.footer",
                           {{"vendor", esc(vendor.vendor.in(language))}, {"support", supportLink(vendor.support)}}) +
                   "</p>";
  }
  HttpResponse response;
  response.status = status;
  response.body = page(frame, body);
  return response;
}

HttpResponse DeskSite::Context::customerMessage(int status, Language language, const std::string& titleKey,
                                                const std::string& textKey) {
  return customerHtml(status, language, titleKey, "<p class=\"notice error\">" + sayHtml(language, textKey) + "</p>");
}

// "contact the vendor", or the vendor by name with its support address: HTML.
std::string DeskSite::Context::contact(Language language) {
  const CustomerPage& vendor = site.options_.customerPage;
  if (!vendor.configured) return sayHtml(language, "contact.vendor");
  const std::string name = "<strong>" + esc(vendor.vendor.in(language)) + "</strong>";
  if (vendor.support.empty()) return sayHtml(language, "contact.named", {{"vendor", name}});
  return sayHtml(language, "contact.support", {{"vendor", name}, {"support", supportLink(vendor.support)}});
}

HttpResponse DeskSite::Context::activatePage(Language language, const std::string& notice, int status,
                                             const std::string& code) {
  const auto say = [&](const char* key) { return sayHtml(language, key); };
  std::string body = notice + "<p>" + sayHtml(language, "activate.intro", {{"file", "<code>activation.dat</code>"}}) +
                     "</p>" + steps(language, "steps.request", site.options_.customerPage.requestSteps) +
                     "<form class=\"card\" id=\"activate\" method=\"post\" action=\"/activate\" "
                     "enctype=\"multipart/form-data\">" +
                     csrfField(visitorFormToken("/activate")) + "<label><span>" + say("activate.code") +
                     "</span><input type=\"text\" name=\"code\" required "
                     "placeholder=\"XXXXX-XXXXX-XXXXX-XXXXX-XXXXX\" value=\"" + esc(code) + "\"></label><label><span>" +
                     say("activate.request") +
                     "</span><input type=\"file\" name=\"request\" required></label><button type=\"submit\">" +
                     say("activate.button") + "</button></form>";
  return customerHtml(status, language, "activate.title", body);
}

// When every seat is taken: each seat of the customer's entitlement, with a button that moves
// it to this machine (the request comes back in a hidden field), and what becomes of the machine
// it leaves.
std::string DeskSite::Context::moveChoices(Language language, const std::vector<SeatMatch>& seated,
                                           const std::string& code, const std::string& requestText) {
  constexpr std::size_t kShown = 50;
  std::string rows;
  for (std::size_t i = 0; i < seated.size() && i < kShown; ++i) {
    const SeatMatch& m = seated[i];
    const std::string seat = num(m.seat.number);
    const std::string until = m.seat.liveUntil
                                  ? sayHtml(language, "move.until", {{"date", esc(dayText(m.seat.liveUntil))}})
                                  : sayHtml(language, "move.forever");
    rows += "<li><form method=\"post\" action=\"/activate\" enctype=\"multipart/form-data\">" +
            csrfField(visitorFormToken("/activate")) + "<input type=\"hidden\" name=\"code\" value=\"" + esc(code) +
            "\"><input type=\"hidden\" name=\"request\" value=\"" + esc(requestText) +
            "\"><input type=\"hidden\" name=\"move\" value=\"" + seat + "\"><p>" +
            sayHtml(language, "move.seat", {{"seat", seat}, {"taken", esc(dayText(m.seat.taken))}, {"until", until}}) +
            "</p><button type=\"submit\" class=\"secondary\">" + sayHtml(language, "move.button", {{"seat", seat}}) +
            "</button></form></li>";
  }
  if (seated.size() > kShown) {
    rows += "<li>" +
            sayHtml(language, "move.more",
                    {{"count", num(static_cast<std::int64_t>(seated.size() - kShown))}, {"contact", contact(language)}}) +
            "</li>";
  }
  return "<h2>" + sayHtml(language, "move.title") + "</h2><p>" + sayHtml(language, "move.intro") +
         "</p><ul class=\"moves\">" + rows + "</ul>";
}

HttpResponse DeskSite::Context::activatePost() {
  const Language language = customerLanguage();
  Form form;
  std::string error;
  if (!parseForm(request.header("content-type"), request.body, form, error)) {
    return activatePage(language, refusalNotice(sayHtml(language, "form.unreadable")), 400);
  }
  if (!visitorPosted(form, "/activate")) return customerMessage(403, language, "form.refused.title", "form.refused");
  const std::string codeText = trim(field(form, "code"));
  // A move sends the file back through a hidden field, whose line breaks the browser sent as
  // CR LF: they are made LF again, as the file had them.
  std::string text = field(form, "request");
  std::optional<std::int64_t> move;
  if (form.find("move") != form.end()) {
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    std::int64_t seat = 0;
    if (!readSeatNumber(field(form, "move"), seat)) {
      return customerMessage(400, language, "seat.bad.title", "seat.bad");
    }
    move = seat;
  }
  const auto refused = [&](int status, const std::string& html) {
    return activatePage(language, refusalNotice(html), status, codeText);
  };
  const auto refusal = [&](GrantOutcome::Refusal why) {
    return sayHtml(language, refusalKey(why), {{"contact", contact(language)}});
  };
  std::string code;
  const bool isCode = readCode(codeText, code);
  if (!allowActivation(isCode ? code : "")) return refused(429, sayHtml(language, "limit"));
  if (!isCode) return refused(404, refusal(GrantOutcome::kUnknownEntitlement));
  if (text.empty() || text.size() > kMaxRequestFile) return refused(400, sayHtml(language, "request.bad"));
  const GrantResult a = activate(code, text, move, "self-service");
  countActivation(code, a);
  if (!a.opened()) {
    return refused(422, sayHtml(language, "request.unopened", {{"why", sayHtml(language, faultKey(a.opening.fault))}}));
  }
  if (a.ledgerFault) {
    site.logFault(a.error);
    return customerMessage(503, language, "unavailable.title", "unavailable");
  }
  const GrantOutcome& o = a.outcome;
  if (o.kind == GrantOutcome::kRefused) {
    if (o.why == GrantOutcome::kNoFreeSeat && !o.seated.empty()) {
      return activatePage(language,
                          refusalNotice(sayHtml(language, "refusal.full.move", {{"contact", contact(language)}})) +
                              moveChoices(language, o.seated, code, text),
                          409, codeText);
    }
    return refused(o.why == GrantOutcome::kUnknownEntitlement ? 404 : 409, refusal(o.why));
  }
  return activated(language, o);
}

// The page of a license granted: the link that downloads it, this browser's alone, for this
// license, for a few minutes (the ledger never sees it), and the product's steps to install it.
HttpResponse DeskSite::Context::activated(Language language, const GrantOutcome& o) {
  const std::string download = "/activate/license/" + o.license.serial + "?token=" +
                               site.visitors_.issue("license " + o.license.serial, visitor(), now,
                                                    VisitorTokens::kDownloadLifetime);
  const CustomerPage& vendor = site.options_.customerPage;
  const bool withSteps = !vendor.installSteps.empty() || !vendor.checkSteps.empty();
  std::string body = "<p class=\"notice granted\"><strong>" + sayHtml(language, "activated.done") + "</strong> " +
                     sayHtml(language, withSteps ? "activated.ready.steps" : "activated.ready") + "</p>";
  if (!o.moved.empty()) {
    body += "<p class=\"notice\">" +
            (o.replacedUntil ? sayHtml(language, "activated.moved", {{"date", esc(dayText(o.replacedUntil))}})
                             : sayHtml(language, "activated.moved.forever")) +
            "</p>";
  }
  if (!o.note.empty()) {
    std::string components;
    for (const auto& [name, value] : o.payload.components) components += (components.empty() ? "" : ", ") + name;
    body += "<p class=\"notice\">" + sayHtml(language, "activated.partial", {{"components", esc(components)}}) + "</p>";
  }
  const std::string expires =
      o.license.expires ? esc(dayText(o.license.expires)) : sayHtml(language, "license.never");
  body += "<dl class=\"terms\"><dt>" + sayHtml(language, "license.licensee") + "</dt><dd>" + esc(o.payload.licensee) +
          "</dd><dt>" + sayHtml(language, "license.expires") + "</dt><dd>" + expires + "</dd><dt>" +
          sayHtml(language, "license.serial") + "</dt><dd><code>" + esc(o.license.serial) +
          "</code></dd></dl><p><a class=\"download\" href=\"" + esc(download) + "\" download=\"license.lic\">" +
          sayHtml(language, "license.download") + "</a></p>" +
          steps(language, "steps.install", vendor.installSteps) + steps(language, "steps.check", vendor.checkSteps);
  return customerHtml(200, language, "activated.title", body);
}

HttpResponse DeskSite::Context::customerLicense(const std::string& serial) {
  if (!site.visitors_.valid(request.argument("token"), "license " + serial, cookieVisitor(), now)) {
    return customerMessage(404, customerLanguage(), "license.notyours.title", "license.notyours");
  }
  return licenseDownload(serial, true);
}

// The vendor's logo, from memory, as the type its first bytes showed. An SVG is a document that
// could hold script were it opened on its own: it is served sandboxed, and shown only in <img>.
HttpResponse DeskSite::Context::customerLogo() {
  const CustomerPage& vendor = site.options_.customerPage;
  if (vendor.logo.empty()) return notFound();
  HttpResponse response;
  response.contentType = vendor.logoType;
  response.body = vendor.logo;
  response.headers.emplace_back("Cache-Control", "max-age=3600");
  response.headers.emplace_back("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'; sandbox");
  return response;
}
