// SPDX-License-Identifier: Apache-2.0
// What the desk's pages share: a ledger connection lent to one request (DeskSite::Slot), the
// request being answered (DeskSite::Context) with the steps and pages it answers with, and the
// helpers of text and layout that several groups of pages use. DeskSite's own steps and the
// routing are in desk_site.cpp; each group of pages is in a file of its own, named below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desk/desk.h"
#include "ledger/clock.h"
#include "ledger/ledger.h"
#include "license/utc_time.h"
#include "opening/fault.h"
#include "opening/opener.h"
#include "opening/opening_key.h"
#include "web/customer_words.h"
#include "web/desk_site.h"
#include "web/form.h"
#include "web/html.h"
#include "web/http_server.h"
#include "web/sessions.h"

struct DeskSite::Slot {
  std::unique_ptr<Ledger> ledger;
  std::unique_ptr<OpeningKey> requestKey;
};

namespace deskweb {

constexpr std::size_t kMaxRequestFile = 10240;  // a request file is at most 9,900 base64 characters

inline std::string num(std::int64_t value) { return std::to_string(value); }

inline std::string lowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return text;
}

inline const std::string& field(const Form& form, const std::string& name) {
  static const std::string kEmpty;
  const auto it = form.find(name);
  return it == form.end() ? kEmpty : it->second.value;
}

inline std::string trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

inline std::string timeText(std::int64_t at) { return formatUtcTime(at); }

// A time in a table cell, kept on one line; named `label` in a table of cards.
inline std::string timeCell(std::int64_t at, const std::string& label = "") {
  return "<td class=\"when\"" + (label.empty() ? std::string() : " data-label=\"" + label + "\"") + ">" +
         esc(formatUtcTime(at)) + "</td>";
}

inline std::string dayText(const std::optional<std::int64_t>& at) {
  return at ? formatUtcTime(*at) : "never";
}

// The terms' form as typed, kept so that a page shown again after an error holds every value; and
// its problems, each under its field's name ("" for one no field is named by).
struct TermsInput {
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> errors;
};

// Defined in desk_site.cpp. The keys of customer_words.cpp's phrases for a fault of a request
// file and for a refusal ({contact} in it), and those phrases in English, with "contact the vendor".
const char* faultKey(Fault fault);
const char* refusalKey(GrantOutcome::Refusal why);
std::string faultWords(Fault fault);
std::string customerWords(GrantOutcome::Refusal why);
std::string componentsText(const std::map<std::string, std::string>& components);
// A seat's machine: its addresses and disk as its request gave them (when the seat kept them),
// then the fingerprints it is bound by.
std::string seatMachineText(const Seat& seat);

}  // namespace deskweb

struct DeskSite::Context {
  Context(DeskSite& s, const HttpRequest& r, Slot& l) : site(s), request(r), slot(l) {}
  DeskSite& site;
  const HttpRequest& request;
  Slot& slot;
  std::int64_t now = deskClock();
  std::string token;
  std::optional<Session> session;
  std::string visitorValue;  // the random value of the visitor's cookie, once read or made
  std::vector<std::pair<std::string, std::string>> extraHeaders;

  Ledger& ledger() { return *slot.ledger; }

  std::string cookieName() const { return site.options_.tls ? "__Host-desk_session" : "desk_session"; }
  std::string visitorCookieName() const { return site.options_.tls ? "__Host-desk_visitor" : "desk_visitor"; }

  bool signedIn() const { return session && !session->user.empty(); }
  bool mayChange() const { return signedIn() && (session->role == "staff" || session->role == "admin"); }
  bool isAdmin() const { return signedIn() && session->role == "admin"; }

  // desk_site.cpp: every answer's frame, the shared steps and the routing.
  HttpResponse finish(HttpResponse response);
  HttpResponse html(int status, const std::string& title, const std::string& section, const std::string& body);
  HttpResponse message(int status, const std::string& title, const std::string& text,
                       const std::string& kind = "error");
  HttpResponse redirect(const std::string& to);
  HttpResponse json(int status, const std::string& body);
  HttpResponse jsonError(int status, const std::string& code, const std::string& text,
                         const std::string& more = "");
  std::optional<Form> postedForm(HttpResponse& refusal);
  HttpResponse ledgerFault(const std::string& error);
  GrantResult activate(const std::string& code, const std::string& requestText,
                       std::optional<std::int64_t> replaceSeat, const std::string& operatorName, bool beyondAllowance = false);
  bool allowActivation(const std::string& code);
  void countActivation(const std::string& code, const GrantResult& result);
  bool readCode(const std::string& text, std::string& code);
  // A seat's number as a page or form gives it: digits only, 1 or more.
  static bool readSeatNumber(const std::string& text, std::int64_t& id);
  HttpResponse route();
  HttpResponse notFound();
  HttpResponse confirmation(const std::string& title, const std::string& section, const std::string& what,
                            const std::string& action, const std::string& fields, const std::string& button,
                            const std::string& back);

