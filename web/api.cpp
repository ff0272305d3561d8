// SPDX-License-Identifier: Apache-2.0
// The JSON API under /api/v1/ for scripts and products: the desk's health, an entitlement and its
// seats for a token's holder, and activations, with or without a token.
#include "web/desk_site.h"

#include <cstdlib>
#include <exception>
#include <memory>

#include <json/json.h>

#include "license/utc_time.h"
#include "text/text_escape.h"
#include "web/form.h"
#include "license/strict_json.h"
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

}  // namespace

// --- the API ------------------------------------------------------------------------------

// GET /api/v1/entitlements/CODE: an entitlement and its seats, for a token's holder.
HttpResponse DeskSite::Context::apiEntitlement(const std::optional<ApiToken>& token, const std::string& codeText) {
  if (!token) return jsonError(401, "bad-token", "this needs Authorization: Bearer TOKEN");
  if (request.method != "GET" && request.method != "HEAD") return jsonError(405, "bad-method", "use GET");
  std::string code, error;
  if (!readCode(codeText, code)) return jsonError(404, "unknown-code", "not an entitlement code");
  Entitlement e;
  std::vector<Seat> seats;
  bool found = false;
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
  return json(200, "{\"entitlement\":" + entitlementJson(e, now) + ",\"seats\":[" + list + "]}");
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
      const std::string& digits = seat->text;
      const bool whole = seat->type == JsonValue::Type::kNumber && !digits.empty() && digits.size() <= 18 &&
                         digits.find_first_not_of("0123456789") == std::string::npos;
      if (!whole || std::strtoll(digits.c_str(), nullptr, 10) < 1) {
        return jsonError(400, "bad-input", "replace must be a seat number");
      }
      replace = std::strtoll(digits.c_str(), nullptr, 10);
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
  if (replace && (!token || token->role != "staff")) {
    return jsonError(403, "not-allowed", "replacing a seat needs a staff token");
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
                       (l.expires ? jsonString(formatUtcTime(*l.expires)) : "null") + ",\"note\":" +
                       (o.note.empty() ? "null" : jsonString(o.note)) + ",\"moved\":" +
                       (o.moved.empty() ? "null" : jsonString(o.moved)) + ",\"license\":" + jsonString(l.text) + "}");
}
