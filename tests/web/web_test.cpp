// SPDX-License-Identifier: Apache-2.0
// The web desk: its parsers and escaping on their own, then the installed activation-desk serving
// a real ledger on loopback, driven over HTTP as browsers, customers and scripts drive it.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "license/utc_time.h"
#include "support/ledger_forgery.h"
#include "support/requests.h"
#include "support/run_process.h"
#include "web/desk_site.h"
#include "web/desk_server.h"
#include "web/form.h"
#include "web/html.h"
#include "web/http_client.h"
#include "web/http_server.h"
#include "web/visitor_tokens.h"

namespace {

// The path of the page's "Download license" link ("" when it has none).
std::string downloadLink(const std::string& html) {
  const std::size_t at = html.find("href=\"/activate/license/");
  if (at == std::string::npos) return "";
  const std::size_t from = at + 6;
  return html.substr(from, html.find('"', from) - from);
}

// --- the parts ---------------------------------------------------------------------------------

TEST(WebParts, EscapeLeavesNoMarkupAndNoControlCharacter) {
  const struct {
    std::string in, out;
  } rows[] = {
      {"plain", "plain"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a\"b'c&d", "a&quot;b&#39;c&amp;d"},
      {"line\nnext\ttab", "line\nnext\ttab"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"esc\x1b[2J", "esc\xEF\xBF\xBD[2J"},
      {"bad \xC3 utf8", "bad \xEF\xBF\xBD utf8"},
      {"c1 \xC2\x85", "c1 \xEF\xBF\xBD"},
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
      // Format characters and separators are shown, not obeyed.
      {"disk\xE2\x80\xAE" "dcba", "disk\\u202Edcba"},
      {"zero\xE2\x80\x8Bwidth", "zero\\u200Bwidth"},
      {"line\xE2\x80\xA8next", "line\\u2028next"},
      {"tag \xF3\xA0\x81\x81", "tag \\U000E0041"},
      {"bom \xEF\xBB\xBF", "bom \\uFEFF"},
  };
  for (const auto& row : rows) EXPECT_EQ(esc(row.in), row.out) << row.in;
}

// A name in a path: '+' and '@' of an e-mail address, and anything but letters, digits and - . _ ~,
// as %XX, which the server decodes back to the name.
TEST(WebParts, NamesInPathsArePercentEncoded) {
  const struct {
    std::string in, out;
  } rows[] = {
      {"vic", "vic"},
      {"ops.desk_2-x~", "ops.desk_2-x~"},
      {"ops+desk@example.com", "ops%2Bdesk%40example.com"},
      {"a b/c?d#e%", "a%20b%2Fc%3Fd%23e%25"},
      {"Gr\xC3\xBC", "Gr%C3%BC"},
  };
  for (const auto& row : rows) EXPECT_EQ(pathSegment(row.in), row.out) << row.in;
}

TEST(WebParts, FormsAsBrowsersSendThem) {
  Form form;
  std::string error;
  ASSERT_TRUE(parseForm("application/x-www-form-urlencoded", "a=1&b=x+y%21&a=2&empty=&flag", form, error));
  EXPECT_EQ(form["a"].value, "1");  // the first of a repeated name
  EXPECT_EQ(form["b"].value, "x y!");
  EXPECT_TRUE(form.count("empty") && form.count("flag"));

  std::string type;
  const std::string body = multipartBody({{"code", "ABC"}}, "request", "line1\r\n--not-the-boundary\r\n", type);
  ASSERT_TRUE(parseForm(type, body, form, error)) << error;
  EXPECT_EQ(form["code"].value, "ABC");
  EXPECT_TRUE(form["request"].file);
  EXPECT_EQ(form["request"].filename, "activation.dat");
  EXPECT_EQ(form["request"].value, "line1\r\n--not-the-boundary\r\n");
}

TEST(WebParts, MalformedFormsAreRefused) {
  const std::string boundary = "multipart/form-data; boundary=XyZ";
  const struct {
    const char* name;
    std::string type, body;
  } rows[] = {
      {"broken escape", "application/x-www-form-urlencoded", "a=%4"},
      {"escape not hex", "application/x-www-form-urlencoded", "a=%zz"},
      {"not a form", "text/plain", "a=1"},
      {"no boundary", "multipart/form-data", "--XyZ\r\n"},
      {"no part", boundary, "nothing here"},
      {"unterminated part", boundary, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"},
      {"part without name", boundary, "--XyZ\r\nContent-Disposition: form-data\r\n\r\nv\r\n--XyZ--\r\n"},
      {"headers never end", boundary, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n"},
      {"empty", boundary, ""},
  };
  for (const auto& row : rows) {
    Form form;
    std::string error;
    EXPECT_FALSE(parseForm(row.type, row.body, form, error)) << row.name;
    EXPECT_FALSE(error.empty()) << row.name;
  }
}

TEST(WebParts, CookiesAndListenAddresses) {
  EXPECT_EQ(cookieValue("a=1; desk_session=abc; b=2", "desk_session"), "abc");
  EXPECT_EQ(cookieValue("xdesk_session=abc", "desk_session"), "");
  EXPECT_EQ(cookieValue("", "desk_session"), "");

  const struct {
    const char* text;
    bool ok, loopback;
  } rows[] = {
      {"127.0.0.1:8380", true, true},   {"127.8.9.10:0", true, true},  {"localhost:80", true, true},
      {"[::1]:8380", true, true},       {"0.0.0.0:8380", true, false}, {"192.0.2.7:443", true, false},
      {"[2001:db8::1]:443", true, false}, {"::1:8380", false, false},  {"127.0.0.1", false, false},
      {"127.0.0.1:65536", false, false}, {"127.0.0.1:-1", false, false}, {"example.org:80", false, false},
      {":8380", false, false},          {"127.0.0.1:", false, false},
  };
  for (const auto& row : rows) {
    ListenAddress address;
    std::string error;
    EXPECT_EQ(parseListenAddress(row.text, address, error), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(address.loopback, row.loopback) << row.text;
    }
  }
}

// The limits slide: events count for 60 seconds from their time, not until a minute's end. A
// table full of keys with recent events refuses no key it has no history of.
TEST(WebParts, RateLimitsSlideAndNeverFailClosed) {
  RateLimit limit(2, 3);
  EXPECT_TRUE(limit.allow("a", 1000050));
  EXPECT_TRUE(limit.allow("a", 1000055));
  EXPECT_FALSE(limit.allow("a", 1000056));
  EXPECT_TRUE(limit.over("a", 1000061));  // a new minute began at 1000020: still two in the last 60 s
  EXPECT_FALSE(limit.allow("a", 1000109));
  EXPECT_TRUE(limit.allow("a", 1000110));  // the first has left the window
  limit.count("b", 1000110);
  limit.count("c", 1000110);
  EXPECT_FALSE(limit.over("b", 1000110));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limit.allow("new" + std::to_string(i), 1000111)) << i;
  EXPECT_TRUE(limit.allow("a", 1000171) && limit.allow("a", 1000172));  // a, b and c forgotten by now
  EXPECT_TRUE(limit.allow("d", 1000172) && limit.allow("d", 1000172));
  EXPECT_FALSE(limit.allow("d", 1000172));  // kept again once the table had room
  RateLimit none(0);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(none.allow("a", 1000000));
}

// An IPv6 peer commonly holds a whole /64: the limits per address count it as one.
TEST(WebParts, LimitsCountAnIpv6PeerByItsSlash64) {
  EXPECT_EQ(limitedAddress("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(limitedAddress("2001:db8:1:2:3:4:5:6"), limitedAddress("2001:db8:1:2:ffff::1"));
  EXPECT_NE(limitedAddress("2001:db8:1:2::1"), limitedAddress("2001:db8:1:3::1"));
  EXPECT_EQ(limitedAddress("::1"), limitedAddress("::2"));
  EXPECT_EQ(limitedAddress("-"), "-");
  // An IPv4 client of a dual-stack socket is counted as that IPv4 address, not as ::ffff:0:0/64.
  EXPECT_EQ(limitedAddress("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_NE(limitedAddress("::ffff:192.0.2.7"), limitedAddress("::ffff:192.0.2.8"));
}

// A visitor's tokens: good for their purpose, their visitor and their time only. Another key is
// another process's (a restart's): nothing it signed is taken.
TEST(WebParts, VisitorTokensHoldForTheirPurposeVisitorAndTimeOnly) {
  const VisitorTokens tokens, restarted;
  const std::int64_t now = 1700000000;
  const std::string cookie = tokens.newVisitor(), otherCookie = tokens.newVisitor();
  const std::string visitor = tokens.visitor(cookie), other = tokens.visitor(otherCookie);
  ASSERT_EQ(visitor.size(), 64u);
  ASSERT_EQ(other.size(), 64u);
  EXPECT_NE(visitor, other);
  std::string forgedCookie = cookie;
  forgedCookie.back() = forgedCookie.back() == '0' ? '1' : '0';
  for (const std::string& refused : {forgedCookie, restarted.newVisitor(), visitor, visitor + "." + visitor,
                                     std::string(), cookie + "0", cookie.substr(1)}) {
    EXPECT_EQ(tokens.visitor(refused), "") << refused;
  }

  const std::string serial(32, 'a');
  const std::string token = tokens.issue("license " + serial, visitor, now, VisitorTokens::kDownloadLifetime);
  const std::size_t dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  std::string tamperedMac = token, laterExpiry = token;
  tamperedMac[dot + 1] = tamperedMac[dot + 1] == 'f' ? 'e' : 'f';
  laterExpiry.replace(0, dot, std::to_string(now + 100000));
  const struct {
    const char* name;
    std::string token, purpose, visitor;
    std::int64_t at;
    bool valid;
  } rows[] = {
      {"as issued", token, "license " + serial, visitor, now, true},
      {"its last second", token, "license " + serial, visitor, now + VisitorTokens::kDownloadLifetime - 1, true},
      {"expired", token, "license " + serial, visitor, now + VisitorTokens::kDownloadLifetime, false},
      {"another serial", token, "license " + std::string(32, 'b'), visitor, now, false},
      {"another purpose", token, "form /activate", visitor, now, false},
      {"another visitor", token, "license " + serial, other, now, false},
      {"no visitor", token, "license " + serial, "", now, false},
      {"another key", restarted.issue("license " + serial, visitor, now, 600), "license " + serial, visitor, now, false},
      {"signature altered", tamperedMac, "license " + serial, visitor, now, false},
      {"expiry moved later", laterExpiry, "license " + serial, visitor, now, false},
      {"expiry with a leading zero", "0" + token, "license " + serial, visitor, now, false},
      {"no expiry", token.substr(dot), "license " + serial, visitor, now, false},
      {"signature only", token.substr(dot + 1), "license " + serial, visitor, now, false},
      {"empty", "", "license " + serial, visitor, now, false},
      {"expiry too long", std::string(40, '9') + token.substr(dot), "license " + serial, visitor, now, false},
  };
  for (const auto& row : rows) EXPECT_EQ(tokens.valid(row.token, row.purpose, row.visitor, row.at), row.valid) << row.name;
}

// --- the server -------------------------------------------------------------------------------

// --insecure-http is for a TLS proxy in front: the browser is under TLS, and so are the cookies,
// the visitor's and the signed-in session's.
TEST(WebTls, BehindATlsProxyTheCookiesAreSecureToo) {
  DeskFixture fixture;
  ASSERT_EQ(fixture.desk({"init"}).status, 0);
  addDeskUser(fixture, "ada", "admin", "correct horse battery");
  DeskServer server(fixture, {"--insecure-http"});
  ASSERT_NE(server.port(), 0) << server.log();
  const HttpReply page = httpGet(server.port(), "/sign-in");
  ASSERT_EQ(page.cookies.size(), 1u);
  EXPECT_EQ(page.cookies[0].rfind("__Host-desk_visitor=", 0), 0u) << page.cookies[0];
  EXPECT_NE(page.cookies[0].find("; Secure"), std::string::npos) << page.cookies[0];
  const HttpReply signedIn = httpPost(
      server.port(), "/sign-in", "application/x-www-form-urlencoded",
      formBody({{"csrf", hiddenField(page.body, "csrf")}, {"name", "ada"}, {"password", "correct horse battery"}}),
      sessionCookie(page));
  ASSERT_EQ(signedIn.status, 303) << signedIn.body;
  ASSERT_EQ(signedIn.cookies.size(), 1u);
  EXPECT_EQ(signedIn.cookies[0].rfind("__Host-desk_session=", 0), 0u) << signedIn.cookies[0];
  EXPECT_NE(signedIn.cookies[0].find("; Secure"), std::string::npos) << signedIn.cookies[0];
}


// Under TLS: only TLS 1.2 and later are spoken, and the visitor's cookie is Secure and __Host-.
TEST(WebTls, OnlyCurrentProtocolsAndAHostBoundSecureCookie) {
  if (!programInPath("openssl")) GTEST_SKIP() << "no `openssl` in PATH";
  DeskFixture fixture;
  ASSERT_EQ(fixture.desk({"init"}).status, 0);
  const std::string cert = fixture.dir().at("tls.crt"), key = fixture.dir().at("tls.key");
  ASSERT_EQ(runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=127.0.0.1"},
                       Stderr::kCapture)
                .status,
            0);
  DeskServer server(fixture, {"--tls-cert", cert, "--tls-key", key});
  ASSERT_NE(server.port(), 0) << server.log();
  // With input, -quiet waits for the answer; without, the handshake is all.
  const auto client = [&](const std::string& options, const std::string& input) {
    return runProcess({"sh", "-c",
                       "printf '" + input + "' | openssl s_client " + (input.empty() ? "" : "-quiet ") +
                           "-connect 127.0.0.1:" + std::to_string(server.port()) + " " + options},
                      Stderr::kCapture);
  };
  for (const char* old : {"-tls1", "-tls1_1"}) {
    EXPECT_NE(client(std::string(old) + " -cipher DEFAULT@SECLEVEL=0", "").status, 0) << old;
  }
  // TLS 1.2 with forward secrecy and AEAD only: no static RSA key exchange, no CBC, no SHA-1 MAC.
  for (const char* weak : {"AES128-GCM-SHA256", "AES256-SHA", "ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES256-SHA384"}) {
    EXPECT_NE(client(std::string("-tls1_2 -cipher ") + weak, "").status, 0) << weak;
  }
  for (const char* strong : {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305",
                             "-tls1_3"}) {
    const ProcessRun run = client(strong, "");
    EXPECT_EQ(run.status, 0) << strong << "\n" << run.err;
  }
  const ProcessRun page =
      client("-tls1_2", "GET /sign-in HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n");
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_NE(page.out.find("Set-Cookie: __Host-desk_visitor="), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("; Secure"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("Strict-Transport-Security:"), std::string::npos) << page.out;
}


class WebDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fixture_.desk({"init"}).status, 0);
    addDeskUser(fixture_, "ada", "admin", "correct horse battery");
    addDeskUser(fixture_, "sam", "staff", "staff password 1");
    addDeskUser(fixture_, "vic", "viewer", "viewer password 1");
    server_ = std::make_unique<DeskServer>(fixture_);
    ASSERT_NE(server_->port(), 0) << server_->log();
    port_ = server_->port();
  }

  Json::Value api(const std::string& code, const std::string& request, int& status,
                  const std::vector<std::string>& headers = {}) {
    Json::Value body;
    body["code"] = code;
    body["request"] = request;
    const HttpReply reply = httpPost(port_, "/api/v1/activations", "application/json",
                                     Json::writeString(Json::StreamWriterBuilder(), body), "", headers);
    status = reply.status;
    Json::Value parsed;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(reply.body.data(), reply.body.data() + reply.body.size(), &parsed, &errors))
        << reply.body;
    return parsed;
  }

  std::string entitlementsJson() { return fixture_.desk({"--json", "entitlement", "list"}).out; }

  DeskFixture fixture_;
  std::unique_ptr<DeskServer> server_;
  int port_ = 0;
};

TEST_F(WebDesk, EveryAnswerCarriesTheSecurityHeaders) {
  for (const char* path : {"/sign-in", "/activate", "/no-such-page", "/static/desk.css", "/api/v1/health"}) {
    const HttpReply reply = httpGet(port_, path);
    ASSERT_NE(reply.status, 0) << path;
    const std::string& policy = reply.header("content-security-policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << path;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << path;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << path;
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << path;
    EXPECT_EQ(reply.header("referrer-policy"), "no-referrer") << path;
  }
  // The server's own refusals, made before the desk sees the request, carry them too.
  const HttpReply refused = sendRaw(port_, "GET /sign-in HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n"
                                           "Connection: close\r\n\r\n");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.header("content-security-policy").find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(refused.header("x-frame-options"), "DENY");
  const HttpReply page = httpGet(port_, "/sign-in");
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  EXPECT_EQ(page.body.find("style="), std::string::npos);
  ASSERT_EQ(page.cookies.size(), 1u);
  EXPECT_NE(page.cookies[0].find("HttpOnly"), std::string::npos);
  EXPECT_NE(page.cookies[0].find("SameSite=Strict"), std::string::npos);
}

TEST_F(WebDesk, SignInOutAndTheEventsTheyLeave) {
  std::string csrf;
  EXPECT_EQ(signInAs(port_, "ada", "wrong password", csrf), "");
  EXPECT_EQ(signInAs(port_, "nobody", "correct horse battery", csrf), "");
  const std::string cookie = signInAs(port_, "ada", "correct horse battery", csrf);
  ASSERT_NE(cookie, "");
  ASSERT_NE(csrf, "");
  EXPECT_EQ(httpGet(port_, "/entitlements", cookie).status, 200);
  EXPECT_EQ(httpGet(port_, "/entitlements").status, 303);  // no cookie: to the sign-in page
  EXPECT_EQ(httpGet(port_, "/entitlements", "desk_session=" + std::string(64, 'a')).status, 303);

  const HttpReply out = httpPost(port_, "/sign-out", "application/x-www-form-urlencoded",
                                 formBody({{"csrf", csrf}}), cookie);
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(httpGet(port_, "/entitlements", cookie).status, 303);  // the old cookie is dead

  const std::string log = fixture_.desk({"--json", "log"}).out;
  EXPECT_NE(log.find("\"sign-in-failed\""), std::string::npos);
  EXPECT_NE(log.find("\"sign-in\""), std::string::npos);
  EXPECT_NE(log.find("\"sign-out\""), std::string::npos);
  EXPECT_EQ(log.find("wrong password"), std::string::npos);  // never a password
  EXPECT_EQ(fixture_.desk({"log", "--verify"}).status, 0);
}

// Only failures count, and others' failures never lock a user out: wrong passwords for a name from
// ten addresses leave its right password working from another; an address that failed for that
// name, or failed too often, waits.
TEST_F(WebDesk, WrongPasswordsInANameNeverLockItsUserOut) {
  const auto signIn = [&](const std::string& from, const std::string& name, const std::string& password) {
    ClientAddress address(from);
    const HttpReply form = httpGet(port_, "/sign-in");
    const std::string cookie = sessionCookie(form);
    return httpPost(port_, "/sign-in", "application/x-www-form-urlencoded",
                    formBody({{"csrf", hiddenField(form.body, "csrf")}, {"name", name}, {"password", password}}),
                    cookie)
        .status;
  };
  EXPECT_EQ(signIn("127.0.0.30", "ada", "correct horse battery"), 303);  // successes are not counted
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(signIn("127.0.0." + std::to_string(40 + i), "ada", "wrong password"), 401) << i;
  }
  EXPECT_EQ(signIn("127.0.0.30", "ada", "correct horse battery"), 303);
  EXPECT_EQ(signIn("127.0.0.40", "ada", "correct horse battery"), 429);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(signIn("127.0.0.60", "sam", "wrong password " + std::to_string(i)), 401);
  EXPECT_EQ(signIn("127.0.0.60", "vic", "viewer password 1"), 429);
  EXPECT_EQ(signIn("127.0.0.61", "vic", "viewer password 1"), 303);
}

// A repeated suspend or resume, or a change of a code no entitlement has, is refused with its
// sentence (409) or as not found (404), never as a fault of the ledger; an entitlement whose term
// is over says so.
TEST_F(WebDesk, RefusalsOfChangesAreNotFaultsAndAnEndedEntitlementSaysSo) {
  std::string csrf;
  const std::string cookie = signInAs(port_, "sam", "staff password 1", csrf);
  const std::string code = fixture_.addEntitlement(1);
  const auto post = [&](const std::string& path) {
    return httpPost(port_, path, "application/x-www-form-urlencoded", formBody({{"csrf", csrf}}), cookie);
  };
  EXPECT_EQ(post("/entitlements/" + code + "/suspend").status, 303);
  const HttpReply again = post("/entitlements/" + code + "/suspend");
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find("is suspended already."), std::string::npos);
  EXPECT_EQ(post("/entitlements/" + code + "/resume").status, 303);
  EXPECT_EQ(post("/entitlements/" + code + "/resume").status, 409);
  EXPECT_EQ(server_->log().find("not suspended"), std::string::npos) << server_->log();  // no fault logged

  forgeEnded(fixture_.ledgerPath(), code);
  const HttpReply page = httpGet(port_, "/entitlements/" + code, cookie);
  EXPECT_NE(page.body.find("<span class=\"badge bad\">ended</span>"), std::string::npos);
  EXPECT_NE(fixture_.desk({"--json", "entitlement", "show", code}).out.find("\"status\":\"ended\""),
            std::string::npos);
  EXPECT_NE(fixture_.desk({"entitlement", "list"}).out.find("1 seats  ended  "), std::string::npos)
      << fixture_.desk({"entitlement", "list"}).out;
}

TEST_F(WebDesk, ChangesNeedTheFormTokenAndARoleThatMayChange) {
  std::string staffCsrf, viewerCsrf;
  const std::string staff = signInAs(port_, "sam", "staff password 1", staffCsrf);
  const std::string viewer = signInAs(port_, "vic", "viewer password 1", viewerCsrf);
  ASSERT_NE(staff, "");
  ASSERT_NE(viewer, "");
  const auto add = [&](const std::string& cookie, const std::string& csrf) {
    return httpPost(port_, "/entitlements", "application/x-www-form-urlencoded",
                    formBody({{"csrf", csrf}, {"licensee", "Acme"}, {"seats", "2"}}), cookie);
  };
  const std::string before = entitlementsJson();
  EXPECT_EQ(add(staff, "").status, 403);                 // no token
  EXPECT_EQ(add(staff, viewerCsrf).status, 403);         // another session's token
  EXPECT_EQ(add(viewer, viewerCsrf).status, 403);        // a viewer
  EXPECT_EQ(add("", staffCsrf).status, 403);             // no session
  EXPECT_EQ(httpGet(port_, "/users", staff).status, 403);  // users are for admins
  EXPECT_EQ(entitlementsJson(), before);

  const HttpReply added = add(staff, staffCsrf);
  EXPECT_EQ(added.status, 303);
  EXPECT_EQ(added.header("location").rfind("/entitlements/", 0), 0u);
  EXPECT_NE(entitlementsJson(), before);
  // A viewer sees the page, with no form that changes anything.
  const HttpReply seen = httpGet(port_, added.header("location"), viewer);
  EXPECT_EQ(seen.status, 200);
  EXPECT_NE(seen.body.find("Acme"), std::string::npos);
  EXPECT_EQ(seen.body.find("/change\""), std::string::npos);
  EXPECT_EQ(seen.body.find("/suspend\""), std::string::npos);
}

TEST_F(WebDesk, AUserChangedWithTheCommandLineIsSignedOutAtOnceEvenIfChangedBack) {
  std::string csrf;
  const std::string viewer = signInAs(port_, "vic", "viewer password 1", csrf);
  ASSERT_NE(viewer, "");
  const std::string file = fixture_.dir().at("new_password");
  std::ofstream(file) << "viewer password 2\n";
  ASSERT_EQ(fixture_.desk({"user", "passwd", "vic", "--password-file", file}).status, 0);
  EXPECT_EQ(httpGet(port_, "/entitlements", viewer).status, 303);  // to the sign-in page

  const std::string staff = signInAs(port_, "sam", "staff password 1", csrf);
  ASSERT_NE(staff, "");
  ASSERT_EQ(fixture_.desk({"user", "disable", "sam"}).status, 0);
  // The row set back behind the desk's back does not bring the session back: the session's user is
  // read as the events made them.
  sql(fixture_.ledgerPath(), "UPDATE users SET disabled = 0 WHERE name = 'sam'");
  EXPECT_EQ(httpGet(port_, "/entitlements", staff).status, 503);
  sql(fixture_.ledgerPath(), "UPDATE users SET disabled = 1 WHERE name = 'sam'");
  EXPECT_EQ(httpGet(port_, "/entitlements", staff).status, 303);
  const std::string before = entitlementsJson();
  EXPECT_EQ(httpPost(port_, "/entitlements", "application/x-www-form-urlencoded",
                     formBody({{"csrf", csrf}, {"licensee", "Acme"}, {"seats", "2"}}), staff)
                .status,
            403);
  EXPECT_EQ(entitlementsJson(), before);

  // Changed and changed back before the session's next request: signed out all the same.
  ASSERT_EQ(fixture_.desk({"user", "enable", "sam"}).status, 0);
  const std::vector<std::vector<std::string>> changes[] = {
      {{"user", "disable", "sam"}, {"user", "enable", "sam"}},
      {{"user", "role", "sam", "--role", "viewer"}, {"user", "role", "sam", "--role", "staff"}},
  };
  for (const auto& change : changes) {
    const std::string again = signInAs(port_, "sam", "staff password 1", csrf);
    ASSERT_NE(again, "");
    EXPECT_EQ(httpGet(port_, "/entitlements", again).status, 200);
    for (const std::vector<std::string>& args : change) ASSERT_EQ(fixture_.desk(args).status, 0);
    EXPECT_EQ(httpGet(port_, "/entitlements", again).status, 303) << change[0][1];
  }
}

TEST_F(WebDesk, ARequestFileWithWindowsLineBreaksIsOpenedAndGranted) {
  const std::string code = fixture_.addEntitlement(1);
  std::string csrf;
  const std::string staff = signInAs(port_, "sam", "staff password 1", csrf);
  ASSERT_NE(staff, "");
  std::string base64;
  for (char c : machineRequest(5)) {
    if (c != '\n') base64 += c;
  }
  std::string file;
  for (std::size_t at = 0; at < base64.size(); at += 76) file += base64.substr(at, 76) + "\r\n";
  std::string type;
  const std::string body = multipartBody({{"csrf", csrf}, {"entitlement", code}}, "request", file, type);
  const HttpReply report = httpPost(port_, "/requests", type, body, staff);
  ASSERT_EQ(report.status, 200) << report.body;
  // The browser sends the hidden field back with its line breaks as CR LF.
  std::string carried;
  for (char c : hiddenField(report.body, "request")) carried += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const HttpReply granted = httpPost(port_, "/requests/grant", "application/x-www-form-urlencoded",
                                     formBody({{"csrf", csrf}, {"request", carried}, {"entitlement", code}}), staff);
  EXPECT_EQ(granted.status, 200) << granted.body;
  EXPECT_NE(granted.body.find("class=\"notice granted\""), std::string::npos);
}

// What support reads of a seat, a license and the events, each value as hostile as a request
// or a licensee may make it: the machine's address and disk before its fingerprints, the license's
// state and a download named after the licensee, the grant in words; everything escaped.
TEST_F(WebDesk, SupportSeesMachinesLicensesAndEventsInWordsEscaped) {
  const std::string licensee = "<i>M\xC3\xBCller\" & Co</i>";
  const ProcessRun added = fixture_.desk({"--json", "entitlement", "add", "--licensee", licensee, "--seats", "1"});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string code = added.out.substr(added.out.find("\"code\":\"") + 8, 29);
  StringMembers device = sampleDevice();
  device["diskInfo"] = "<b>WD\"&1";
  int status = 0;
  const Json::Value granted = api(code, sealedUnder(requestDocument(device)), status);
  ASSERT_EQ(status, 200) << granted;
  const std::string serial = granted["serial"].asString();
  std::string csrf;
  const std::string staff = signInAs(port_, "sam", "staff password 1", csrf);
  ASSERT_NE(staff, "");

  const std::string disk = "<code>&lt;b&gt;WD&quot;&amp;1</code>";
  const HttpReply page = httpGet(port_, "/entitlements/" + code, staff);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("<b>WD"), std::string::npos);
  EXPECT_EQ(page.body.find("<i>M"), std::string::npos);
  const std::size_t address = page.body.find("<code>00-1A-2B-3C-4D-5E</code>");
  EXPECT_LT(address, page.body.find(disk));
  EXPECT_LT(page.body.find(disk), page.body.find(fingerprintOf("00-1A-2B-3C-4D-5E")));
  EXPECT_NE(page.body.find("class=\"badge license-live good\">live<"), std::string::npos);

