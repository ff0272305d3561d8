// SPDX-License-Identifier: Apache-2.0
// The served desk against hostile HTTP: malformed, oversized, slow and unauthenticated requests,
// sent as raw bytes. Each row gets its exact status (or, where libmicrohttpd can only close the
// connection, no answer, and the row says why), the ledger is the same after it as before, and
// the server still answers its health check.
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include "support/run_process.h"
#include "web/desk_server.h"
#include "web/http_client.h"

namespace {

// What the rows are sent with: the servers, signed-in sessions, visitors, and an entitlement with
// two of its three seats held, so that a change that slipped through would show in the ledger.
struct Desk {
  int port = 0;      // the server with the default idle timeout
  int slowPort = 0;  // the same ledger served with --timeout 2
  // Cookie header values and form tokens of the staff and viewer users; empty until
  // prepare(kSessions) signs them in.
  std::string staff, staffCsrf, viewer, viewerCsrf;
  // The three-seat entitlement's code, the serial the API granted in SetUpTestSuite, and the
  // machine request it was granted for.
  std::string code, serial, request;
  std::string unknown;  // a well-formed code this ledger does not have
  // A customer's browser (its visitor cookie) and the link to the license it activated; another
  // browser, with the sign-in form it was given.
  std::string customer, customerActivateCsrf, download, stranger, strangerCsrf;
};

using Sender = std::function<HttpReply(const Desk& desk)>;

// What a row needs besides the server and its entitlement (each costs the row's process time).
enum Needs { kServer = 0, kSessions = 1, kSlowServer = 2 };

// One hostile request and what must come of it. All rows share one server and ledger and run one
// after another.
struct HostileRow {
  const char* name;
  Sender send;
  int status;            // exact; 0: the connection is closed unanswered (`why` says why)
  const char* apiError;  // the API's "error" member, or null when the answer is not the API's
  const char* why;
  // A bit set of Needs; kServer, being 0, asks for nothing beyond SetUpTestSuite.
  int needs = kServer;
};

// A row is named by its name in test output.
void PrintTo(const HostileRow& row, std::ostream* out) { *out << row.name; }

// ---- how the rows send ------------------------------------------------------------------------

std::string apiBody(const std::string& code, const std::string& request) {
  Json::Value body;
  body["code"] = code;
  body["request"] = request;
  return Json::writeString(Json::StreamWriterBuilder(), body);
}

// rows() runs when the suite is instantiated, before SetUpTestSuite fills the Desk, so bytes that
// use its code or cookies are built inside the lambda, at send time.
Sender raw(std::function<std::string(const Desk&)> bytes) {
  return [bytes](const Desk& d) { return sendRaw(d.port, bytes(d)); };
}

// Fixed bytes, always sent to the default server.
Sender raw(const std::string& bytes) {
  return [bytes](const Desk& d) { return sendRaw(d.port, bytes); };
}

// The member pointer picks which cookie of the Desk is sent when the row runs; null passes an
// empty cookie.
Sender get(const std::string& path, std::string Desk::*cookie = nullptr) {
  return [path, cookie](const Desk& d) { return httpGet(d.port, path, cookie ? d.*cookie : ""); };
}

// A form POST of `fields` to `path` (CODE in it replaced by the entitlement's code), with the
// session `cookie` and its token `csrf` (either may be null: none sent).
Sender form(const std::string& path, std::vector<std::pair<std::string, std::string>> fields,
            std::string Desk::*cookie, std::string Desk::*csrf) {
  // Captures by copy, as the Sender outlives this call. Each placeholder is replaced at send time,
  // at its first place only.
  return [=](const Desk& d) {
    std::string to = path;
    if (const std::size_t at = to.find("CODE"); at != std::string::npos) to.replace(at, 4, d.code);
    if (const std::size_t at = to.find("UNKNOWN"); at != std::string::npos) to.replace(at, 7, d.unknown);
    auto all = fields;
    // The token goes last, after the row's own fields.
    if (csrf) all.emplace_back("csrf", d.*csrf);
    return httpPost(d.port, to, "application/x-www-form-urlencoded", formBody(all), cookie ? d.*cookie : "");
  };
}

Sender api(const std::string& type, std::function<std::string(const Desk&)> body,
           const std::vector<std::string>& headers = {}) {
  // Always the activations endpoint, with no cookie; `headers` adds lines such as Authorization.
  return [=](const Desk& d) { return httpPost(d.port, "/api/v1/activations", type, body(d), "", headers); };
}

// A request line and headers, then `body` with the given framing header.
std::string post(const std::string& path, const std::string& framing, const std::string& body) {
  // The caller's framing lines and body are sent as given, so a row can state lengths that
  // conflict or do not match the body. Connection: close keeps each row to one request.
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: application/json\r\n" + framing + "\r\n" + body;
}

std::string chunk(std::size_t size) {
  char head[16];
  std::snprintf(head, sizeof head, "%zx\r\n", size);
  // For example, 4096 gives "1000\r\n", then 4096 'a' bytes and "\r\n".
  return head + std::string(size, 'a') + "\r\n";
}

const std::string kJson = "application/json";

// Each row expects a refusal that leaves the ledger as it was. That is what lets rows such as
// ResumeWhatIsNotSuspended rely on the state SetUpTestSuite left.
std::vector<HostileRow> rows() {
  std::vector<HostileRow> r;
  // Methods.
  r.push_back({"PutOnTheApi", raw([](const Desk& d) {
                 const std::string body = apiBody(d.code, machineRequest(50));
                 return "PUT /api/v1/activations HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
               }), 405, "bad-method", "a valid activation, sent with PUT"});
  // A signed-in staff cookie, so the 405 is not a sign-in refusal.
  r.push_back({"DeleteAnEntitlement", raw([](const Desk& d) {
                 return "DELETE /entitlements/" + d.code + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "Cookie: " + d.staff + "\r\n\r\n";
               }), 405, nullptr, "by a signed-in staff member", kSessions});
  r.push_back({"Trace", raw("TRACE / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"), 405, nullptr, ""});
  // A control byte inside the method token still gets the API's JSON error.
  r.push_back({"GarbageMethodToken",
               raw(std::string("G\x01T /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")),
               405, "bad-method", ""});
  // Not HTTP, or not whole.
  r.push_back({"RequestLineNotHttp", raw("hello there, desk\r\n\r\n"), 400, nullptr, "libmicrohttpd's own 400"});
  r.push_back({"UnknownHttpVersion", raw("GET /api/v1/health HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n"), 505, nullptr,
               "libmicrohttpd's own 505"});
  // HTTP/1.1 requires a Host header.
  r.push_back({"Http11WithoutHost", raw("GET /api/v1/health HTTP/1.1\r\nConnection: close\r\n\r\n"), 400, nullptr,
               "libmicrohttpd's strict client checks"});
  // Who may do what.
  r.push_back({"StaffPageWithoutCookie", get("/entitlements"), 303, nullptr, "to /sign-in"});
  // A POST with no session is refused with 403, where a GET with no session is sent to sign in.
  r.push_back({"StaffPostWithoutCookie", form("/entitlements", {{"licensee", "Mallory"}, {"seats", "9"}}, nullptr, nullptr),
               403, nullptr, ""});
  // A cookie shaped like a session's, 64 "f" characters, that matches no session.
  r.push_back({"ForgedSessionCookie",
               [](const Desk& d) { return httpGet(d.port, "/entitlements", "desk_session=" + std::string(64, 'f')); },
               303, nullptr, "an unknown session is no session"});
  r.push_back({"ForgedSessionPost", [](const Desk& d) {
                 return httpPost(d.port, "/entitlements/" + d.code + "/suspend", "application/x-www-form-urlencoded",
                                 formBody({{"csrf", std::string(64, 'f')}}), "desk_session=" + std::string(64, 'f'));
               }, 403, nullptr, "forged cookie and forged form token"});
  // The viewer's own token is valid, so the 403 is for the role alone.
  r.push_back({"ViewerPost", form("/entitlements", {{"licensee", "Mallory"}, {"seats", "9"}}, &Desk::viewer,
                                  &Desk::viewerCsrf), 403, nullptr, "a viewer with its own valid form token", kSessions});
  r.push_back({"ViewerReleasesASeat", form("/entitlements/CODE/seats/1/release", {}, &Desk::viewer, &Desk::viewerCsrf),
               403, nullptr, "", kSessions});
  r.push_back({"StaffOnUsers", get("/users", &Desk::staff), 403, nullptr, "", kSessions});
  r.push_back({"StaffAddsAUser", form("/users", {{"name", "mallory"}, {"role", "admin"}, {"password", "mallory password"}},
                                      &Desk::staff, &Desk::staffCsrf), 403, nullptr, "", kSessions});
  // The 409 holds only while the entitlement is not suspended; every suspend row here must itself
  // be refused.
  r.push_back({"ResumeWhatIsNotSuspended", form("/entitlements/CODE/resume", {}, &Desk::staff, &Desk::staffCsrf),
               409, nullptr, "the entitlement's page says so; no fault of the ledger", kSessions});
  r.push_back({"SuspendAnUnknownCode", form("/entitlements/UNKNOWN/suspend", {}, &Desk::staff, &Desk::staffCsrf),
               404, nullptr, "", kSessions});
  r.push_back({"ChangeAnUnknownCode", form("/entitlements/UNKNOWN/change", {{"licensee", "X"}, {"seats", "1"},
                                                                          {"bind", "device"}},
                                           &Desk::staff, &Desk::staffCsrf),
               404, nullptr, "", kSessions});
  // The entitlement has three seats, so seat 99 does not exist.
  r.push_back({"ReleaseANumberTheEntitlementHasNot", form("/entitlements/CODE/seats/99/release", {}, &Desk::staff,
                                                          &Desk::staffCsrf),
               409, nullptr, "the entitlement's page says it has no such seat", kSessions});
  r.push_back({"ReleaseUnderAnUnknownCode", form("/entitlements/UNKNOWN/seats/1/release", {}, &Desk::staff,
                                                 &Desk::staffCsrf),
               404, nullptr, "", kSessions});
  r.push_back({"PostWithoutFormToken", form("/entitlements/CODE/suspend", {}, &Desk::staff, nullptr), 403, nullptr, "", kSessions});
  // The viewer's valid token under the staff cookie: the 403 shows a token counts only for its own
  // session.
  r.push_back({"PostWithAnotherSessionsToken", form("/entitlements/CODE/suspend", {}, &Desk::staff, &Desk::viewerCsrf),
               403, nullptr, "", kSessions});
  // No cookie and no token, though the code and machine request are valid.
  r.push_back({"CustomerPostWithoutFormToken", [](const Desk& d) {
                 std::string type;
                 const std::string body = multipartBody({{"code", d.code}}, "request", machineRequest(51), type);
                 return httpPost(d.port, "/activate", type, body);
               }, 403, nullptr, "a valid code and request, no form token"});
  // The API-granted license, asked for on the customers' page with no visitor cookie.
  r.push_back({"AnotherBrowsersLicense", [](const Desk& d) { return httpGet(d.port, "/activate/license/" + d.serial); },
               404, nullptr, ""});
  // The customer's download link: its token is for that license, that browser, ten minutes.
  r.push_back({"DownloadLinkInAnotherBrowser", [](const Desk& d) { return httpGet(d.port, d.download, d.stranger); },
               404, nullptr, "another visitor's cookie"});
  r.push_back({"DownloadLinkWithoutCookie", [](const Desk& d) { return httpGet(d.port, d.download); }, 404, nullptr, ""});
  r.push_back({"DownloadTokenForAnotherSerial", [](const Desk& d) {
                 // The customer's query, from '?' on, is put under the path of the API-granted
                 // serial, so the token is tried on another license.
                 return httpGet(d.port, "/activate/license/" + d.serial + d.download.substr(d.download.find('?')),
                                d.customer);
               }, 404, nullptr, "the customer's own token and cookie, for a license the API granted"});
  r.push_back({"DownloadTokenSignatureAltered", [](const Desk& d) {
                 std::string link = d.download;
                 // Flips the last character between '0' and '1' (any other becomes '0'), so the
                 // link always differs.
                 link.back() = link.back() == '0' ? '1' : '0';
                 return httpGet(d.port, link, d.customer);
               }, 404, nullptr, ""});
  r.push_back({"DownloadTokenExpiryMovedLater", [](const Desk& d) {
                 std::string link = d.download;
                 const std::size_t at = link.find("token=") + 6;
                 link.insert(at, "9");  // ten times as far in the future
                 return httpGet(d.port, link, d.customer);
               }, 404, nullptr, ""});
  r.push_back({"DownloadVisitorCookieForged", [](const Desk& d) {
                 std::string cookie = d.customer;
                 // The same flip, on the cookie's last character.
                 cookie.back() = cookie.back() == '0' ? '1' : '0';
                 return httpGet(d.port, d.download, cookie);
               }, 404, nullptr, "the visitor's value with a signature this desk did not make"});
  // Signing in with a form another browser was given, by a user whose password is right.
  r.push_back({"SignInWithAnotherBrowsersForm", [](const Desk& d) {
                 // The stranger's sign-in token is sent with the customer's cookie and a right
                 // password, so it is refused as a token given to another browser.
                 return httpPost(d.port, "/sign-in", "application/x-www-form-urlencoded",
                                 formBody({{"csrf", d.strangerCsrf}, {"name", "sam"}, {"password", "staff password 1"}}),
                                 d.customer);
               }, 403, nullptr, "", kSessions});
  // Same browser and password, but the token of its /activate form.
  r.push_back({"SignInWithTheActivationFormsToken", [](const Desk& d) {
                 return httpPost(d.port, "/sign-in", "application/x-www-form-urlencoded",
                                 formBody({{"csrf", d.customerActivateCsrf}, {"name", "sam"}, {"password", "staff password 1"}}),
                                 d.customer);
               }, 403, nullptr, "a token for another form of the same browser", kSessions});
  r.push_back({"StaffLicenseWithoutCookie", [](const Desk& d) { return httpGet(d.port, "/licenses/" + d.serial); },
               303, nullptr, ""});
  // The API's own checks.
  r.push_back({"WrongApiToken", api(kJson, [](const Desk& d) { return apiBody(d.code, machineRequest(52)); },
                                    {"Authorization: Bearer adt_" + std::string(43, 'A')}),
               401, "bad-token", ""});
  // A Basic scheme instead of Bearer.
  r.push_back({"ApiTokenNotBearer", api(kJson, [](const Desk& d) { return apiBody(d.code, machineRequest(52)); },
                                        {"Authorization: Basic YWRtaW46YWRtaW4="}),
               401, "bad-token", ""});
  // A JSON array, not an object.
  r.push_back({"JsonNotAnObject", api(kJson, [](const Desk& d) { return "[\"" + d.code + "\", \"x\"]"; }), 400,
               "bad-input", ""});
  // 5000 nested arrays as the code's value.
  r.push_back({"JsonNestedDeeply", api(kJson, [](const Desk&) {
                 return "{\"code\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
               }), 400, "bad-input", "past the reader's depth limit"});
  r.push_back({"JsonRequestNotAString", api(kJson, [](const Desk& d) {
                 return "{\"code\":\"" + d.code + "\",\"request\":{\"a\":1}}";
               }), 400, "bad-input", ""});
  // The code and request are valid; the extra "seats" member alone is refused.
  r.push_back({"JsonUnknownMember", api(kJson, [](const Desk& d) {
                 Json::Value body;
                 body["code"] = d.code;
                 body["request"] = machineRequest(53);
                 body["seats"] = 1000;
                 return Json::writeString(Json::StreamWriterBuilder(), body);
               }), 400, "bad-input", ""});
  // The byte order mark before an otherwise valid body.
  r.push_back({"JsonWithAByteOrderMark", api(kJson, [](const Desk& d) {
                 return "\xEF\xBB\xBF" + apiBody(d.code, machineRequest(59));
               }), 400, "bad-input", "JSON text has no byte order mark (RFC 8259)"});
  r.push_back({"JsonWithAComment", api(kJson, [](const Desk& d) {
                 std::string body = apiBody(d.code, machineRequest(59));
                 // The comment goes right after the opening brace.
                 return body.insert(1, "/* hi */");
               }), 400, "bad-input", ""});
  // A second object after a valid one.
  r.push_back({"BytesAfterTheObject", api(kJson, [](const Desk& d) {
                 return apiBody(d.code, machineRequest(59)) + "{\"code\":\"" + d.code + "\"}";
               }), 400, "bad-input", ""});
  // A valid activation asking to replace seat 1, sent with no API token.
  r.push_back({"ReplaceWithoutToken", api(kJson, [](const Desk& d) {
                 Json::Value body;
                 body["code"] = d.code;
                 body["request"] = machineRequest(54);
                 body["replace"] = 1;
                 return Json::writeString(Json::StreamWriterBuilder(), body);
               }), 403, "not-allowed", ""});
  // The body is built with multipartBody's own boundary. The type it returns is dropped, and
  // another boundary is declared.
  r.push_back({"MultipartBrokenBoundary", api("multipart/form-data; boundary=XyZ", [](const Desk& d) {
                 std::string type;
                 return multipartBody({{"code", d.code}}, "request", machineRequest(55), type);
               }), 400, "bad-input", "the parts are delimited by another boundary"});
  r.push_back({"MultipartWithoutBoundary", api("multipart/form-data", [](const Desk& d) {
                 std::string type;
                 return multipartBody({{"code", d.code}}, "request", machineRequest(55), type);
               }), 400, "bad-input", ""});
  // Both parts open, but no closing delimiter ever comes.
  r.push_back({"MultipartNeverClosed", api("multipart/form-data; boundary=XyZ", [](const Desk& d) {
                 return "--XyZ\r\nContent-Disposition: form-data; name=\"code\"\r\n\r\n" + d.code +
                        "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"request\"; filename=\"a\"\r\n\r\n" +
                        machineRequest(56);
               }), 400, "bad-input", ""});
  // Too large.
  r.push_back({"HugeHeader", raw("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " +
                                 std::string(70000, 'a') + "\r\nConnection: close\r\n\r\n"),
               431, nullptr, "libmicrohttpd's own answer past its 64 KiB of memory per connection"});
  r.push_back({"HugeUrl", raw("GET /entitlements?q=" + std::string(70000, 'a') +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
               414, nullptr, "libmicrohttpd's own answer"});
  // The padding member keeps the body valid JSON with a true Content-Length while pushing it past
  // 20000 bytes, so only its size is refused.
  r.push_back({"BodyOverTheCap", raw([](const Desk& d) {
                 std::string body = apiBody(d.code, machineRequest(57));
                 body.insert(1, "\"padding\":\"" + std::string(20000, 'a') + "\",");
                 return post("/api/v1/activations", "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
               }), 413, "too-large", "refused from its Content-Length, before it is read"});
  // A 1 MiB body, declared and sent to the customers' page, whose refusal is not the API's JSON.
  r.push_back({"BodyOfAMegabyte", raw(post("/activate", "Content-Length: 1048576\r\n", std::string(1048576, 'a'))),
               413, nullptr, "the customers' page; the rest of the body is never read"});
  // 16 chunks of 4096 bytes, 64 KiB in all, with no zero-size last chunk.
  r.push_back({"ChunkedBodyThatNeverEnds", raw([](const Desk&) {
                 std::string body;
                 for (int i = 0; i < 16; ++i) body += chunk(4096);  // 64 KiB and no last chunk
                 return post("/api/v1/activations", "Transfer-Encoding: chunked\r\n", body);
               }), 0, nullptr,
               "closed unanswered once past 16 KiB: libmicrohttpd takes no answer while a body arrives, and "
               "reading on would let it run forever"});
  // Sent to the slow server in two parts, its --timeout 2 closing the connection between them.
  r.push_back({"ChunkedBodyThatStalls", [](const Desk& d) {
                 return sendParts(d.slowPort, {post("/api/v1/activations", "Transfer-Encoding: chunked\r\n", chunk(100)),
                                             chunk(100)}, 3500);
               }, 0, nullptr, "closed unanswered after --timeout 2 without a byte", kSlowServer});
  r.push_back({"HeadersDribbledSlowerThanTheTimeout", [](const Desk& d) {
                 return sendParts(d.slowPort, {"GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                                             "Connection: close\r\n\r\n"}, 3500);
               }, 0, nullptr, "closed unanswered after --timeout 2 (libmicrohttpd has no 408)", kSlowServer});
  // The 40-byte body fits the second length; read by the first, the other 38 bytes would start
  // another request.
  r.push_back({"TwoContentLengths", raw(post("/api/v1/activations", "Content-Length: 2\r\nContent-Length: 40\r\n",
                                             "{}" + std::string(38, ' '))),
               400, "bad-input", "a proxy in front might read the other length"});
  // Both framings at once, with a body that is a last chunk.
  r.push_back({"ContentLengthAndChunked", raw(post("/api/v1/activations",
                                                   "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n")),
               400, "bad-input", ""});
  // A header's name with white space before its colon, or a header folded over two lines, is one a
  // proxy in front may read otherwise: the body must never be answered as a second request.
  const auto smuggled = [](const std::string& framing) {
    // The body is a whole activation request of its own, and LENGTH becomes the body's size. A
    // server reading the framing as sent sees one request whose body is not JSON. One that
    // misreads it could answer the inner POST and take a seat, which the ledger check would show.
    return raw([framing](const Desk& d) {
      const std::string inner = apiBody(d.code, machineRequest(58));
      const std::string body = "POST /api/v1/activations HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                               "application/json\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner;
      std::string head = framing;
      // Every framing passed here has "LENGTH" in it.
      head.replace(head.find("LENGTH"), 6, std::to_string(body.size()));
      return post("/api/v1/activations", head, body);
    });
  };
  r.push_back({"SpaceBeforeTheColon", smuggled("Content-Length : LENGTH\r\n"), 400, nullptr, "libmicrohttpd's own 400"});
  r.push_back({"TabBeforeTheColon", smuggled("Content-Length\t: LENGTH\r\n"), 400, nullptr, "libmicrohttpd's own 400"});
  r.push_back({"FoldedHeader", smuggled("X-Note: a\r\n b\r\nContent-Length: LENGTH\r\n"), 400, "bad-input",
               "the fold is joined into one line, as RFC 9112 allows: the body is read whole as its length says, "
               "is no JSON, and nothing in it is answered as a request of its own"});
  // Two Host headers.
  r.push_back({"TwoHosts", raw("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: elsewhere.example\r\n"
                               "Connection: close\r\n\r\n"),
               400, "bad-input", "which host is meant depends on who reads it"});
  // A transfer coding other than chunked.
  r.push_back({"TransferCodingNotChunked", raw(post("/api/v1/activations", "Transfer-Encoding: gzip\r\n", "{}")),
               501, "bad-input", "read to the connection's end otherwise, and answered no sooner"});
  r.push_back({"ThousandsOfQueryArguments", [](const Desk& d) {
                 std::string query;
                 for (int i = 0; i < 2000; ++i) query += "a=1&";
                 // 2000 "a=1&" pairs, 8000 bytes of query, go to the slow server so its short
                 // timeout ends the connection.
                 return sendRaw(d.slowPort, "GET /entitlements?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Connection: close\r\n\r\n");
               }, 0, nullptr,
               "libmicrohttpd runs out of its 64 KiB per connection storing them and answers nothing: the "
               "connection is closed after --timeout, the desk never sees it", kSlowServer});
  // A negative length.
  r.push_back({"NegativeContentLength", raw(post("/api/v1/activations", "Content-Length: -1\r\n", "{}")), 400, nullptr,
               "libmicrohttpd's own 400"});
  // Paths.
  r.push_back({"DotDotInThePath", get("/static/../../../../etc/passwd"), 400, nullptr, "the desk's own check"});
  // The dots are percent-encoded.
  r.push_back({"PercentEncodedDotDot", get("/static/%2e%2e/%2E%2E/%2e%2e/etc/passwd"), 400, nullptr,
               "decoded before the desk's check"});
  r.push_back({"EncodedSlashAndDotDot", get("/static/..%2f..%2f..%2fetc%2fpasswd"), 400, nullptr, ""});
  // ".." as the last segment of a staff path.
  r.push_back({"DotDotAtTheEnd", get("/entitlements/.."), 400, nullptr, ""});
  // An encoded NUL before a file extension.
  r.push_back({"EncodedNulInThePath", get("/api/v1/health%00.css"), 400, "bad-input", ""});
  // An encoded CR LF that would start a Set-Cookie header if copied into a reply.
  r.push_back({"EncodedLineBreakInThePath", get("/entitlements%0d%0aSet-Cookie:%20desk_session=x"), 400, nullptr, ""});
  static const char kRawNul[] = "GET /api/v1/no-such-thing\0/../health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Connection: close\r\n\r\n";
  // Subtracting one from sizeof drops the literal's own terminator, and the pointer-and-length
  // constructor keeps the NUL inside the path.
  r.push_back({"RawNulInThePath", raw(std::string(kRawNul, sizeof kRawNul - 1)), 404, "not-found",
               "libmicrohttpd ends the path at a raw NUL, unseen by the desk: the shorter path is answered"});
  return r;
}

// One fixture and server serve all rows, made once per suite; the slow server and the sessions are
// made only when a row needs them.
class HostileHttp : public ::testing::TestWithParam<HostileRow> {
 protected:
  // desk_.port is set only once the server reports a port, so each test's ASSERT_NE(desk_.port, 0)
  // catches a failed start here.
  static void SetUpTestSuite() {
    fixture_ = new DeskFixture();
    ASSERT_EQ(fixture_->desk({"init"}).status, 0);
    server_ = new DeskServer(*fixture_);
    ASSERT_NE(server_->port(), 0) << server_->log();
    desk_.port = server_->port();
    // Three seats: the API grant and the customer's activation below take two, leaving one free.
    desk_.code = fixture_->addEntitlement(3);
    // The second fixture is dropped at the end of this function; only its code is kept.
    DeskFixture elsewhere;
    ASSERT_EQ(elsewhere.desk({"init"}).status, 0);
    desk_.unknown = elsewhere.addEntitlement(1);
    desk_.request = machineRequest(1);
    const HttpReply granted = httpPost(desk_.port, "/api/v1/activations", kJson, apiBody(desk_.code, desk_.request));
    ASSERT_EQ(granted.status, 200) << granted.body;
    Json::Value value;
    // The grant's reply carries the serial that the license rows ask for.
    std::istringstream(granted.body) >> value;
    desk_.serial = value["serial"].asString();
    // A customer activates in one browser; another opens the sign-in page. A seat stays free.
    const HttpReply form = httpGet(desk_.port, "/activate");
    // The visitor cookie the /activate form sets becomes the customer's browser.
    desk_.customer = sessionCookie(form);
    desk_.customerActivateCsrf = hiddenField(form.body, "csrf");
    std::string type;
    const std::string body = multipartBody({{"csrf", desk_.customerActivateCsrf}, {"code", desk_.code}}, "request",
                                           machineRequest(2), type);
    const HttpReply activated = httpPost(desk_.port, "/activate", type, body, desk_.customer);
    ASSERT_EQ(activated.status, 200) << activated.body;
    const std::size_t href = activated.body.find("href=\"/activate/license/");
    ASSERT_NE(href, std::string::npos);
    // Adding 6 to href skips `href="`, so the link is the path and query up to the closing quote.
    desk_.download = activated.body.substr(href + 6, activated.body.find('"', href + 6) - href - 6);
    // The link works in its own browser, so the 404 rows are refusals of its misuse, not a broken
    // link.
    ASSERT_EQ(httpGet(desk_.port, desk_.download, desk_.customer).status, 200);
    const HttpReply stranger = httpGet(desk_.port, "/sign-in");
    desk_.stranger = sessionCookie(stranger);
    desk_.strangerCsrf = hiddenField(stranger.body, "csrf");
  }

  // Makes what `needs` names, once: signed-in staff and viewer sessions, the slow server.
  static void prepare(int needs) {
    // Users and sign-ins are ledger events, so they are made here, before a test's first export.
    // An empty staff cookie marks them as not yet made.
    if ((needs & kSessions) != 0 && desk_.staff.empty()) {
      addDeskUser(*fixture_, "sam", "staff", "staff password 1");
      addDeskUser(*fixture_, "vic", "viewer", "viewer password 1");
      desk_.staff = signInAs(desk_.port, "sam", "staff password 1", desk_.staffCsrf);
      desk_.viewer = signInAs(desk_.port, "vic", "viewer password 1", desk_.viewerCsrf);
      ASSERT_NE(desk_.staff, "");
      ASSERT_NE(desk_.viewer, "");
    }
    // The slow server serves the same ledger, so the ledger check covers rows sent to it too.
    if ((needs & kSlowServer) != 0 && slowServer_ == nullptr) {
      slowServer_ = new DeskServer(*fixture_, {"--timeout", "2"});
      ASSERT_NE(slowServer_->port(), 0) << slowServer_->log();
      desk_.slowPort = slowServer_->port();
    }
  }

  // Deleting a DeskServer stops it with SIGTERM. desk_ is reset so another suite sharing these
  // statics, such as HostileHttpAtOnce, makes its sessions and slow server afresh.
  static void TearDownTestSuite() {
    delete slowServer_;
    delete server_;
    delete fixture_;
    slowServer_ = nullptr;
    server_ = nullptr;
    fixture_ = nullptr;
    desk_ = Desk();
  }

  static DeskFixture* fixture_;
  static DeskServer* server_;
  static DeskServer* slowServer_;
  static Desk desk_;
};

DeskFixture* HostileHttp::fixture_ = nullptr;
DeskServer* HostileHttp::server_ = nullptr;
DeskServer* HostileHttp::slowServer_ = nullptr;
Desk HostileHttp::desk_;

TEST_P(HostileHttp, GetsItsStatusChangesNothingAndTheDeskServesOn) {
  ASSERT_NE(desk_.port, 0);
  const HostileRow& row = GetParam();
  // Prepared before the export, so the events prepare records are already in `before`.
  prepare(row.needs);
  // An ASSERT in prepare returns only from prepare, so its failure is checked here.
  if (HasFatalFailure()) return;
  // The whole ledger, every event included (sign-ins and failures are events too).
  const ProcessRun before = fixture_->desk({"export"});
  ASSERT_EQ(before.status, 0) << before.err;

  const HttpReply reply = row.send(desk_);
  EXPECT_EQ(reply.status, row.status) << row.why << "\n" << reply.body.substr(0, 300);
  // Rows naming an API error must get a JSON object with that error and a string message.
  if (row.apiError != nullptr) {
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    ASSERT_TRUE(reader->parse(reply.body.data(), reply.body.data() + reply.body.size(), &value, &errors))
        << reply.body;
    EXPECT_EQ(value["error"].asString(), row.apiError);
    EXPECT_TRUE(value["message"].isString());
  }
  // Every redirect must lead to /sign-in.
  if (reply.status == 303) {
    EXPECT_EQ(reply.header("location"), "/sign-in");
  }
  EXPECT_EQ(reply.body.find("root:"), std::string::npos);  // no file of the machine's
  EXPECT_EQ(reply.body.find("BEGIN"), std::string::npos);  // no license

  const ProcessRun after = fixture_->desk({"export"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, before.out) << "the ledger changed";
  // Both servers must still answer; slowPort is 0 until a row starts that server.
  for (const int port : {desk_.port, desk_.slowPort}) {
    if (port == 0) continue;
    const HttpReply health = httpGet(port, "/api/v1/health");
    EXPECT_EQ(health.status, 200) << "port " << port;
    EXPECT_NE(health.body.find("\"status\":\"ok\""), std::string::npos);
  }
}

// Each instance is named by its row's name.
INSTANTIATE_TEST_SUITE_P(Rows, HostileHttp, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<HostileRow>& info) { return std::string(info.param.name); });

// The rows again, all at once from eight threads: the server answers each as it did alone.
class HostileHttpAtOnce : public HostileHttp {};

// Every row but the slow-server ones is sent by each of eight threads, in order. got[t * n + i]
// holds thread t's status for row i, and stays -1 until sent.
TEST_F(HostileHttpAtOnce, TheRowsFromEightThreads) {
  ASSERT_NE(desk_.port, 0);
  // Sessions are made here, since this suite's setup starts fresh; the slow server is not needed.
  prepare(kSessions);
  if (HasFatalFailure()) return;
  const ProcessRun before = fixture_->desk({"export"});
  std::vector<HostileRow> all;
  for (const HostileRow& row : rows()) {
    if ((row.needs & kSlowServer) == 0) all.push_back(row);
  }
  std::vector<int> got(all.size() * 8, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < all.size(); ++i) got[t * all.size() + i] = all[i].send(desk_).status;
    });
  }
  for (std::thread& thread : threads) thread.join();
  // i % n maps each status back to its row.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], all[i % all.size()].status) << all[i % all.size()].name;
  // Eight rounds of every row must leave the ledger as it was.
  EXPECT_EQ(fixture_->desk({"export"}).out, before.out);
  EXPECT_EQ(httpGet(desk_.port, "/api/v1/health").status, 200);
}

}  // namespace
