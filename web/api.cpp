// SPDX-License-Identifier: Apache-2.0
// The JSON API under /api/v1/ for scripts, order systems and products: the desk's health, its
// OpenAPI document, entitlements listed, made, changed, suspended and resumed and their seats
// released for a token's holder, licenses by serial, and activations, with or without a token;
// the desk's users and API tokens for an admin's token.
// Every change is made by the desk's own functions (desk/desk.h), as the command line and the
// staff's pages make it; this file reads JSON and answers it.
#include "web/desk_site.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <tuple>

#include <json/json.h>

#include "ledger/chain.h"
#include "signing/grant_terms.h"
#include "license/utc_time.h"
#include "text/text_escape.h"
#include "web/form.h"
#include "web/html.h"
#include "license/strict_json.h"
#include "web/openapi.h"
#include "web/site_context.h"

using namespace deskweb;

namespace {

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
    case GrantOutcome::kTwoSeats: return {409, "two-seats"};
    case GrantOutcome::kMovesSpent: return {409, "moves-spent"};
    case GrantOutcome::kNotRefused: break;
  }
  return {409, "refused"};
}

const char* outcomeName(GrantOutcome::Kind kind) {
  static const char* const kNames[] = {"refused", "same", "renewed", "seated", "replaced"};
  return kNames[kind];
}