  // pages_sign_in.cpp: sessions, visitors' tokens, signing in and out.
  void setCookie(const std::string& name, const std::string& value);
  void setSessionCookie(const std::string& value);
  std::string cookieVisitor();
  std::string visitor();
  std::string visitorFormToken(const std::string& action);
  bool visitorPosted(const Form& form, const std::string& action);
  HttpResponse signInPage(int status, const std::string& problem);
  HttpResponse signIn();
  HttpResponse signOut();

  // pages_entitlements.cpp
  std::string seatsUsed(const Entitlement& e);
  HttpResponse entitlementsPage();
  deskweb::TermsInput termsInput(const EntitlementTerms& t);
  std::string termsFields(const deskweb::TermsInput& input);
  // `before`: the terms the form changes, when it changes an entitlement's.
  bool termsFromForm(const Form& form, EntitlementTerms& t, deskweb::TermsInput& input,
                     const EntitlementTerms* before = nullptr);
  HttpResponse newEntitlementPage(const deskweb::TermsInput* typed = nullptr, int status = 200);
  HttpResponse addEntitlement(const Form& form);
  HttpResponse entitlementPage(const std::string& codeText, const std::string& problem = "", int status = 200,
                               const deskweb::TermsInput* typed = nullptr);
  HttpResponse changeEntitlement(const std::string& codeText, const std::string& action, const Form& form);
  HttpResponse releaseSeat(const std::string& codeText, const std::string& seatText);
  HttpResponse confirmRelease(const std::string& codeText, const std::string& seatText);
  HttpResponse confirmSuspend(const std::string& codeText);
  HttpResponse refusedChange(const std::string& code, DeskResult result, std::string error,
                             deskweb::TermsInput* typed = nullptr);

  // pages_requests.cpp: a request opened, granted, and the license downloaded.
  HttpResponse requestsPage();
  std::string membersTable(const RequestMembers& m);
  std::string matchesTable(const std::vector<SeatMatch>& matches, const std::string& code,
                           const std::string& requestText, bool withReplace);
  HttpResponse openRequest(const Form& form);
  HttpResponse grantRequest(const Form& form);
  HttpResponse confirmReplace();
  // `customer`: downloaded from the customers' page.
  HttpResponse licenseFile(const LicenseRecord& record, bool customer);
  HttpResponse licenseDownload(const std::string& serial, bool customer);

  // pages_log.cpp
  std::string eventRow(const LedgerEvent& e);
  std::string eventTable(const std::string& id, const std::string& rows);
  HttpResponse logPage();

  // pages_users.cpp
  HttpResponse usersPage(const std::string& problem, int status = 200);
  HttpResponse addUser(const Form& form);
  HttpResponse changeUser(const std::string& name, const std::string& action, const Form& form);
  HttpResponse confirmDisable(const std::string& name);
  HttpResponse addToken(const Form& form);
  HttpResponse confirmRevoke(const std::string& idText);
  HttpResponse revokeToken(const std::string& idText);

  // pages_customers.cpp: the customers' self-service page, in English or Chinese.
  Language customerLanguage();
  HttpResponse customerHtml(int status, Language language, const std::string& titleKey, const std::string& body);
  HttpResponse customerMessage(int status, Language language, const std::string& titleKey, const std::string& textKey);
  std::string contact(Language language);
  HttpResponse activatePage(Language language, const std::string& notice = "", int status = 200,
                            const std::string& code = "");
  HttpResponse activatePost();
  std::string moveChoices(Language language, const std::vector<SeatMatch>& seated, const std::string& code,
                          const std::string& requestText);
  HttpResponse activated(Language language, const GrantOutcome& outcome);
  HttpResponse customerLicense(const std::string& serial);
  HttpResponse customerLogo();

  // api.cpp: the JSON API.
  HttpResponse apiEntitlement(const std::optional<ApiToken>& token, const std::string& codeText);
  HttpResponse apiEntitlements(const ApiToken& token);
  HttpResponse apiEntitlementList();
  HttpResponse apiAddEntitlement(const ApiToken& token);
  HttpResponse apiChangeEntitlement(const ApiToken& token, const std::string& code);
  HttpResponse apiEntitlementAction(const ApiToken& token, const std::string& code, const std::string& action);
  HttpResponse apiEntitlementAnswer(int status, const std::string& code,
                                    std::vector<std::pair<std::string, std::string>> headers = {});
  HttpResponse apiChangeRefused(DeskResult result, const std::string& error);
  HttpResponse apiLicense(const std::string& serial);
  HttpResponse apiActivation(const std::optional<ApiToken>& token);
  HttpResponse apiUsers(const ApiToken& token, const std::string& rest);
  HttpResponse apiUserAnswer(int status, const std::string& name,
                             std::vector<std::pair<std::string, std::string>> headers = {});
  HttpResponse apiTokens(const ApiToken& token, const std::string& rest);
  HttpResponse apiUserRefused(DeskResult result, const std::string& error, const char* unknown);
  HttpResponse api();
};