  const HttpReply log = httpGet(port_, "/log?entitlement=" + code, staff);
  EXPECT_NE(log.body.find("a new seat, for machine <code>00-1A-2B-3C-4D-5E</code>, disk " + disk + "; never expires."),
            std::string::npos)
      << log.body;
  EXPECT_NE(log.body.find("Added the entitlement for <b>&lt;i&gt;M\xC3\xBCller&quot; &amp; Co&lt;/i&gt;</b>"),
            std::string::npos);

  const HttpReply download = httpGet(port_, "/licenses/" + serial, staff);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.header("content-disposition"), "attachment; filename=\"i_M_ller_Co_i-" + serial +
                                                        ".lic\"; filename*=UTF-8''i_M%C3%BCller_Co_i-" + serial + ".lic");
}

TEST_F(WebDesk, TheApiGrantsOnceAndAgainTheSameAndRefusesWithStableCodes) {
  const std::string code = fixture_.addEntitlement(1);
  int status = 0;
  const std::string request1 = machineRequest(1), request2 = machineRequest(2);
  const Json::Value first = api(code, request1, status);
  ASSERT_EQ(status, 200) << first;
  EXPECT_EQ(first["outcome"].asString(), "seated");
  const Json::Value again = api(code, request1, status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(again["outcome"].asString(), "same");
  EXPECT_EQ(again["license"].asString(), first["license"].asString());
  EXPECT_EQ(fixture_.desk({"license", first["serial"].asString()}).out, first["license"].asString());

  const struct {
    const char* name;
    std::string code, request;
    int status;
    const char* error;
  } rows[] = {
      {"full", code, request2, 409, "no-free-seat"},
      {"unknown code", "00000-00000-00000-00000-00000", request1, 404, "unknown-code"},
      {"not a code", "hello", request1, 404, "unknown-code"},
      {"not a request", code, "bm90IGEgcmVxdWVzdA==", 400, "not-a-request"},
      {"empty request", code, "", 400, "not-a-request"},
  };
  for (const auto& row : rows) {
    const Json::Value refused = api(row.code, row.request, status);
    EXPECT_EQ(status, row.status) << row.name;
    EXPECT_EQ(refused["error"].asString(), row.error) << row.name;
    EXPECT_TRUE(refused["message"].isString()) << row.name;
  }
  ASSERT_EQ(fixture_.desk({"entitlement", "suspend", code}).status, 0);
  EXPECT_EQ(api(code, request1, status)["error"].asString(), "suspended");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(fixture_.desk({"log", "--verify"}).status, 0);
}

TEST_F(WebDesk, ACustomerActivatesAndOnlyThatBrowserDownloads) {
  const std::string code = fixture_.addEntitlement(1);
  const HttpReply form = httpGet(port_, "/activate");
  const std::string cookie = sessionCookie(form);
  std::string type;
  const std::string body = multipartBody({{"csrf", hiddenField(form.body, "csrf")}, {"code", code}}, "request",
                                         machineRequest(3), type);
  const HttpReply done = httpPost(port_, "/activate", type, body, cookie);
  ASSERT_EQ(done.status, 200) << done.body;
  const std::string path = downloadLink(done.body);
  ASSERT_EQ(path.rfind("/activate/license/", 0), 0u) << done.body;
  const HttpReply license = httpGet(port_, path, cookie);
  EXPECT_EQ(license.status, 200);
  EXPECT_NE(license.header("content-disposition").find("attachment"), std::string::npos);
  EXPECT_NE(license.body.find("BEGIN"), std::string::npos);
  const HttpReply elsewhere = httpGet(port_, path);  // another browser
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_NE(elsewhere.body.find("This license is not yours to download in this browser. Activate again to get it."),
            std::string::npos);
  const std::size_t token = path.find("token=");
  ASSERT_NE(token, std::string::npos);
  // The access log has the download's path, not its token.
  EXPECT_NE(server_->log().find(path.substr(0, token - 1)), std::string::npos) << server_->log();
  EXPECT_EQ(server_->log().find(path.substr(token + 6)), std::string::npos);

  // Without its form token the same post changes nothing; a full entitlement is said plainly.
  EXPECT_EQ(httpPost(port_, "/activate", type, body).status, 403);
  const std::string other = multipartBody({{"csrf", hiddenField(form.body, "csrf")}, {"code", code}}, "request",
                                          machineRequest(4), type);
  const HttpReply full = httpPost(port_, "/activate", type, other, cookie);
  EXPECT_EQ(full.status, 409);
  EXPECT_NE(full.body.find("All seats of this entitlement are taken"), std::string::npos);
  EXPECT_EQ(full.body.find("ledger"), std::string::npos);  // nothing of the desk's own files
}

// However many licenses one browser activates, each link downloads its own: the desk keeps no
// list of them that could fill up.
TEST_F(WebDesk, EveryActivationInOneBrowserDownloadsItsLicense) {
  DeskServer unlimited(fixture_, {"--activation-limit", "0"});
  ASSERT_NE(unlimited.port(), 0) << unlimited.log();
  const int machines = 101;
  const std::string code = fixture_.addEntitlement(machines);
  const HttpReply form = httpGet(unlimited.port(), "/activate");
  const std::string cookie = sessionCookie(form);
  std::vector<std::string> links;
  for (int n = 1; n <= machines; ++n) {
    std::string type;
    const std::string body = multipartBody({{"csrf", hiddenField(form.body, "csrf")}, {"code", code}}, "request",
                                           machineRequest(n), type);
    const HttpReply done = httpPost(unlimited.port(), "/activate", type, body, cookie);
    ASSERT_EQ(done.status, 200) << "machine " << n << ": " << done.body;
    links.push_back(downloadLink(done.body));
  }
  std::set<std::string> licenses;
  for (const std::string& link : links) {
    const HttpReply license = httpGet(unlimited.port(), link, cookie);
    EXPECT_EQ(license.status, 200) << link;
    licenses.insert(license.body);
  }
  EXPECT_EQ(licenses.size(), static_cast<std::size_t>(machines));
  const std::string last = links.back().substr(18, 32);
  EXPECT_EQ(httpGet(unlimited.port(), links.back(), cookie).body, fixture_.desk({"license", last}).out);
}


// The sentence beside a field of the terms' form ("" for none), by the id it is given.
std::string fieldError(const std::string& html, const std::string& name) {
  const std::string marker = "id=\"terms-" + name + "-error\">";
  const std::size_t at = html.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t start = at + marker.size();
  return html.substr(start, html.find('<', start) - start);
}

const char* const kTermsFieldNames[] = {"licensee", "seats", "features", "bind",    "match",
                                        "ends",     "lease", "order",    "contact", "notes"};

// What a field of the terms' form holds, escaped as the page writes it: an input's value or a
// text area's text.
std::string typedValue(const std::string& html, const std::string& name) {
  const std::string area = "<textarea id=\"terms-" + name + "\"";
  const std::size_t at = html.find(area);
  if (at == std::string::npos) return hiddenField(html, name);
  const std::size_t start = html.find(">\n", at) + 2;  // the line break a browser drops
  return html.substr(start, html.find("</textarea>", start) - start);
}

// A refused form comes back with every value as typed and every problem beside its field, in the
// form's words: no option of the command line. Fixed where it was wrong, it adds the entitlement
// as typed.
TEST_F(WebDesk, ARefusedTermsFormKeepsEveryValueAndMarksEachProblemBesideItsField) {
  std::string csrf;
  const std::string staff = signInAs(port_, "sam", "staff password 1", csrf);
  ASSERT_NE(staff, "");
  using Fields = std::map<std::string, std::string>;
  const Fields good = {{"licensee", "Acme"}, {"seats", "2"},          {"features", "pro reports"},
                       {"bind", "device, first"}, {"match", "1"},   {"ends", "2099-06-30"},
                       {"lease", "30"},          {"order", "PO 7"},  {"contact", "buyer@example.com"},
                       {"notes", "Paid <in full>.\r\nRenew in March."}};
  const struct {
    const char* name;
    Fields changed;
    std::set<std::string> refused;
  } rows[] = {
      {"a component that is none", {{"bind", "device,mac"}}, {"bind"}},
      {"a component twice", {{"bind", "device device"}}, {"bind"}},
      {"an end already past", {{"ends", "2020-01-01"}}, {"ends"}},
      {"an end that is no date", {{"ends", "next spring"}}, {"ends"}},
      {"more to match than bound", {{"match", "3"}}, {"match"}},
      {"a lease of no days", {{"lease", "0"}}, {"lease"}},
      {"no seats", {{"seats", "0"}}, {"seats"}},
      {"a feature of other characters", {{"features", "pro re/ports"}}, {"features"}},
      {"a feature twice", {{"features", "pro pro"}}, {"features"}},
      {"a licensee with a hidden character", {{"licensee", "Acme\xE2\x80\xAE"}}, {"licensee"}},
      {"no licensee", {{"licensee", ""}}, {"licensee"}},
      {"a contact that is no address", {{"contact", "buyer at example.com"}}, {"contact"}},
      {"an order of two lines", {{"order", "PO\n7"}}, {"order"}},
      {"notes with a control character", {{"notes", "paid\x1b[2J"}}, {"notes"}},
      {"five at once",
       {{"licensee", ""}, {"seats", "0"}, {"features", "a/b"}, {"bind", "device,mac"}, {"ends", "2020-01-01"},
        {"contact", "@"}},
       {"licensee", "seats", "features", "bind", "ends", "contact"}},
  };
  const std::string before = entitlementsJson();
  for (const auto& row : rows) {
    Fields typed = good;
    for (const auto& [name, value] : row.changed) typed[name] = value;
    std::vector<std::pair<std::string, std::string>> body = {{"csrf", csrf}};
    body.insert(body.end(), typed.begin(), typed.end());
    const HttpReply reply = httpPost(port_, "/entitlements", "application/x-www-form-urlencoded", formBody(body), staff);
    EXPECT_EQ(reply.status, 400) << row.name;
    for (const char* name : kTermsFieldNames) {
      std::string expected = typed[name];  // the notes' lines sent ended by CR LF, shown with LF
      if (std::string(name) == "notes") expected.erase(std::remove(expected.begin(), expected.end(), '\r'), expected.end());
      EXPECT_EQ(typedValue(reply.body, name), esc(expected)) << row.name << ": " << name;
      const std::string error = fieldError(reply.body, name);
      EXPECT_EQ(!error.empty(), row.refused.count(name) == 1) << row.name << ": " << name << ": " << error;
    }
    EXPECT_EQ(reply.body.find("--"), std::string::npos) << row.name << "\n" << reply.body;
  }
  EXPECT_EQ(entitlementsJson(), before);

  // Only the field named changed: the entitlement has every other term as typed.
  std::vector<std::pair<std::string, std::string>> fixed = {{"csrf", csrf}};
  fixed.insert(fixed.end(), good.begin(), good.end());
  const HttpReply added = httpPost(port_, "/entitlements", "application/x-www-form-urlencoded", formBody(fixed), staff);
  ASSERT_EQ(added.status, 303) << added.body;
  const std::string code = added.header("location").substr(14);
  const std::string shown = fixture_.desk({"--json", "entitlement", "show", code}).out;
  for (const char* term : {"\"lease\":\"30d\"", "\"match\":1", "\"ends\":\"2099-06-30T23:59:59Z\"", "\"first\"",
                           "\"contact\":\"buyer@example.com\"", "\"notes\":\"Paid <in full>.\\nRenew in March.\"",
                           "\"order\":\"PO 7\""}) {
    EXPECT_NE(shown.find(term), std::string::npos) << term << "\n" << shown;
  }
  // The page shows them escaped, the notes' lines kept, the contact a mail link.
  const HttpReply page = httpGet(port_, "/entitlements/" + code, staff);
  EXPECT_NE(page.body.find("<dd class=\"notes\">Paid &lt;in full&gt;.\nRenew in March.</dd>"), std::string::npos);
  EXPECT_NE(page.body.find("<a href=\"mailto:buyer@example.com\">buyer@example.com</a>"), std::string::npos);
}

// An entitlement whose term is over may still be noted from its page: its form, as the page fills
// it, with notes is taken, for notes are no term; with one more seat too it is refused for the end.
TEST_F(WebDesk, AnEndedEntitlementIsStillNotedFromItsPage) {
  std::string csrf;
  const std::string cookie = signInAs(port_, "sam", "staff password 1", csrf);
  ASSERT_NE(cookie, "");
  const std::string code = fixture_.addEntitlement(1);
  forgeEnded(fixture_.ledgerPath(), code);
  const HttpReply page = httpGet(port_, "/entitlements/" + code, cookie);
  const auto change = [&](const std::string& seats) {
    std::vector<std::pair<std::string, std::string>> fields = {{"csrf", csrf}};
    for (const char* name : kTermsFieldNames) fields.emplace_back(name, typedValue(page.body, name));
    for (auto& [name, value] : fields) {
      if (name == "notes") value = "Wants to renew.";
      if (name == "seats") value = seats;
    }
    return httpPost(port_, "/entitlements/" + code + "/change", "application/x-www-form-urlencoded",
                    formBody(fields), cookie);
  };
  const HttpReply more = change("2");
  EXPECT_EQ(more.status, 400);
  EXPECT_NE(fieldError(more.body, "ends").find("already past"), std::string::npos) << more.body;
  EXPECT_EQ(change("1").status, 303);
  const std::string shown = fixture_.desk({"--json", "entitlement", "show", code}).out;
  EXPECT_NE(shown.find("\"notes\":\"Wants to renew.\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"seats\":1,"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"termsVersion\":1,"), std::string::npos) << shown;
}

// The change of terms: refused, its form shows every edit as typed with the problem beside its
// field, the seats too when fewer than count; the moves and grace, which the form does not show,
// stay as they were when it is taken.
TEST_F(WebDesk, ARefusedChangeOfTermsKeepsEveryEdit) {
  std::string csrf;
  const std::string staff = signInAs(port_, "sam", "staff password 1", csrf);
  ASSERT_NE(staff, "");
  const std::string code = fixture_.addEntitlement(2, {"--moves", "5/30d", "--grace", "2d"});
  int status = 0;
  api(code, machineRequest(1), status);
  ASSERT_EQ(status, 200);
  api(code, machineRequest(2), status);
  ASSERT_EQ(status, 200);
  const auto change = [&](const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<std::pair<std::string, std::string>> body = {{"csrf", csrf}};
    body.insert(body.end(), fields.begin(), fields.end());
    return httpPost(port_, "/entitlements/" + code + "/change", "application/x-www-form-urlencoded", formBody(body),
                    staff);
  };
  const std::vector<std::pair<std::string, std::string>> edits = {
      {"licensee", "Renamed GmbH"}, {"features", "gold"}, {"bind", "device,disk"}, {"match", "1"}, {"lease", "14"}};
  const struct {
    const char* name;
    std::string seats, ends;
    int status;
    const char* field;
    const char* words;
  } rows[] = {
      {"an end already past", "2", "2001-02-03", 400, "ends", "already past"},
      {"fewer seats than held", "1", "2099-01-01", 409, "seats", "release 1 of the held ones first"},
  };
  const std::string before = fixture_.desk({"--json", "entitlement", "show", code}).out;
  for (const auto& row : rows) {
    auto fields = edits;
    fields.emplace_back("seats", row.seats);
    fields.emplace_back("ends", row.ends);
    const HttpReply reply = change(fields);
    EXPECT_EQ(reply.status, row.status) << row.name;
    for (const auto& [name, value] : fields) EXPECT_EQ(hiddenField(reply.body, name), value) << row.name << ": " << name;
    EXPECT_NE(fieldError(reply.body, row.field).find(row.words), std::string::npos) << row.name << "\n" << reply.body;
    EXPECT_EQ(reply.body.find("--"), std::string::npos) << row.name;
  }
  EXPECT_EQ(fixture_.desk({"--json", "entitlement", "show", code}).out, before);

  auto fields = edits;
  fields.emplace_back("seats", "3");
  ASSERT_EQ(change(fields).status, 303);
  const std::string shown = fixture_.desk({"--json", "entitlement", "show", code}).out;
  for (const char* term : {"\"licensee\":\"Renamed GmbH\"", "\"moves\":\"5/30d\"", "\"grace\":\"2d\"", "\"lease\":\"14d\""}) {
    EXPECT_NE(shown.find(term), std::string::npos) << term << "\n" << shown;
  }
}

// Release, Suspend, Disable and Replace lead to a page that says what will happen and asks; the
// page changes nothing, its form carries the session's token (without which nothing is done
// either) and a link leads back.
TEST_F(WebDesk, ChangesThatCannotBeTakenBackAskFirst) {
  std::string csrf;
  const std::string admin = signInAs(port_, "ada", "correct horse battery", csrf);
  ASSERT_NE(admin, "");
  const std::string leased = fixture_.addEntitlement(1, {"--lease", "30d"});
  const std::string forever = fixture_.addEntitlement(1);
  int status = 0;
  const Json::Value seated = api(leased, machineRequest(1), status);
  ASSERT_EQ(status, 200);
  const std::string until = seated["expires"].asString().substr(0, 10);
  api(forever, machineRequest(2), status);
  ASSERT_EQ(status, 200);
  const std::string replace = "/requests/replace?" + formBody({{"request", machineRequest(3)},
                                                               {"entitlement", forever}, {"replace", "1"}});
  ASSERT_EQ(fixture_.desk({"token", "add", "build-bot", "--role", "staff"}).status, 0);
  const struct {
    const char* name;
    std::string button;  // the page with the button
    std::string asks;    // the page the button leads to
    std::string action;  // where its form posts
    std::vector<std::string> says;
    std::vector<std::pair<std::string, std::string>> fields;
  } rows[] = {
      {"release", "/entitlements/" + leased, "/entitlements/" + leased + "/seats/1/release",
       "/entitlements/" + leased + "/seats/1/release",
       {"Release seat 1 of entitlement", "keeps its license until " + until}, {}},
      // Each entitlement's first seat is its seat 1.
      {"release for ever", "/entitlements/" + forever, "/entitlements/" + forever + "/seats/1/release",
       "/entitlements/" + forever + "/seats/1/release", {"Release seat 1 of " + forever + "?", "keeps its license for ever"}, {}},
      {"suspend", "/entitlements/" + leased, "/entitlements/" + leased + "/suspend", "/entitlements/" + leased + "/suspend",
       {"No license is granted under it", "stay valid until they expire"}, {}},
      {"disable", "/users", "/users/vic/disable", "/users/vic/disable", {"Disable user <strong>vic</strong>", "can no longer sign in"}, {}},
      {"revoke", "/users", "/tokens/1/revoke", "/tokens/1/revoke",
       {"Revoke API token <strong>1</strong> (build-bot, staff)", "The API refuses it from its next request on"}, {}},
      {"replace", "", replace, "/requests/grant",
       {"Replace seat 1 of entitlement", "keeps its license for ever", "this is a move"},
       {{"entitlement", forever}, {"replace", "1"}}},
  };
  for (const auto& row : rows) {
    if (!row.button.empty()) {
      const HttpReply page = httpGet(port_, row.button, admin);
      EXPECT_NE(page.body.find("method=\"get\" action=\"" + row.asks + "\""), std::string::npos) << row.name;
    }
    const std::string ledgerBefore = fixture_.desk({"--json", "log"}).out;
    const HttpReply asked = httpGet(port_, row.asks, admin);
    ASSERT_EQ(asked.status, 200) << row.name << "\n" << asked.body;
    for (const std::string& words : row.says) EXPECT_NE(asked.body.find(words), std::string::npos) << row.name << ": " << words;
    EXPECT_NE(asked.body.find("method=\"post\" action=\"" + row.action + "\""), std::string::npos) << row.name;
    EXPECT_EQ(hiddenField(asked.body, "csrf"), csrf) << row.name;
    EXPECT_NE(asked.body.find(">Cancel</a>"), std::string::npos) << row.name;
    EXPECT_EQ(fixture_.desk({"--json", "log"}).out, ledgerBefore) << row.name;
    for (const auto& [name, value] : row.fields) EXPECT_EQ(hiddenField(asked.body, name), value) << row.name;
    EXPECT_EQ(hiddenField(asked.body, "request").empty(), row.fields.empty()) << row.name;

    std::vector<std::pair<std::string, std::string>> posted = row.fields;
    if (!row.fields.empty()) posted.emplace_back("request", machineRequest(3));
    EXPECT_EQ(httpPost(port_, row.action, "application/x-www-form-urlencoded", formBody(posted), admin).status, 403)
        << row.name;
    EXPECT_EQ(fixture_.desk({"--json", "log"}).out, ledgerBefore) << row.name;
    if (std::string(row.name) == "release for ever") continue;  // its seat is replaced below
    posted.emplace_back("csrf", csrf);
    const HttpReply done = httpPost(port_, row.action, "application/x-www-form-urlencoded", formBody(posted), admin);
    EXPECT_LT(done.status, 400) << row.name << "\n" << done.body;
    EXPECT_NE(fixture_.desk({"--json", "log"}).out, ledgerBefore) << row.name;
  }
  EXPECT_NE(fixture_.desk({"--json", "entitlement", "show", leased}).out.find("\"status\":\"suspended\""),
            std::string::npos);
  EXPECT_NE(fixture_.desk({"--json", "user", "list"}).out.find("\"disabled\":true"), std::string::npos);
  EXPECT_NE(fixture_.desk({"--json", "token", "list"}).out.find("\"revoked\":\""), std::string::npos);
}

// --- users and API tokens ---------------------------------------------------------------------

// The text of the element with `id` on a page ("" when it has none).
std::string elementText(const std::string& html, const std::string& id) {
  const std::size_t at = html.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  const std::size_t start = html.find('>', at) + 1;
  return html.substr(start, html.find('<', start) - start);
}

class WebUsers : public WebDesk {
 protected:
  void SetUp() override {
    WebDesk::SetUp();
    admin_ = signInAs(port_, "ada", "correct horse battery", csrf_);
    ASSERT_NE(admin_, "");
  }
  HttpReply post(const std::string& path, std::vector<std::pair<std::string, std::string>> fields,
                 const std::string& cookie = "", const std::string& csrf = "") {
    fields.emplace_back("csrf", cookie.empty() ? csrf_ : csrf);
    return httpPost(port_, path, "application/x-www-form-urlencoded", formBody(fields), cookie.empty() ? admin_ : cookie);
  }
  std::string users() { return fixture_.desk({"--json", "user", "list"}).out; }
  std::string tokens() { return fixture_.desk({"--json", "token", "list"}).out; }

  std::string admin_, csrf_;
};

// A disabled user is enabled at once, with one button named for its row; a name that is an e-mail
// address travels percent-encoded in the form's address.
TEST_F(WebUsers, ADisabledUserIsEnabledWithItsRowsButton) {
  const std::string name = "ops+desk@example.com";
  addDeskUser(fixture_, name, "staff", "ops password 1");
  ASSERT_EQ(fixture_.desk({"user", "disable", name}).status, 0);
  const HttpReply page = httpGet(port_, "/users", admin_);
  const std::string action = "/users/ops%2Bdesk%40example.com/enable";
  EXPECT_NE(page.body.find("action=\"" + action + "\">"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("aria-label=\"Enable " + name + "\">Enable</button>"), std::string::npos);
  EXPECT_EQ(page.body.find("aria-label=\"Enable sam\""), std::string::npos);  // sam is not disabled
  std::string csrf;
  EXPECT_EQ(signInAs(port_, name, "ops password 1", csrf), "");

  EXPECT_EQ(post(action, {}).status, 303);
  EXPECT_NE(signInAs(port_, name, "ops password 1", csrf), "");
  const HttpReply again = post(action, {});
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find("role=\"alert\">User " + name + " is not disabled.</p>"), std::string::npos) << again.body;
  EXPECT_NE(fixture_.desk({"--json", "log"}).out.find("\"user-enabled\""), std::string::npos);
}

// Each row has its own role select and button; a change the ledger refuses is said on the page and
// changes nothing.
TEST_F(WebUsers, RolesChangeByRowAndTheLastAdminIsNeverDemoted) {
  const HttpReply page = httpGet(port_, "/users", admin_);
  for (const char* name : {"ada", "sam", "vic"}) {
    EXPECT_NE(page.body.find(std::string("aria-label=\"Role of ") + name + "\">"), std::string::npos) << name;
    EXPECT_NE(page.body.find(std::string("aria-label=\"Change role of ") + name + "\">Change role</button>"),
              std::string::npos) << name;
  }
  EXPECT_NE(page.body.find("<option value=\"staff\" selected>staff</option>"), std::string::npos);

  const struct {
    const char* name;
    std::string user, role;
    int status;
    std::string says;  // the page's sentence, for a refusal
  } rows[] = {
      {"staff to viewer", "sam", "viewer", 303, ""},
      {"the role held", "sam", "viewer", 409, "User sam is a viewer already."},
      {"the last admin demoted", "ada", "staff", 409,
       "User ada is the last admin who can sign in; nothing is changed (make another admin first)."},
      {"a role that is none", "vic", "root", 409, "is not admin, staff or viewer."},
      {"a second admin", "vic", "admin", 303, ""},
      {"an admin of two demoted", "vic", "staff", 303, ""},
  };
  for (const auto& row : rows) {
    const std::string before = users();
    const HttpReply reply = post("/users/" + row.user + "/role", {{"role", row.role}});
    EXPECT_EQ(reply.status, row.status) << row.name << "\n" << reply.body;
    if (row.status == 303) {
      EXPECT_NE(users(), before) << row.name;
      continue;
    }
    EXPECT_EQ(users(), before) << row.name;
    EXPECT_NE(reply.body.find("role=\"alert\">"), std::string::npos) << row.name;
    EXPECT_NE(reply.body.find(esc(row.says) + "</p>"), std::string::npos) << row.name << "\n" << reply.body;
  }
  const std::string shown = users();
  EXPECT_NE(shown.find("\"name\":\"sam\",\"role\":\"viewer\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"name\":\"vic\",\"role\":\"staff\""), std::string::npos) << shown;
}

// A session holds only while its user has the role it was made with: changed on the page or with
// the command line (another process), the user's next request finds them signed out, and they sign
// in again with the new role.
TEST_F(WebUsers, AUserGivenAnotherRoleIsSignedOutAtTheirNextRequest) {
  std::string samCsrf, vicCsrf;
  const std::string sam = signInAs(port_, "sam", "staff password 1", samCsrf);
  const std::string vic = signInAs(port_, "vic", "viewer password 1", vicCsrf);
  ASSERT_NE(sam, "");
  ASSERT_NE(vic, "");
  ASSERT_EQ(fixture_.desk({"user", "role", "sam", "--role", "viewer"}).status, 0);
  ASSERT_EQ(post("/users/vic/role", {{"role", "staff"}}).status, 303);
  const std::string before = entitlementsJson();
  EXPECT_EQ(post("/entitlements", {{"licensee", "Acme"}, {"seats", "1"}}, sam, samCsrf).status, 403);
  EXPECT_EQ(httpGet(port_, "/entitlements", sam).status, 303);  // to the sign-in page
  EXPECT_EQ(httpGet(port_, "/entitlements", vic).status, 303);
  EXPECT_EQ(httpGet(port_, "/entitlements", admin_).status, 200);  // the admin's own session stays

  const std::string samAgain = signInAs(port_, "sam", "staff password 1", samCsrf);
  const std::string vicAgain = signInAs(port_, "vic", "viewer password 1", vicCsrf);
  EXPECT_EQ(post("/entitlements", {{"licensee", "Acme"}, {"seats", "1"}}, samAgain, samCsrf).status, 403);
  EXPECT_EQ(entitlementsJson(), before);
  EXPECT_EQ(post("/entitlements", {{"licensee", "Acme"}, {"seats", "1"}}, vicAgain, vicCsrf).status, 303);
}

// A token made on the page: its secret is on the answer alone (never in a later page, the address
// or the access log), the API takes it until it is revoked and refuses it from then on.
TEST_F(WebUsers, ATokensSecretIsShownOnceAndTheApiRefusesItOnceRevoked) {
  const std::string code = fixture_.addEntitlement(1);
  const HttpReply made = post("/tokens", {{"name", "build-bot"}, {"role", "viewer"}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.header("cache-control"), "no-store");
  const std::string secret = elementText(made.body, "token-secret");
  ASSERT_EQ(secret.size(), 47u) << made.body;
  EXPECT_EQ(secret.rfind("adt_", 0), 0u);
  const auto read = [&] {
    return sendRaw(port_, "GET /api/v1/entitlements/" + code + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              secret + "\r\nConnection: close\r\n\r\n");
  };
  EXPECT_EQ(read().status, 200);

  const HttpReply page = httpGet(port_, "/users", admin_);
  EXPECT_NE(page.body.find("<td>build-bot</td><td>viewer</td>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<form method=\"get\" action=\"/tokens/1/revoke\"><button type=\"submit\" "
                           "class=\"danger\" aria-label=\"Revoke token 1 (build-bot)\">"),
            std::string::npos);
  const HttpReply asked = httpGet(port_, "/tokens/1/revoke", admin_);
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(post("/tokens/1/revoke", {}).status, 303);
  const HttpReply refused = read();
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("\"error\":\"bad-token\""), std::string::npos) << refused.body;

  const HttpReply after = httpGet(port_, "/users", admin_);
  EXPECT_NE(after.body.find("<span class=\"badge bad\">revoked</span>"), std::string::npos);
  EXPECT_EQ(after.body.find("action=\"/tokens/1/revoke\""), std::string::npos);  // no Revoke for it
  const HttpReply twice = httpGet(port_, "/tokens/1/revoke", admin_);
  EXPECT_EQ(twice.status, 409);
  EXPECT_NE(twice.body.find("Token 1 is revoked already."), std::string::npos);
  EXPECT_EQ(post("/tokens/1/revoke", {}).status, 409);

  for (const HttpReply& later : {page, asked, after, twice, httpGet(port_, "/log", admin_)}) {
    EXPECT_EQ(later.body.find(secret), std::string::npos);
  }
  EXPECT_EQ(fixture_.desk({"--json", "log"}).out.find(secret), std::string::npos);
  const std::string log = server_->log();
  EXPECT_NE(log.find(" POST /tokens 200 "), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

// What the ledger refuses to make is said on the users page, and no token is made.
TEST_F(WebUsers, ATokenTheLedgerRefusesIsSaidOnThePage) {
  const struct {
    const char* name;
    std::string tokenName, role, says;
  } rows[] = {
      {"a role no desk has", "bot", "owner", "The role &quot;owner&quot; is not admin, staff or viewer."},
      {"no name", "", "staff", "not a name"},
      {"a name of other characters", "bot/1", "staff", "not a name"},
  };
  for (const auto& row : rows) {
    const HttpReply reply = post("/tokens", {{"name", row.tokenName}, {"role", row.role}});
    EXPECT_EQ(reply.status, 400) << row.name;
    EXPECT_NE(reply.body.find(row.says), std::string::npos) << row.name << "\n" << reply.body;
    EXPECT_EQ(reply.body.find("token-secret"), std::string::npos) << row.name;
  }
  EXPECT_EQ(fixture_.desk({"--json", "token", "list"}).out, "");
}

// Staff and viewers reach none of the users' and tokens' pages and change nothing there, even with
// their own session's token; an admin's change without the session's token is refused too.
TEST_F(WebUsers, OnlyAnAdminWithTheFormTokenReachesUsersAndTokens) {
  ASSERT_EQ(fixture_.desk({"token", "add", "bot", "--role", "staff"}).status, 0);
  ASSERT_EQ(fixture_.desk({"user", "disable", "vic"}).status, 0);
  std::string samCsrf;
  const std::string sam = signInAs(port_, "sam", "staff password 1", samCsrf);
  ASSERT_NE(sam, "");
  addDeskUser(fixture_, "val", "viewer", "viewer password 2");
  std::string valCsrf;
  const std::string val = signInAs(port_, "val", "viewer password 2", valCsrf);
  ASSERT_NE(val, "");
  const struct {
    const char* path;
    std::vector<std::pair<std::string, std::string>> fields;  // posted, unless the path is only read
    bool get;
  } rows[] = {
      {"/users", {}, true},
      {"/users/sam/disable", {}, true},
      {"/tokens/1/revoke", {}, true},
      {"/users/vic/enable", {}, false},
      {"/users/sam/role", {{"role", "admin"}}, false},
      {"/tokens", {{"name", "mine"}, {"role", "staff"}}, false},
      {"/tokens/1/revoke", {}, false},
  };
  const std::string before = users() + tokens();
  for (const auto& row : rows) {
    for (const auto& [cookie, csrf] : {std::pair{sam, samCsrf}, std::pair{val, valCsrf}}) {
      const HttpReply reply = row.get ? httpGet(port_, row.path, cookie) : post(row.path, row.fields, cookie, csrf);
      EXPECT_EQ(reply.status, 403) << row.path;
    }
    if (row.get) continue;
    EXPECT_EQ(post(row.path, row.fields, admin_, "").status, 403) << row.path;       // no token
    EXPECT_EQ(post(row.path, row.fields, admin_, samCsrf).status, 403) << row.path;  // another session's
  }
  EXPECT_EQ(users() + tokens(), before);
}

// Each error of the API names what is wrong: a missing member or field is 400 bad-input naming it,
// whatever the rest of the body holds.
TEST_F(WebDesk, TheApiNamesAMissingMemberOrField) {
  const std::string code = fixture_.addEntitlement(1);
  std::string form;
  const std::string withoutCode = multipartBody({}, "request", machineRequest(1), form);
  const std::string withoutRequest = multipartBody({{"code", code}}, "", "", form);
  const struct {
    const char* name;
    std::string type, body;
    const char* named;
  } rows[] = {
      {"JSON without code", "application/json", "{\"request\":\"abc\"}", "code"},
      {"JSON without request", "application/json", "{\"code\":\"" + code + "\"}", "request"},
      {"JSON code not a string", "application/json", "{\"code\":5,\"request\":\"abc\"}", "code"},
      {"JSON empty code", "application/json", "{\"code\":\" \",\"request\":\"abc\"}", "code"},
      {"form without code", form, withoutCode, "code"},
      {"form without request", form, withoutRequest, "request"},
  };
  for (const auto& row : rows) {
    const HttpReply reply = httpPost(port_, "/api/v1/activations", row.type, row.body);
    EXPECT_EQ(reply.status, 400) << row.name << ": " << reply.body;
    EXPECT_NE(reply.body.find("\"error\":\"bad-input\""), std::string::npos) << row.name << ": " << reply.body;
    EXPECT_NE(reply.body.find(std::string(" ") + row.named + " "), std::string::npos) << row.name << ": " << reply.body;
  }
}

// Malformed codes count against an address as unknown ones do; every 429 and 503 says when to try
// again.
TEST_F(WebDesk, MalformedCodesCountAgainstTheAddressAndRefusalsSayWhenToRetry) {
  DeskServer limited(fixture_, {"--activation-limit", "3"});
  ASSERT_NE(limited.port(), 0) << limited.log();
  const std::string code = fixture_.addEntitlement(1);
  const auto activate = [&](const std::string& text) {
    Json::Value body;
    body["code"] = text;
    body["request"] = machineRequest(1);
    return httpPost(limited.port(), "/api/v1/activations", "application/json",
                    Json::writeString(Json::StreamWriterBuilder(), body));
  };
  const HttpReply first = activate("hello");
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(first.header("retry-after"), "");
  EXPECT_EQ(activate("00000-00000-00000-00000-00000").status, 404);
  EXPECT_EQ(activate("not-a-code-either").status, 404);
  for (const std::string& text : {std::string("hello"), code}) {
    const HttpReply refused = activate(text);
    EXPECT_EQ(refused.status, 429) << text;
    EXPECT_EQ(refused.header("retry-after"), "60") << text;
  }
  // The customers' page counts them alike.
  const HttpReply form = httpGet(limited.port(), "/activate");
  std::string type;
  const HttpReply page = httpPost(limited.port(), "/activate", type,
                                  multipartBody({{"csrf", hiddenField(form.body, "csrf")}, {"code", "hello"}}, "request",
                                                machineRequest(1), type),
                                  sessionCookie(form));
  EXPECT_EQ(page.status, 429);
  EXPECT_EQ(page.header("retry-after"), "60");

  // A ledger that does not hold up answers 503, with when to try again.
  std::string csrf;
  const std::string staff = signInAs(port_, "sam", "staff password 1", csrf);
  ASSERT_NE(staff, "");
  ASSERT_EQ(fixture_.desk({"user", "disable", "sam"}).status, 0);
  sql(fixture_.ledgerPath(), "UPDATE users SET disabled = 0 WHERE name = 'sam'");
  const HttpReply fault = httpGet(port_, "/entitlements", staff);
  EXPECT_EQ(fault.status, 503);
  EXPECT_FALSE(fault.header("retry-after").empty());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lists a page at a time: following a list's links forwards, and back, reaches every row once;
// filters and orders hold across pages; hostile arguments are refused or bounded.

namespace {

// The first link of `html` marked rel="`rel`", unescaped; "" for none.
std::string linkOf(const std::string& html, const std::string& rel) {
  const std::size_t mark = html.find("\" rel=\"" + rel + "\"");
  if (mark == std::string::npos) return "";
  const std::size_t start = html.rfind("href=\"", mark) + 6;
  std::string link = html.substr(start, mark - start);
  for (std::size_t at = link.find("&amp;"); at != std::string::npos; at = link.find("&amp;", at + 1)) link.erase(at + 1, 4);
  return link;
}

// Every `prefix`... value of the table `id` in `html`, in order: the codes of entitlements' links,
// or the numbers of events.
std::vector<std::string> cells(const std::string& html, const std::string& id, const std::string& prefix,
                               const std::string& end) {
  const std::size_t table = html.find("<table id=\"" + id + "\"");
  std::vector<std::string> out;
  if (table == std::string::npos) return out;
  const std::size_t close = html.find("</table>", table);
  for (std::size_t at = html.find(prefix, table); at < close; at = html.find(prefix, at + 1)) {
    const std::size_t start = at + prefix.size();
    out.push_back(html.substr(start, html.find(end, start) - start));
  }
  return out;
}

}  // namespace

class WebLists : public WebDesk {
 protected:
  void SetUp() override {
    WebDesk::SetUp();
    std::string csrf;
    staff_ = signInAs(port_, "sam", "staff password 1", csrf);
    ASSERT_NE(staff_, "");
  }
  // The day `days` from now, as --ends takes it.
  static std::string inDays(int days) { return formatUtcTime(std::time(nullptr) + days * 86400LL).substr(0, 10); }
  std::string add(const std::string& licensee, const std::string& ends = "") {
    std::vector<std::string> args = {"entitlement", "add", "--licensee", licensee, "--seats", "1"};
    if (!ends.empty()) args.insert(args.end(), {"--ends", ends});
    const ProcessRun run = fixture_.desk(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out.substr(0, run.out.find('\n'));
  }
  // The rows of every page from `first` on following "next", and back following "prev" from the
  // last; each way in the list's order.
  std::pair<std::vector<std::string>, std::vector<std::string>> walk(const std::string& first, const std::string& table,
                                                                     const std::string& prefix, const std::string& end) {
    std::vector<std::string> forwards, page;
    std::string at = first, body;
    for (int pages = 0; pages < 50 && !at.empty(); ++pages) {
      const HttpReply reply = httpGet(port_, at, staff_);
      EXPECT_EQ(reply.status, 200) << at;
      body = reply.body;
      page = cells(body, table, prefix, end);
      forwards.insert(forwards.end(), page.begin(), page.end());
      at = linkOf(body, "next");
    }
    std::vector<std::string> backwards = page;
    at = linkOf(body, "prev");
    for (int pages = 0; pages < 50 && !at.empty(); ++pages) {
      const HttpReply reply = httpGet(port_, at, staff_);
      EXPECT_EQ(reply.status, 200) << at;
      page = cells(reply.body, table, prefix, end);
      backwards.insert(backwards.begin(), page.begin(), page.end());
      at = linkOf(reply.body, "prev");
    }
    return {forwards, backwards};
  }
  std::string staff_;
};

TEST_F(WebLists, EntitlementsPageThroughEachOrderOnceKeepingTheSearch) {
  std::vector<std::string> all;
  for (int i = 0; i < 9; ++i) {
    all.push_back(add(i % 3 == 0 ? "Example & Co" : "Other " + std::to_string(9 - i), i % 2 ? inDays(100 + i) : ""));
  }
  std::vector<std::string> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  // Newest first: by the time each was made, then by code, both descending.
  std::vector<std::pair<std::string, std::string>> made;
  std::istringstream lines(entitlementsJson());
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  for (std::string line; std::getline(lines, line);) {
    Json::Value e;
    ASSERT_TRUE(reader->parse(line.data(), line.data() + line.size(), &e, nullptr)) << line;
    made.emplace_back(e["created"].asString(), e["code"].asString());
  }
  std::sort(made.rbegin(), made.rend());
  std::vector<std::string> newest, newestExample;
  for (const auto& [created, code] : made) {
    newest.push_back(code);
    if (code == all[0] || code == all[3] || code == all[6]) newestExample.push_back(code);
  }
  for (const char* order : {"", "&sort=licensee&order=asc", "&sort=ends&order=desc", "&sort=code&order=asc",
                            "&sort=created&order=asc"}) {
    const auto [forwards, backwards] =
        walk(std::string("/entitlements?per=2") + order, "entitlements", "<a class=\"code\" href=\"/entitlements/", "\"");
    std::vector<std::string> met = forwards;
    std::sort(met.begin(), met.end());
    EXPECT_EQ(met, sorted) << order;  // each once
    EXPECT_EQ(backwards, forwards) << order;
    if (std::string(order).empty()) {  // newest first
      EXPECT_EQ(forwards, newest);
    }
    if (std::string(order) == "&sort=code&order=asc") {
      EXPECT_EQ(forwards, sorted);
    }
  }
  // A search is kept by the links of its pages, and by the headings that sort it.
  const auto [found, back] = walk("/entitlements?per=1&q=example+%26", "entitlements",
                                  "<a class=\"code\" href=\"/entitlements/", "\"");
  EXPECT_EQ(found, newestExample);
  const HttpReply searched = httpGet(port_, "/entitlements?q=example&sort=licensee", staff_);
  EXPECT_NE(searched.body.find("href=\"/entitlements?q=example&amp;sort=licensee&amp;order=desc\""), std::string::npos);
  // Expiring soon: those ending within the days asked, soonest first.
  const std::string soon = add("Soon Ltd", inDays(10));
  const HttpReply expiring = httpGet(port_, "/entitlements?days=3650", staff_);
  const std::vector<std::string> ending = cells(expiring.body, "entitlements", "<a class=\"code\" href=\"/entitlements/", "\"");
  ASSERT_FALSE(ending.empty());
  EXPECT_EQ(ending.front(), soon);
  EXPECT_EQ(ending.size(), 5u);  // those that never end are not among them
}

TEST_F(WebLists, TheLogPagesThroughEveryEventFilteredByKindUserEntitlementAndDay) {
  const std::string code = add("Example GmbH");
  add("Other AG");
  std::string csrf;
  for (int i = 0; i < 3; ++i) ASSERT_NE(signInAs(port_, "vic", "viewer password 1", csrf), "");
  const HttpReply first = httpGet(port_, "/log", staff_);
  EXPECT_NE(first.body.find("<select name=\"kind\"><option value=\"\">Any</option>"), std::string::npos);
  const std::string seqCell = "<tr><td class=\"num\" data-label=\"#\">";
  const std::vector<std::string> newest = cells(first.body, "events", seqCell, "<");
  ASSERT_GE(newest.size(), 10u);
  const auto [forwards, backwards] = walk("/log?per=3", "events", seqCell, "<");
  EXPECT_EQ(forwards, newest);
  EXPECT_EQ(backwards, newest);
  const struct {
    std::string query;
    std::size_t rows;
  } cases[] = {
      {"kind=sign-in&by=vic", 3}, {"kind=entitlement-added", 2}, {"entitlement=" + code, 1},
      {"by=vic&per=1", 3},        {"from=2000-01-01&to=2000-01-02", 0},
      {"kind=user-added&from=2000-01-01", 3},
  };
  for (const auto& c : cases) {
    const auto [rows, back] = walk("/log?" + c.query, "events", seqCell, "<");
    EXPECT_EQ(rows.size(), c.rows) << c.query;
    EXPECT_EQ(back, rows) << c.query;
  }
  // The chain is verified when asked, not with every page.
  EXPECT_EQ(first.body.find("The chain is intact"), std::string::npos);
  EXPECT_NE(httpGet(port_, "/log?verify=1", staff_).body.find("The chain is intact"), std::string::npos);
}

TEST_F(WebLists, HostileArgumentsAreRefusedOrBounded) {
  const std::string code = add("Example GmbH");
  for (int i = 0; i < 3; ++i) add("Filler " + std::to_string(i));
  const struct {
    std::string path;
    int status;
  } cases[] = {
      {"/entitlements?page=a.zz.ABCDE", 400},
      {"/entitlements?page=a.31.%27%3B+DROP+TABLE+entitlements%3B--", 400},
      {"/entitlements?page=x", 400},
      {"/entitlements?page=a.6162." + code, 400},  // not a time where the list is by time
      {"/entitlements?page=" + std::string(5000, 'a'), 400},
      {"/entitlements?sort=licensee&page=b.27204f5220313d31." + code, 200},  // any text, as text
      {"/entitlements?sort=ends&page=a..ZZZZZ-ZZZZZ-ZZZZZ-ZZZZZ-ZZZZZ", 200},  // no such row: no rows
      {"/entitlements?per=0", 400},
      {"/entitlements?per=-1", 400},
      {"/entitlements?per=99999999999999999999", 400},
      {"/entitlements?per=1000000", 200},
      {"/entitlements?sort=evil", 400},
      {"/entitlements?sort=licensee&order=sideways", 400},
      {"/entitlements?days=0", 400},
      {"/entitlements?days=99999", 400},
      {"/entitlements?q=%25%27+OR+1%3D1+--", 200},
      {"/log?kind=%3Cscript%3E", 400},
      {"/log?kind=grant%27+OR+%271%27%3D%271", 400},
      {"/log?from=2026-13-45", 400},
      {"/log?to=yesterday", 400},
      {"/log?page=a..ABC", 400},
      {"/log?page=a..99999999999999999999", 400},
      {"/log?by=%27+OR+1%3D1+--", 200},
      {"/entitlements/" + code + "?seats=a..x", 400},
      {"/entitlements/" + code + "?history=b..-5&licenses=a..1", 200},
  };
  for (const auto& c : cases) {
    const HttpReply reply = httpGet(port_, c.path, staff_);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body.find("<script>"), std::string::npos) << c.path;
    EXPECT_EQ(reply.body.find("DROP TABLE"), std::string::npos) << c.path;
  }
  // A huge page size is held to the most a page shows.
  EXPECT_NE(httpGet(port_, "/entitlements?per=1000000", staff_).body.find("200 a page"), std::string::npos);
  EXPECT_EQ(cells(httpGet(port_, "/entitlements?q=%25%27+OR+1%3D1+--", staff_).body, "entitlements",
                  "<a class=\"code\"", ">").size(),
            0u);
  EXPECT_EQ(fixture_.desk({"log", "--verify"}).status, 0);
}