// A whole number of at most 18 digits from `low` on, as JSON writes it.
bool wholeJson(const JsonValue& value, std::int64_t low, std::int64_t& number) {
  const std::string& digits = value.text;
  if (value.type != JsonValue::Type::kNumber || digits.empty() || digits.size() > 18 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  number = std::strtoll(digits.c_str(), nullptr, 10);
  return number >= low;
}

// A sentence of the desk's checks, which name the command line's options, in the API's words:
// the member it is about in place of the option.
std::string memberWords(std::string error) {
  static const std::pair<const char*, const char*> kOptions[] = {{"--feature ", "features "}, {"--expires ", "ends "}};
  for (const auto& [option, member] : kOptions) {
    if (error.rfind(option, 0) == 0) return member + error.substr(std::strlen(option));
  }
  return error.rfind("--", 0) == 0 ? error.substr(2) : error;
}

// The terms' members of a body: those given are read into `terms`, each checked on its own here
// and as a whole by the desk. `problem` names the member that is missing or of the wrong kind.
bool termsFromJson(const JsonValue& root, EntitlementTerms& terms, std::string& problem) {
  static const char* const kMembers[] = {"licensee", "seats", "features", "bind",    "match", "ends",
                                         "lease",    "moves", "grace",    "contact", "order", "notes"};
  for (const auto& [name, value] : root.members) {
    if (std::find(std::begin(kMembers), std::end(kMembers), name) == std::end(kMembers)) {
      problem = "unknown member " + name;
      return false;
    }
  }
  const auto words = [&](const char* name, std::vector<std::string>& out) {
    const JsonValue* v = root.member(name);
    if (v == nullptr) return true;
    out.clear();
    for (const JsonValue& item : v->type == JsonValue::Type::kArray ? v->items : std::vector<JsonValue>{*v}) {
      if (v->type != JsonValue::Type::kArray || item.type != JsonValue::Type::kString) {
        problem = std::string("the member ") + name + " must be an array of strings";
        return false;
      }
      out.push_back(item.text);
    }
    return true;
  };
  // A string member read by `parse`, the desk's reading of the option of the same value; `none`
  // (when given) is what null stands for.
  const auto text = [&](const char* name, const char* none, const std::function<bool(const std::string&)>& parse) {
    const JsonValue* v = root.member(name);
    if (v == nullptr) return true;
    if (v->type == JsonValue::Type::kNull && none != nullptr) return parse(none);
    if (v->type != JsonValue::Type::kString) {
      problem = std::string("the member ") + name + " must be a string" + (none ? " or null" : "");
      return false;
    }
    return parse(v->text);
  };
  std::string error;
  const auto fails = [&](bool ok) {
    if (!ok) problem = memberWords(error);
    return ok;
  };
  std::vector<std::string> bind;
  if (const JsonValue* licensee = root.member("licensee")) {
    if (licensee->type != JsonValue::Type::kString) {
      problem = "the member licensee must be a string";
      return false;
    }
    terms.licensee = licensee->text;
  }
  for (const auto& [name, low, target] : {std::tuple<const char*, std::int64_t, int*>{"seats", 1, &terms.seats},
                                          {"match", 1, &terms.match}}) {
    std::int64_t number = 0;
    const JsonValue* v = root.member(name);
    if (v == nullptr) continue;
    if (!wholeJson(*v, low, number) || number > 1000000000) {
      problem = std::string("the member ") + name + " must be a whole number from " + std::to_string(low);
      return false;
    }
    *target = static_cast<int>(number);
  }
  if (!words("features", terms.features) || !words("bind", bind)) return false;
  if (root.member("bind") != nullptr) {
    std::string joined;
    for (const std::string& name : bind) joined += (joined.empty() ? "" : ",") + name;
    if (!fails(parseBind(joined, terms.bind, error))) return false;
  }
  return text("ends", "never", [&](const std::string& t) { return fails(parseExpires(t, terms.ends, error)); }) &&
         text("lease", "none", [&](const std::string& t) { return fails(parseLease(t, terms.lease, error)); }) &&
         text("moves", nullptr, [&](const std::string& t) { return fails(parseMoves(t, terms, error)); }) &&
         text("grace", nullptr, [&](const std::string& t) { return fails(parseGrace(t, terms.grace, error)); }) &&
         text("contact", "", [&](const std::string& t) { return terms.contact = t, true; }) &&
         text("order", "", [&](const std::string& t) { return terms.orderRef = t, true; }) &&
         text("notes", "", [&](const std::string& t) { return terms.notes = t, true; });
}

// Why a change is refused before it is read: its status, code and sentence.
struct Refusal {
  int status;
  const char* code;
  std::string message;
};

// The body of a change: a JSON object, read strictly; a refusal otherwise.
std::optional<Refusal> jsonBody(const HttpRequest& request, JsonValue& root) {
  if (mediaType(request.header("content-type")) != "application/json") {
    return Refusal{415, "bad-input", "send application/json"};
  }
  std::string why;
  if (!parseStrictJson(request.body, root, why) || root.type != JsonValue::Type::kObject) {
    return Refusal{400, "bad-input", "the body must be one JSON object" + (why.empty() ? std::string() : ": " + why)};
  }
  return std::nullopt;
}

// Whether a token may change what staff change (entitlements, seats, activations): a staff or an
// admin token, not a viewer's.
bool changes(const ApiToken& token) { return token.role == "staff" || token.role == "admin"; }

// The same, for a token that may change entitlements (a staff or an admin token).
std::optional<Refusal> staffBody(const ApiToken& token, const HttpRequest& request, JsonValue& root) {
  if (!changes(token)) return Refusal{403, "not-allowed", "a viewer's token reads and changes nothing"};
  return jsonBody(request, root);
}

// The members of `root` not among `known`: the first of them, refused.
std::optional<std::string> unknownMember(const JsonValue& root, std::initializer_list<const char*> known) {
  for (const auto& [name, value] : root.members) {
    if (std::find_if(known.begin(), known.end(), [&](const char* k) { return name == k; }) == known.end()) {
      return "unknown member " + name;
    }
  }
  return std::nullopt;
}

// The string member `name` of a user's or token's body, checked by `check` (one of the desk's
// checks of a name, role or password): the problem, naming the member, when it is missing, not a
// string or refused.
std::optional<std::string> userMember(const JsonValue& root, const char* name,
                                      bool (*check)(const std::string&, std::string&), std::string& out) {
  const JsonValue* v = root.member(name);
  if (v == nullptr) return std::string("the member ") + name + " is missing";
  if (v->type != JsonValue::Type::kString) return std::string("the member ") + name + " must be a string";
  std::string why;
  if (!check(v->text, why)) return std::string("the member ") + name + ": " + why;
  out = v->text;
  return std::nullopt;
}

// A token's number in a path: digits only, no leading zero.
bool readTokenId(const std::string& text, std::int64_t& id) {
  if (text.empty() || text.size() > 18 || text[0] == '0' || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  id = std::strtoll(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

// --- the API ------------------------------------------------------------------------------

// An entitlement and its held seats, as GET /api/v1/entitlements/CODE answers them, after a change
// too: the entitlement as `entitlement show --json` prints it.
HttpResponse DeskSite::Context::apiEntitlementAnswer(int status, const std::string& code,
                                                     std::vector<std::pair<std::string, std::string>> headers) {
  Entitlement e;
  std::vector<Seat> seats;
  bool found = false;
  std::string error;
  const auto reads = [&](std::string& why) {
    std::optional<Entitlement> one;
    if (!ledger().findEntitlement(code, one, why)) return false;
    found = one.has_value();
    if (found) e = *one;
    return !found || ledger().seats(code, false, seats, why);
  };
  if (!ledger().readConsistently(reads, error)) {
    site.logFault(error);
    return jsonError(503, "ledger-fault", "the ledger cannot be reached");
  }
  if (!found) return jsonError(404, "unknown-code", "no such entitlement");
  std::string list;
  for (const Seat& seat : seats) list += (list.empty() ? "" : ",") + seatJson(seat, seatState(seat, e.terms.grace, now));
  HttpResponse answer = json(status, "{\"entitlement\":" + entitlementJson(e, now) + ",\"seats\":[" + list + "]}");
  answer.headers = std::move(headers);
  return answer;
}

// GET /api/v1/entitlements/CODE: an entitlement and its seats, for a token's holder; PATCH
// changes its terms, with a staff token.
HttpResponse DeskSite::Context::apiEntitlement(const std::optional<ApiToken>& token, const std::string& codeText) {
  if (!token) return jsonError(401, "bad-token", "this needs Authorization: Bearer TOKEN");
  std::string code;
  const std::size_t slash = codeText.find('/');
  const bool known = readCode(codeText.substr(0, slash), code);
  if (slash != std::string::npos) {
    if (!known) return jsonError(404, "unknown-code", "not an entitlement code");
    return apiEntitlementAction(*token, code, codeText.substr(slash + 1));
  }
  if (request.method == "PATCH") {
    if (!known) return jsonError(404, "unknown-code", "not an entitlement code");
    return apiChangeEntitlement(*token, code);
  }
  if (request.method != "GET" && request.method != "HEAD") return jsonError(405, "bad-method", "use GET or PATCH");
  if (!known) return jsonError(404, "unknown-code", "not an entitlement code");
  return apiEntitlementAnswer(200, code);
}

// /api/v1/entitlements: GET lists them a page at a time, POST adds one.
HttpResponse DeskSite::Context::apiEntitlements(const ApiToken& token) {
  if (request.method == "GET" || request.method == "HEAD") return apiEntitlementList();
  if (request.method != "POST") return jsonError(405, "bad-method", "use GET or POST");
  return apiAddEntitlement(token);
}

// A page of entitlements in the order of their codes; `next` is the cursor of the page after it
// (given back as `after`), null on the last page.
HttpResponse DeskSite::Context::apiEntitlementList() {
  constexpr std::int64_t kMaxPage = 200;
  for (const auto& [name, value] : request.query) {
    if (name != "search" && name != "status" && name != "limit" && name != "after") {
      return jsonError(400, "bad-input", "unknown argument " + name + ": search, status, limit or after");
    }
  }
  EntitlementFilter filter;
  filter.order = EntitlementFilter::kCode;
  filter.descending = false;
  filter.search = request.argument("search");
  if (filter.search.size() > 200) return jsonError(400, "bad-input", "search is longer than 200 bytes");
  // As entitlementState tells them: suspended, else ended once its end is not after now.
  const std::string& status = request.argument("status");
  if (status == "suspended") {
    filter.suspended = true;
  } else if (status == "active" || status == "ended") {
    filter.suspended = false;
    (status == "active" ? filter.endsFrom : filter.endsBefore) = now + 1;
  } else if (!status.empty()) {
    return jsonError(400, "bad-input", "status must be active, suspended or ended");
  }
  PageSpec page;
  if (const std::string& limit = request.argument("limit"); !limit.empty()) {
    std::int64_t n = 0;
    if (!readSeatNumber(limit, n) || n > kMaxPage) {
      return jsonError(400, "bad-input", "limit must be a whole number from 1 to " + std::to_string(kMaxPage));
    }
    page.limit = static_cast<std::size_t>(n);
  }
  if (const std::string& after = request.argument("after"); !after.empty()) {
    std::string code;
    if (!readCode(after, code)) return jsonError(400, "bad-input", "after must be the next of an earlier page, a code");
    page.from = PageKey{"", code};
  }
  std::vector<Entitlement> list;
  PageBounds bounds;
  std::string error;
  if (!ledger().entitlementsPage(filter, page, list, bounds, error)) {
    site.logFault(error);
    return jsonError(503, "ledger-fault", "the ledger cannot be reached");
  }
  std::string items;
  for (const Entitlement& e : list) items += (items.empty() ? "" : ",") + entitlementJson(e, now);
  return json(200, "{\"entitlements\":[" + items + "],\"next\":" +
                       (bounds.next ? jsonString(bounds.next->id) : "null") + "}");
}

// A change the desk refused or could not make, as the API says it.
HttpResponse DeskSite::Context::apiChangeRefused(DeskResult result, const std::string& error) {
  switch (result) {
    case DeskResult::kBadTerms: return jsonError(400, "bad-input", memberWords(error));
    case DeskResult::kNotFound: return jsonError(404, "unknown-code", "no such entitlement");
    case DeskResult::kRefused: return jsonError(409, "refused", error);
    case DeskResult::kDone:
    case DeskResult::kBusy:
    case DeskResult::kLedgerFault: break;
  }
  site.logFault(error);
  return jsonError(503, "ledger-fault", "the ledger cannot be reached; try again");
}

// POST /api/v1/entitlements: a new entitlement of the terms given (licensee at least); with an
// Idempotency-Key, made once for the token and key, the same body again answering with it.
HttpResponse DeskSite::Context::apiAddEntitlement(const ApiToken& token) {
  JsonValue root;
  std::string problem;
  if (const auto refused = staffBody(token, request, root)) return jsonError(refused->status, refused->code, refused->message);
  EntitlementTerms terms;
  if (root.member("licensee") == nullptr) return jsonError(400, "bad-input", "the member licensee is missing");
  if (!termsFromJson(root, terms, problem)) return jsonError(400, "bad-input", problem);
  std::optional<CreationKey> key;
  if (request.headers.count("idempotency-key") != 0) {
    key = CreationKey{token.id, request.header("idempotency-key"), sha256Hex(request.body)};
    if (!checkCreationKey(key->key, problem)) return jsonError(400, "bad-input", problem);
  }
  Entitlement added;
  std::string error;
  bool again = false;
  const DeskResult result = site.desk_.addEntitlement(ledger(), terms, "token " + token.name, now, added, error,
                                                      key ? &*key : nullptr, &again);
  if (result == DeskResult::kRefused) return jsonError(422, "idempotency-key-reused", error);
  if (result != DeskResult::kDone) return apiChangeRefused(result, error);
  std::vector<std::pair<std::string, std::string>> headers = {{"Location", "/api/v1/entitlements/" + added.code}};
  if (again) headers.emplace_back("Idempotent-Replayed", "true");
  return apiEntitlementAnswer(201, added.code, std::move(headers));
}

// PATCH /api/v1/entitlements/CODE: the terms given are changed, the others kept as they stand
// when the change is written.
HttpResponse DeskSite::Context::apiChangeEntitlement(const ApiToken& token, const std::string& code) {
  JsonValue root;
  std::string problem;
  if (const auto refused = staffBody(token, request, root)) return jsonError(refused->status, refused->code, refused->message);
  EntitlementTerms probe;
  if (!termsFromJson(root, probe, problem)) return jsonError(400, "bad-input", problem);
  const Ledger::TermsEdit edit = [&root](EntitlementTerms& terms, std::string& why) {
    return termsFromJson(root, terms, why);
  };
  Entitlement changed;
  std::string error;
  const DeskResult result = site.desk_.changeEntitlement(ledger(), code, edit, "token " + token.name, now, changed, error);
  if (result != DeskResult::kDone) return apiChangeRefused(result, error);
  return apiEntitlementAnswer(200, code);
}

// POST /api/v1/entitlements/CODE/suspend, /resume and /seats/SEAT/release (SEAT the seat's number
// within the entitlement), with an empty body or an empty object.
HttpResponse DeskSite::Context::apiEntitlementAction(const ApiToken& token, const std::string& code,
                                                     const std::string& action) {
  const std::string seatPrefix = "seats/";
  std::int64_t seat = 0;
  const bool release = action.rfind(seatPrefix, 0) == 0 && action.size() > seatPrefix.size() + 8 &&
                       action.compare(action.size() - 8, 8, "/release") == 0 &&
                       readSeatNumber(action.substr(seatPrefix.size(), action.size() - seatPrefix.size() - 8), seat);
  if (action != "suspend" && action != "resume" && !release) return jsonError(404, "not-found", "no such API");
  if (request.method != "POST") return jsonError(405, "bad-method", "use POST");
  if (!changes(token)) return jsonError(403, "not-allowed", "a viewer's token reads and changes nothing");
  if (!request.body.empty()) {
    JsonValue root;
    if (const auto refused = jsonBody(request, root)) return jsonError(refused->status, refused->code, refused->message);
    if (!root.members.empty()) return jsonError(400, "bad-input", "unknown member " + root.members[0].first);
  }
  std::string error;
  DeskResult result;
  if (release) {
    Seat released;
    result = site.desk_.releaseSeat(ledger(), code, seat, "token " + token.name, now, released, error);
  } else {
    Entitlement changed;
    result = site.desk_.setSuspended(ledger(), code, action == "suspend", "token " + token.name, now, changed, error);
  }
  if (result != DeskResult::kDone) return apiChangeRefused(result, error);
  return apiEntitlementAnswer(200, code);
}

// GET /api/v1/licenses/SERIAL: a license the ledger holds, its text too.
HttpResponse DeskSite::Context::apiLicense(const std::string& serial) {
  if (request.method != "GET" && request.method != "HEAD") return jsonError(405, "bad-method", "use GET");
  std::string error;
  LicenseRecord record;
  if (!isHex32(serial)) return jsonError(404, "unknown-serial", "not a license serial");
  if (!ledger().license(serial, record, error)) {
    // Not there, or the ledger not answering: a read of nothing tells which.
    if (ledger().readConsistently([](std::string&) { return true; }, error)) {
      return jsonError(404, "unknown-serial", "no license has this serial");
    }
    site.logFault(error);
    return jsonError(503, "ledger-fault", "the ledger cannot be reached");
  }
  return json(200, "{\"license\":" + licenseJson(record, true) + "}");
}

HttpResponse DeskSite::Context::api() {
  if (request.path == "/api/v1/health") {
    if (request.method != "GET" && request.method != "HEAD") return jsonError(405, "bad-method", "use GET");
    std::string error;
    if (!ledger().readConsistently([](std::string&) { return true; }, error)) {
      site.logFault(error);
      return jsonError(503, "ledger-fault", "the ledger cannot be reached");
    }
    return json(200, std::string("{\"status\":\"ok\",\"ledger\":\"") + ledger().kind() + "\"}");
  }
  if (request.path == "/api/v1/openapi.json") {
    if (request.method != "GET" && request.method != "HEAD") return jsonError(405, "bad-method", "use GET");
    HttpResponse document = json(200, kOpenApiDocument);
    document.headers.emplace_back("Cache-Control", "max-age=3600");
    return document;
  }
  const std::string entitlements = "/api/v1/entitlements", licenses = "/api/v1/licenses/";
  const bool entitlementPath = request.path.rfind(entitlements + "/", 0) == 0;
  const bool licensePath = request.path.rfind(licenses, 0) == 0;
  const bool userPath = request.path == "/api/v1/users" || request.path.rfind("/api/v1/users/", 0) == 0;
  const bool tokenPath = request.path == "/api/v1/tokens" || request.path.rfind("/api/v1/tokens/", 0) == 0;
  if (request.path != "/api/v1/activations" && request.path != entitlements && !entitlementPath && !licensePath &&
      !userPath && !tokenPath) {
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
  if (request.path == "/api/v1/activations") return apiActivation(token);
  if (!token) return jsonError(401, "bad-token", "this needs Authorization: Bearer TOKEN");
  if (entitlementPath) return apiEntitlement(token, request.path.substr(entitlements.size() + 1));
  if (licensePath) return apiLicense(request.path.substr(licenses.size()));
  if (userPath || tokenPath) {
    if (token->role != "admin") return jsonError(403, "not-allowed", "only an admin's token manages users and tokens");
    return userPath ? apiUsers(*token, request.path.substr(std::strlen("/api/v1/users")))
                    : apiTokens(*token, request.path.substr(std::strlen("/api/v1/tokens")));
  }
  return apiEntitlements(*token);
}

// --- users and tokens, for an admin's token ----------------------------------------------------

// A change of a user or token the desk refused or could not make.
HttpResponse DeskSite::Context::apiUserRefused(DeskResult result, const std::string& error, const char* unknown) {
  switch (result) {
    case DeskResult::kBadTerms: return jsonError(400, "bad-input", error);
    case DeskResult::kNotFound: return jsonError(404, unknown, error);
    case DeskResult::kRefused: return jsonError(409, "refused", error);
    case DeskResult::kDone:
    case DeskResult::kBusy:
    case DeskResult::kLedgerFault: break;
  }
  site.logFault(error);
  return jsonError(503, "ledger-fault", "the ledger cannot be reached; try again");
}

// The user `name` as the API answers it: {"user": ...}, never its password's hash.
HttpResponse DeskSite::Context::apiUserAnswer(int status, const std::string& name,
                                              std::vector<std::pair<std::string, std::string>> headers) {
  std::optional<DeskUser> user;
  std::string error;
  if (!ledger().user(name, user, error)) {
    site.logFault(error);
    return jsonError(503, "ledger-fault", "the ledger cannot be reached");
  }
  if (!user) return jsonError(404, "unknown-user", "no such user");
  HttpResponse answer = json(status, "{\"user\":" + userJson(*user) + "}");
  answer.headers = std::move(headers);
  return answer;
}

// /api/v1/users: GET lists the desk's users, POST adds one; /api/v1/users/NAME: GET a user, PATCH
// changes their role, whether they are disabled, and their password. `rest` is the path after
// /api/v1/users.
HttpResponse DeskSite::Context::apiUsers(const ApiToken& token, const std::string& rest) {
  const std::string operatorName = "token " + token.name;
  std::string error;
  if (rest.empty()) {
    if (request.method == "GET" || request.method == "HEAD") {
      std::vector<DeskUser> users;
      if (!ledger().users(users, error)) {
        site.logFault(error);
        return jsonError(503, "ledger-fault", "the ledger cannot be reached");
      }
      std::string list;
      for (const DeskUser& u : users) list += (list.empty() ? "" : ",") + userJson(u);
      return json(200, "{\"users\":[" + list + "]}");
    }
    if (request.method != "POST") return jsonError(405, "bad-method", "use GET or POST");
    JsonValue root;
    if (const auto refused = jsonBody(request, root)) return jsonError(refused->status, refused->code, refused->message);
    std::string name, role, password;
    std::optional<std::string> problem = unknownMember(root, {"name", "role", "password"});
    if (!problem) problem = userMember(root, "name", checkUserName, name);
    if (!problem) problem = userMember(root, "role", checkUserRole, role);
    if (!problem) problem = userMember(root, "password", checkPassword, password);
    if (problem) return jsonError(400, "bad-input", *problem);
    DeskUser added;
    const DeskResult result = site.desk_.addUser(ledger(), name, role, password, operatorName, now, added, error);
    if (result != DeskResult::kDone) return apiUserRefused(result, error, "unknown-user");
    return apiUserAnswer(201, name, {{"Location", "/api/v1/users/" + pathSegment(name)}});
  }
  const std::string name = rest.substr(1);
  std::string ignored;
  if (rest[0] != '/' || !checkUserName(name, ignored)) return jsonError(404, "unknown-user", "not a user's name");
  if (request.method == "GET" || request.method == "HEAD") return apiUserAnswer(200, name);
  if (request.method != "PATCH") return jsonError(405, "bad-method", "use GET or PATCH");
  JsonValue root;
  if (const auto refused = jsonBody(request, root)) return jsonError(refused->status, refused->code, refused->message);
  std::optional<std::string> role, password;
  std::optional<bool> disabled;
  std::string text;
  std::optional<std::string> problem = unknownMember(root, {"role", "disabled", "password"});
  if (!problem && root.member("role") && !(problem = userMember(root, "role", checkUserRole, text))) role = text;
  if (!problem && root.member("password") && !(problem = userMember(root, "password", checkPassword, text))) {
    password = text;
  }
  if (const JsonValue* v = root.member("disabled"); !problem && v != nullptr) {
    if (v->type != JsonValue::Type::kTrue && v->type != JsonValue::Type::kFalse) {
      problem = "the member disabled must be true or false";
    } else {
      disabled = v->type == JsonValue::Type::kTrue;
    }
  }
  if (problem) return jsonError(400, "bad-input", *problem);
  std::optional<DeskUser> user;
  if (!ledger().user(name, user, error)) {
    site.logFault(error);
    return jsonError(503, "ledger-fault", "the ledger cannot be reached");
  }
  if (!user) return jsonError(404, "unknown-user", "no such user");
  // All of the changes in one transaction, or none of them: a refused request changes nothing.
  const DeskResult result = site.desk_.updateUser(ledger(), name, disabled, role, password, operatorName, now, error);
  if (result != DeskResult::kDone) return apiUserRefused(result, error, "unknown-user");
  // Whoever signed in as them signs in again.
  if (role || disabled || password) site.sessions_.removeUser(name);
  return apiUserAnswer(200, name);
}

// /api/v1/tokens: GET lists the API's tokens, POST makes one (its secret in this answer only);
// /api/v1/tokens/ID: GET a token; /api/v1/tokens/ID/revoke: POST revokes it. Never a secret's
// hash. `rest` is the path after /api/v1/tokens.
HttpResponse DeskSite::Context::apiTokens(const ApiToken& token, const std::string& rest) {
  const std::string operatorName = "token " + token.name;
  std::string error;
  std::vector<ApiToken> tokens;
  const auto readTokens = [&] {
    if (ledger().tokens(tokens, error)) return true;
    site.logFault(error);
    return false;
  };
  if (rest.empty()) {
    if (request.method == "GET" || request.method == "HEAD") {
      if (!readTokens()) return jsonError(503, "ledger-fault", "the ledger cannot be reached");
      std::string list;
      for (const ApiToken& t : tokens) list += (list.empty() ? "" : ",") + tokenJson(t);
      return json(200, "{\"tokens\":[" + list + "]}");
    }
    if (request.method != "POST") return jsonError(405, "bad-method", "use GET or POST");
    JsonValue root;
    if (const auto refused = jsonBody(request, root)) return jsonError(refused->status, refused->code, refused->message);
    std::string name, role;
    std::optional<std::string> problem = unknownMember(root, {"name", "role"});
    if (!problem) problem = userMember(root, "name", checkUserName, name);
    if (!problem) problem = userMember(root, "role", checkUserRole, role);
    if (problem) return jsonError(400, "bad-input", *problem);
    ApiToken added;
    std::string secret;
    const DeskResult result = site.desk_.addToken(ledger(), name, role, operatorName, now, added, secret, error);
    if (result != DeskResult::kDone) return apiUserRefused(result, error, "unknown-token");
    HttpResponse answer =
        json(201, "{\"token\":" + tokenJson(added) + ",\"secret\":" + jsonString(secret) + "}");
    answer.headers = {{"Location", "/api/v1/tokens/" + num(added.id)}};
    return answer;
  }
  const std::size_t slash = rest.find('/', 1);
  std::int64_t id = 0;
  const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (rest[0] != '/' || !readTokenId(rest.substr(1, slash == std::string::npos ? std::string::npos : slash - 1), id)) {
    return jsonError(404, "unknown-token", "not a token's number");
  }
  // /api/v1/tokens/ID/ is no token's address, as /api/v1/users/NAME/ is no user's.
  if (slash != std::string::npos && action != "revoke") return jsonError(404, "not-found", "no such API");
  if (action == "revoke") {
    if (request.method != "POST") return jsonError(405, "bad-method", "use POST");
    if (!request.body.empty()) {
      JsonValue root;
      if (const auto refused = jsonBody(request, root)) return jsonError(refused->status, refused->code, refused->message);
      if (!root.members.empty()) return jsonError(400, "bad-input", "unknown member " + root.members[0].first);
    }
    const DeskResult result = site.desk_.revokeToken(ledger(), id, operatorName, now, error);
    if (result != DeskResult::kDone) return apiUserRefused(result, error, "unknown-token");
  } else if (request.method != "GET" && request.method != "HEAD") {
    return jsonError(405, "bad-method", "use GET");
  }
  if (!readTokens()) return jsonError(503, "ledger-fault", "the ledger cannot be reached");
  const auto found = std::find_if(tokens.begin(), tokens.end(), [id](const ApiToken& t) { return t.id == id; });
  if (found == tokens.end()) return jsonError(404, "unknown-token", "no such token");
  return json(200, "{\"token\":" + tokenJson(*found) + "}");
}

// POST /api/v1/activations: a request granted under a code, with or without a token.
HttpResponse DeskSite::Context::apiActivation(const std::optional<ApiToken>& token) {
  if (request.method != "POST") return jsonError(405, "bad-method", "use POST");
  if (token && !changes(*token)) {
    return jsonError(403, "not-allowed", "a viewer's token reads and changes nothing");
  }

  std::string codeText, text;
  std::optional<std::int64_t> replace;
  const std::string type = mediaType(request.header("content-type"));
  if (type == "application/json") {
    // Strict JSON: no comments, no byte-order mark, nothing after the object, each member once.
    JsonValue root;
    std::string problem;
    const JsonValue* code = nullptr;
    const JsonValue* requestText = nullptr;
    if (parseStrictJson(request.body, root, problem) && root.type == JsonValue::Type::kObject) {
      code = root.member("code");
      requestText = root.member("request");
    }
    if (root.type != JsonValue::Type::kObject) {
      return jsonError(400, "bad-input", "the body must be a JSON object with the strings code and request");
    }
    for (const auto& [name, member] : {std::pair<const char*, const JsonValue*>{"code", code}, {"request", requestText}}) {
      if (member == nullptr) return jsonError(400, "bad-input", std::string("the member ") + name + " is missing");
      if (member->type != JsonValue::Type::kString) {
        return jsonError(400, "bad-input", std::string("the member ") + name + " must be a string");
      }
    }
    for (const auto& [name, value] : root.members) {
      if (name != "code" && name != "request" && name != "replace") {
        return jsonError(400, "bad-input", "unknown member " + name);
      }
    }
    codeText = code->text;
    text = requestText->text;
    if (const JsonValue* seat = root.member("replace")) {
      std::int64_t id = 0;
      if (!wholeJson(*seat, 1, id)) return jsonError(400, "bad-input", "replace must be a seat number");
      replace = id;
    }
  } else if (type == "multipart/form-data") {
    Form form;
    std::string error;
    if (!parseForm(request.header("content-type"), request.body, form, error)) {
      return jsonError(400, "bad-input", error);
    }
    for (const char* name : {"code", "request"}) {
      if (form.find(name) == form.end()) {
        return jsonError(400, "bad-input", std::string("the field ") + name + " is missing");
      }
    }
    codeText = field(form, "code");
    text = field(form, "request");
  } else {
    return jsonError(415, "bad-input", "send application/json or multipart/form-data");
  }
  if (replace && (!token || !changes(*token))) {
    return jsonError(403, "not-allowed", "replacing a seat needs a staff or admin token");
  }
  if (trim(codeText).empty()) return jsonError(400, "bad-input", "the code is missing: it is empty");
  // A code that is not one counts against the address as an unknown one does: guessing at codes
  // is limited whatever the guesses look like.
  std::string code;
  const bool isCode = readCode(trim(codeText), code);
  if (!token && !allowActivation(isCode ? code : "")) {
    return jsonError(429, "rate-limited", "too many activations; wait a minute");
  }
  if (!isCode) return jsonError(404, "unknown-code", "not an entitlement code");
  if (text.empty() || text.size() > kMaxRequestFile) {
    return jsonError(400, "not-a-request", "the request is empty or larger than any request file",
                     ",\"fault\":\"bad-length\"");
  }
  const GrantResult a = activate(code, text, replace, token ? "token " + token->name : "api");
  if (!token) countActivation(code, a);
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
        list += std::string(list.empty() ? "" : ",") + "{\"seat\":" + num(m.seat.number) + ",\"matching\":" +
                num(m.matching) + ",\"bound\":" + num(m.bound) + ",\"likely\":" + jsonString(m.likely) + "}";
      }
      more = ",\"seated\":[" + list + "]";
    }
    return jsonError(e.status, e.code, customerWords(o.why), more);
  }
  const LicenseRecord& l = o.license;
  return json(200, std::string("{\"outcome\":\"") + outcomeName(o.kind) + "\",\"serial\":" + jsonString(l.serial) +
                       ",\"entitlement\":" + jsonString(code) + ",\"seat\":" + num(l.seatNumber) + ",\"expires\":" +
                       (l.expires ? jsonString(formatUtcTime(*l.expires)) : "null") + ",\"note\":" +
                       (o.note.empty() ? "null" : jsonString(o.note)) + ",\"moved\":" +
                       (o.moved.empty() ? "null" : jsonString(o.moved)) + ",\"license\":" + jsonString(l.text) + "}");
}
