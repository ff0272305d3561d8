// SPDX-License-Identifier: Apache-2.0
// The API as an order system drives it, where the ledger must be looked at to tell: one
// entitlement however many retries of one idempotency key race at two desks, on SQLite and on
// PostgreSQL; a hostile client's bodies and a viewer's token refused, the ledger unchanged; a seat
// released and a license fetched. And the error codes: those the code answers, those the OpenAPI
// document and activation-desk(1) list, and the table of them, one and the same list.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ledger/code.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"
#include "web/desk_server.h"
#include "web/http_client.h"
#include "web/openapi.h"

namespace {

Json::Value parsed(const std::string& text) {
  Json::Value value;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// Every (status, code) `pattern` finds in `text`: its first group the status, its second the code.
void found(const std::string& text, const std::regex& pattern, std::set<std::pair<int, std::string>>& out) {
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    out.insert({std::stoi((*it)[1]), (*it)[2]});
  }
}

TEST(ApiErrors, TheCodeTheDocumentAndTheManualNameTheSameCodes) {
  const std::string source = ACTIVATION_SOURCE_DIR;
  std::set<std::pair<int, std::string>> table;
  std::set<std::string> codes;
  for (const ApiErrorCode& e : apiErrorCodes()) {
    codes.insert(e.code);
    for (const int status : e.statuses) table.insert({status, e.code});
  }
  // What the code answers: jsonError(STATUS, "code", ...), the server's refuse(..., STATUS,
  // "code", ...), and the refusals made before, {STATUS, "code"...}.
  std::set<std::pair<int, std::string>> answered;
  const std::regex call(R"re((?:jsonError\(|refuse\(connection, \*pending, )(\d{3}), "([a-z-]+)")re");
  const std::regex mapped(R"re(\{(\d{3}), "([a-z-]+)"[,}])re");
  for (const char* file : {"/web/api.cpp", "/web/desk_site.cpp", "/web/http_server.cpp"}) {
    found(readFile(source + file), call, answered);
    found(readFile(source + file), mapped, answered);
  }
  EXPECT_EQ(answered, table);

  const Json::Value doc = parsed(readFile(source + "/web/openapi.json"));
  std::set<std::string> documented;
  for (const Json::Value& code : doc["components"]["schemas"]["Error"]["properties"]["error"]["enum"]) {
    documented.insert(code.asString());
  }
  EXPECT_EQ(documented, codes);

  // The manual's list of errors under "The API": ".B STATUS code" after each ".TP 24".
  std::string manual = readFile(source + "/tools/activation-desk/activation-desk.1");
  const std::size_t from = manual.find(".SS The API");
  ASSERT_NE(from, std::string::npos);
  manual = manual.substr(from, manual.find("\n.SS ", from + 1) - from);
  manual = std::regex_replace(manual, std::regex(R"(\\-)"), "-");
  std::set<std::pair<int, std::string>> listed;
  found(manual, std::regex(R"re(\.TP 24\n\.B (\d{3}) ([a-z-]+))re"), listed);
  EXPECT_EQ(listed, table);
}

// The desk's users and tokens as the command line lists them, and how many events the ledger holds.
std::string accounts(DeskFixture& fixture) {
  return fixture.desk({"--json", "user", "list"}).out + fixture.desk({"--json", "token", "list"}).out +
         std::to_string(fixture.jsonLines({"log"}));
}

// A desk on a ledger of either kind, with a staff token, a viewer's and an admin's.
class ApiDesk : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql") {
#ifndef DESK_POSTGRESQL
      GTEST_SKIP() << "activation-desk is built without PostgreSQL (libpq-dev not found)";
#else
      postgres_ = std::make_unique<PostgresServer>();
      if (!postgres_->running()) GTEST_SKIP() << postgres_->skipReason();
      fixture_ = std::make_unique<DeskFixture>(postgres_->createDatabase("api"));
#endif
    } else {
      fixture_ = std::make_unique<DeskFixture>();
    }
    ASSERT_EQ(fixture_->desk({"init"}).status, 0);
    staff_ = token("orders", "staff");
    viewer_ = token("reports", "viewer");
    admin_ = token("keeper", "admin");
    server_ = std::make_unique<DeskServer>(*fixture_);
    ASSERT_NE(server_->port(), 0) << server_->log();
  }

  std::string token(const std::string& name, const std::string& role) {
    const ProcessRun run = fixture_->desk({"token", "add", name, "--role", role});
    std::smatch secret;
    EXPECT_TRUE(std::regex_search(run.out, secret, std::regex("adt_[A-Za-z0-9_-]{43}"))) << run.out << run.err;
    return secret.str();
  }

  HttpReply send(int port, const std::string& method, const std::string& path, const std::string& token,
                 const std::string& body = "", const std::vector<std::string>& headers = {}) {
    std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.empty()) raw += "Authorization: Bearer " + token + "\r\n";
    for (const std::string& header : headers) raw += header + "\r\n";
    if (!body.empty() || method != "GET") {
      raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return sendRaw(port, raw + "\r\n" + body);
  }
  HttpReply send(const std::string& method, const std::string& path, const std::string& token,
                 const std::string& body = "", const std::vector<std::string>& headers = {}) {
    return send(server_->port(), method, path, token, body, headers);
  }

  // The ledger as the command line sees it: its entitlements and how many events it holds.
  std::string ledgerState() {
    return fixture_->desk({"--json", "entitlement", "list"}).out + std::to_string(fixture_->jsonLines({"log"}));
  }

  std::unique_ptr<PostgresServer> postgres_;
  std::unique_ptr<DeskFixture> fixture_;
  std::unique_ptr<DeskServer> server_;
  std::string staff_, viewer_, admin_;
};

// An order system that timed out sends its order again, and again, at two desks at once: one
// entitlement is made, and every answer names it; and so it stays in the ledger an export of it
// builds.
TEST_P(ApiDesk, RetriesOfOneIdempotencyKeyRacingAtTwoDesksMakeOneEntitlement) {
  DeskServer other(*fixture_);
  ASSERT_NE(other.port(), 0) << other.log();
  const int ports[2] = {server_->port(), other.port()};
  const std::string order = R"({"licensee":"Raced Order GmbH","seats":4,"features":["pro"]})";
  constexpr int kClients = 8;
  std::vector<HttpReply> replies(kClients);
  std::atomic<int> ready{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      ++ready;
      while (ready < kClients) std::this_thread::yield();
      replies[i] = send(ports[i % 2], "POST", "/api/v1/entitlements", staff_, order, {"Idempotency-Key: order-77"});
    });
  }
  for (std::thread& client : clients) client.join();
  std::set<std::string> codes;
  int replayed = 0;
  for (const HttpReply& reply : replies) {
    ASSERT_EQ(reply.status, 201) << reply.body;
    codes.insert(parsed(reply.body)["entitlement"]["code"].asString());
    replayed += reply.header("idempotent-replayed") == "true" ? 1 : 0;
  }
  EXPECT_EQ(codes.size(), 1u);
  EXPECT_EQ(replayed, kClients - 1);
  EXPECT_EQ(fixture_->jsonLines({"entitlement", "list"}), 1u);
  // Another key is another order; the same key with other terms is refused, nothing made.
  EXPECT_EQ(send("POST", "/api/v1/entitlements", staff_, order, {"Idempotency-Key: order-78"}).status, 201);
  const HttpReply changed = send("POST", "/api/v1/entitlements", staff_, R"({"licensee":"Raced Order GmbH","seats":5})",
                                 {"Idempotency-Key: order-77"});
  EXPECT_EQ(changed.status, 422) << changed.body;
  EXPECT_EQ(parsed(changed.body)["error"].asString(), "idempotency-key-reused");
  EXPECT_EQ(fixture_->jsonLines({"entitlement", "list"}), 2u);
  EXPECT_EQ(fixture_->desk({"log", "--verify"}).status, 0);

  // A ledger exported and imported elsewhere keeps the keys, from the events that made them: the
  // order sent there again is the same one.
  const ProcessRun exported = fixture_->desk({"export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  DeskFixture target;
  target.dir().write("export.jsonl", exported.out);
  const ProcessRun imported = target.desk({"import", target.dir().at("export.jsonl")});
  ASSERT_EQ(imported.status, 0) << imported.err;
  DeskServer restored(target);
  ASSERT_NE(restored.port(), 0) << restored.log();
  const HttpReply resent = send(restored.port(), "POST", "/api/v1/entitlements", staff_, order, {"Idempotency-Key: order-77"});
  EXPECT_EQ(resent.status, 201) << resent.body;
  EXPECT_EQ(resent.header("idempotent-replayed"), "true");
  EXPECT_EQ(parsed(resent.body)["entitlement"]["code"].asString(), *codes.begin());
  EXPECT_EQ(target.jsonLines({"entitlement", "list"}), 2u);
}

// What a hostile or careless client sends is refused with its code, and changes nothing.
TEST_P(ApiDesk, HostileBodiesAndAViewersTokenChangeNothing) {
  const std::string code = fixture_->addEntitlement(2);
  const std::string before = ledgerState();
  const std::string entitlement = "/api/v1/entitlements/" + code;
  const struct {
    const char* name;
    const char* method;
    std::string path, token, body;
    int status;
    const char* error;
  } rows[] = {
      {"viewer adds", "POST", "/api/v1/entitlements", viewer_, R"({"licensee":"x"})", 403, "not-allowed"},
      {"viewer changes", "PATCH", entitlement, viewer_, R"({"seats":3})", 403, "not-allowed"},
      {"viewer suspends", "POST", entitlement + "/suspend", viewer_, "", 403, "not-allowed"},
      {"viewer releases", "POST", entitlement + "/seats/1/release", viewer_, "", 403, "not-allowed"},
      {"no token", "PATCH", entitlement, "", R"({"seats":3})", 401, "bad-token"},
      {"bad JSON", "POST", "/api/v1/entitlements", staff_, R"({"licensee":"x",})", 400, "bad-input"},
      {"a comment", "PATCH", entitlement, staff_, R"({"seats":3 /* more */})", 400, "bad-input"},
      {"an array", "POST", "/api/v1/entitlements", staff_, R"([{"licensee":"x"}])", 400, "bad-input"},
      {"deep", "POST", "/api/v1/entitlements", staff_, std::string(100, '[') + std::string(100, ']'), 400, "bad-input"},
      {"member twice", "PATCH", entitlement, staff_, R"({"seats":3,"seats":9})", 400, "bad-input"},
      {"huge", "POST", "/api/v1/entitlements", staff_, R"({"licensee":")" + std::string(17000, 'x') + "\"}", 413, "too-large"},
      {"licensee a number", "POST", "/api/v1/entitlements", staff_, R"({"licensee":7})", 400, "bad-input"},
      {"seats negative", "PATCH", entitlement, staff_, R"({"seats":-1})", 400, "bad-input"},
      {"seats huge", "PATCH", entitlement, staff_, R"({"seats":99999999999999999999})", 400, "bad-input"},
      {"seats null", "PATCH", entitlement, staff_, R"({"seats":null})", 400, "bad-input"},
      {"bind unknown", "PATCH", entitlement, staff_, R"({"bind":["soul"]})", 400, "bad-input"},
      {"moves a number", "PATCH", entitlement, staff_, R"({"moves":3})", 400, "bad-input"},
      {"unknown member", "PATCH", entitlement, staff_, R"({"suspended":true})", 400, "bad-input"},
      {"empty patch body", "PATCH", entitlement, staff_, "", 400, "bad-input"},
      {"SQL in a cursor", "GET", "/api/v1/entitlements?after=%27%20OR%201=1--", viewer_, "", 400, "bad-input"},
      {"seat zero", "POST", entitlement + "/seats/0/release", staff_, "", 404, "not-found"},
      {"no such action", "POST", entitlement + "/delete", staff_, "", 404, "not-found"},
  };
  for (const auto& row : rows) {
    const HttpReply reply = send(row.method, row.path, row.token, row.body);
    EXPECT_EQ(reply.status, row.status) << row.name << ": " << reply.body;
    const Json::Value answer = parsed(reply.body);
    EXPECT_EQ(answer["error"].asString(), row.error) << row.name;
    EXPECT_TRUE(answer["message"].isString()) << row.name;
  }
  EXPECT_EQ(ledgerState(), before);
  // The licensee's text is matched as text: LIKE's wildcards in it match only themselves.
  const HttpReply wild = send("GET", "/api/v1/entitlements?search=%25", viewer_);
  EXPECT_EQ(wild.status, 200);
  EXPECT_EQ(parsed(wild.body)["entitlements"].size(), 0u) << wild.body;
}

// A seat an activation took is released through the API by its entitlement's code and its number
// within it, and the license it got is fetched by its serial. Another entitlement's number, an
// unknown code and a seat released already free nothing.
TEST_P(ApiDesk, ASeatIsReleasedAndALicenseFetchedBySerial) {
  const auto add = [&](const char* body) {
    const HttpReply made = send("POST", "/api/v1/entitlements", staff_, body);
    EXPECT_EQ(made.status, 201) << made.body;
    return parsed(made.body)["entitlement"]["code"].asString();
  };
  const std::string code = add(R"({"licensee":"Seated Ltd","seats":1})"), other = add(R"({"licensee":"Other","seats":2})");
  const auto activate = [&](const std::string& under, int machine) {
    Json::Value ask;
    ask["code"] = under;
    ask["request"] = machineRequest(machine);
    const HttpReply granted = send("POST", "/api/v1/activations", "", Json::writeString(Json::StreamWriterBuilder(), ask));
    EXPECT_EQ(granted.status, 200) << granted.body << server_->log();
    return parsed(granted.body);
  };
  const Json::Value grant = activate(code, 1);
  EXPECT_EQ(grant["seat"].asInt64(), 1);
  EXPECT_EQ(activate(other, 2)["seat"].asInt64(), 1);
  EXPECT_EQ(activate(other, 3)["seat"].asInt64(), 2);

  const HttpReply license = send("GET", "/api/v1/licenses/" + grant["serial"].asString(), viewer_);
  ASSERT_EQ(license.status, 200) << license.body;
  EXPECT_EQ(parsed(license.body)["license"]["license"].asString(), grant["license"].asString());
  EXPECT_EQ(parsed(license.body)["license"]["seat"].asInt64(), grant["seat"].asInt64());

  std::string error;
  const std::string unknown = newEntitlementCode(error);  // well formed, and no entitlement's
  ASSERT_FALSE(unknown.empty()) << error;
  const auto release = [&](const std::string& under, const std::string& seat) {
    return send("POST", "/api/v1/entitlements/" + under + "/seats/" + seat + "/release", staff_);
  };
  const struct {
    const char* name;
    std::string code, seat;
    int status;
    const char* error;
  } refused[] = {
      {"a number only the other has", code, "2", 409, "refused"},
      {"an unknown number", code, "99", 409, "refused"},
      {"an unknown code", unknown, "1", 404, "unknown-code"},
  };
  const std::string before = ledgerState();
  for (const auto& row : refused) {
    const HttpReply reply = release(row.code, row.seat);
    EXPECT_EQ(reply.status, row.status) << row.name << ": " << reply.body;
    EXPECT_EQ(parsed(reply.body)["error"].asString(), row.error) << row.name << ": " << reply.body;
  }
  EXPECT_EQ(ledgerState(), before);
  const HttpReply released = release(code, grant["seat"].asString());
  ASSERT_EQ(released.status, 200) << released.body;
  EXPECT_EQ(parsed(released.body)["seats"].size(), 0u);
  const HttpReply again = release(code, grant["seat"].asString());
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(parsed(again.body)["error"].asString(), "refused");
  const HttpReply kept = send("GET", "/api/v1/entitlements/" + other, viewer_);
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(parsed(kept.body)["seats"].size(), 2u) << kept.body;
  EXPECT_EQ(fixture_->desk({"log", "--verify"}).status, 0);
}

// An admin's token adds users, changes their role, disables and enables them and gives them a
// password; it makes tokens, whose secret is answered once, and revokes them, the API refusing a
// revoked one from its next request on. Each change is an event of the token's; no answer holds a
// password's hash or a token's secret after the one that made it. The last admin is neither
// disabled nor demoted.
TEST_P(ApiDesk, AnAdminsTokenManagesUsersAndTokens) {
  const auto user = [&](const HttpReply& reply) { return parsed(reply.body)["user"]; };
  const HttpReply ada = send("POST", "/api/v1/users", admin_, R"({"name":"ada","role":"admin","password":"correct horse"})");
  ASSERT_EQ(ada.status, 201) << ada.body;
  EXPECT_EQ(ada.header("location"), "/api/v1/users/ada");
  EXPECT_EQ(user(ada)["role"].asString(), "admin");
  EXPECT_EQ(user(ada).getMemberNames(), (std::vector<std::string>{"created", "disabled", "name", "role"}));
  const HttpReply bob = send("POST", "/api/v1/users", admin_, R"({"name":"bob@example.com","role":"staff","password":"battery staple"})");
  ASSERT_EQ(bob.status, 201) << bob.body;
  EXPECT_EQ(bob.header("location"), "/api/v1/users/bob%40example.com");
  const HttpReply taken = send("POST", "/api/v1/users", admin_, R"({"name":"ada","role":"viewer","password":"correct horse"})");
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(parsed(taken.body)["error"].asString(), "refused");

  // The last admin stays, whatever is asked, and nothing is changed.
  const std::string before = accounts(*fixture_);
  for (const char* body : {R"({"disabled":true})", R"({"role":"staff"})", R"({"role":"viewer","disabled":true})"}) {
    const HttpReply refused = send("PATCH", "/api/v1/users/ada", admin_, body);
    EXPECT_EQ(refused.status, 409) << body << ": " << refused.body;
    EXPECT_NE(parsed(refused.body)["message"].asString().find("last admin"), std::string::npos) << refused.body;
  }
  EXPECT_EQ(accounts(*fixture_), before);

  const auto patch = [&](const std::string& name, const std::string& body) {
    const HttpReply reply = send("PATCH", "/api/v1/users/" + name, admin_, body);
    EXPECT_EQ(reply.status, 200) << body << ": " << reply.body;
    return user(reply);
  };
  EXPECT_EQ(patch("bob@example.com", R"({"role":"admin"})")["role"].asString(), "admin");
  EXPECT_TRUE(patch("ada", R"({"disabled":true,"role":"viewer"})")["disabled"].asBool());
  const Json::Value back = patch("ada", R"({"disabled":false,"password":"another horse"})");
  EXPECT_FALSE(back["disabled"].asBool());
  EXPECT_EQ(back["role"].asString(), "viewer");
  const HttpReply missing = send("GET", "/api/v1/users/carol", admin_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(parsed(missing.body)["error"].asString(), "unknown-user");
  EXPECT_EQ(send("PATCH", "/api/v1/users/carol", admin_, R"({"disabled":true})").status, 404);
  const HttpReply listed = send("GET", "/api/v1/users", admin_);
  ASSERT_EQ(listed.status, 200);
  const Json::Value users = parsed(listed.body)["users"];
  ASSERT_EQ(users.size(), 2u) << listed.body;
  EXPECT_EQ(users[0]["name"].asString() + " " + users[0]["role"].asString(), "ada viewer");
  EXPECT_EQ(users[1]["name"].asString() + " " + users[1]["role"].asString(), "bob@example.com admin");
  EXPECT_EQ(listed.body.find("argon2"), std::string::npos) << listed.body;

  // A token made, used, and refused once revoked.
  const HttpReply made = send("POST", "/api/v1/tokens", admin_, R"({"name":"billing","role":"staff"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const Json::Value token = parsed(made.body)["token"];
  const std::string secret = parsed(made.body)["secret"].asString();
  EXPECT_TRUE(std::regex_match(secret, std::regex("adt_[A-Za-z0-9_-]{43}"))) << made.body;
  EXPECT_EQ(token["role"].asString(), "staff");
  EXPECT_EQ(made.header("location"), "/api/v1/tokens/" + token["id"].asString());
  EXPECT_EQ(send("POST", "/api/v1/entitlements", secret, R"({"licensee":"Billed Ltd"})").status, 201);
  const HttpReply tokens = send("GET", "/api/v1/tokens", admin_);
  ASSERT_EQ(tokens.status, 200);
  EXPECT_EQ(parsed(tokens.body)["tokens"].size(), 4u) << tokens.body;
  const std::string path = "/api/v1/tokens/" + token["id"].asString();
  for (const HttpReply& later : {tokens, send("GET", path, admin_)}) {
    EXPECT_EQ(later.body.find(secret.substr(4)), std::string::npos) << later.body;
    EXPECT_EQ(later.body.find("secret"), std::string::npos) << later.body;
  }
  const HttpReply revoked = send("POST", path + "/revoke", admin_);
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_TRUE(parsed(revoked.body)["token"]["revoked"].isString()) << revoked.body;
  const HttpReply refused = send("GET", "/api/v1/entitlements", secret);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(parsed(refused.body)["error"].asString(), "bad-token");
  EXPECT_EQ(send("POST", path + "/revoke", admin_).status, 409);
  EXPECT_EQ(parsed(send("POST", "/api/v1/tokens/99/revoke", admin_).body)["error"].asString(), "unknown-token");

  // An admin token made through the API manages users too.
  const HttpReply second = send("POST", "/api/v1/tokens", admin_, R"({"name":"second-keeper","role":"admin"})");
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(send("GET", "/api/v1/users", parsed(second.body)["secret"].asString()).status, 200);

  // Every change is the admin token's event; the chain verifies.
  std::map<std::string, int> byKeeper;
  std::istringstream log(fixture_->desk({"--json", "log"}).out);
  for (std::string line; std::getline(log, line);) {
    const Json::Value event = parsed(line);
    if (event["operator"].asString() == "token keeper") ++byKeeper[event["kind"].asString()];
  }
  EXPECT_EQ(byKeeper, (std::map<std::string, int>{{"user-added", 2},
                                                  {"role-changed", 2},
                                                  {"user-disabled", 1},
                                                  {"user-enabled", 1},
                                                  {"password-changed", 1},
                                                  {"token-added", 2},
                                                  {"token-revoked", 1}}));
  EXPECT_EQ(fixture_->desk({"log", "--verify"}).status, 0);
}

// Only an admin's token reaches users and tokens: a staff or a viewer's token is refused every
// operation. What a hostile or careless admin client sends is refused with the member it is about.
// None of it changes anything.
TEST_P(ApiDesk, UsersAndTokensRefuseOtherTokensAndHostileInput) {
  ASSERT_EQ(send("POST", "/api/v1/users", admin_, R"({"name":"ada","role":"admin","password":"correct horse"})").status, 201);
  const std::string before = accounts(*fixture_);
  const struct {
    const char* name;
    const char* method;
    std::string path, body;
    int status;
    const char* error;
    const char* says;  // in the message
  } rows[] = {
      {"no name", "POST", "/api/v1/users", R"({"role":"staff","password":"long enough"})", 400, "bad-input", "name is missing"},
      {"no role", "POST", "/api/v1/users", R"({"name":"bo","password":"long enough"})", 400, "bad-input", "role is missing"},
      {"no password", "POST", "/api/v1/users", R"({"name":"bo","role":"staff"})", 400, "bad-input", "password is missing"},
      {"a bad name", "POST", "/api/v1/users", R"({"name":"Bob Tables","role":"staff","password":"long enough"})", 400,
       "bad-input", "the member name: "},
      {"a path in the name", "POST", "/api/v1/tokens", R"({"name":"../ci","role":"staff"})", 400, "bad-input", "member name"},
      {"a role no desk has", "POST", "/api/v1/users", R"({"name":"bo","role":"root","password":"long enough"})", 400,
       "bad-input", "the member role: "},
      {"a token's role none", "POST", "/api/v1/tokens", R"({"name":"ci","role":"owner"})", 400, "bad-input", "member role"},
      {"a short password", "POST", "/api/v1/users", R"({"name":"bo","role":"staff","password":"short"})", 400, "bad-input",
       "member password"},
      {"a name a number", "POST", "/api/v1/tokens", R"({"name":7,"role":"staff"})", 400, "bad-input", "name must be a string"},
      {"unknown member", "POST", "/api/v1/tokens", R"({"name":"ci","role":"staff","secret":"x"})", 400, "bad-input",
       "unknown member secret"},
      {"disabled a string", "PATCH", "/api/v1/users/ada", R"({"disabled":"yes"})", 400, "bad-input", "disabled must be true"},
      {"a new role none", "PATCH", "/api/v1/users/ada", R"({"role":"owner"})", 400, "bad-input", "member role"},
      {"a name changed", "PATCH", "/api/v1/users/ada", R"({"name":"eve"})", 400, "bad-input", "unknown member name"},
      {"not an object", "PATCH", "/api/v1/users/ada", R"(["disabled"])", 400, "bad-input", "one JSON object"},
      {"a revoke with a body", "POST", "/api/v1/tokens/1/revoke", R"({"now":true})", 400, "bad-input", "unknown member now"},
      {"an unknown user", "PATCH", "/api/v1/users/nobody", R"({"disabled":true})", 404, "unknown-user", ""},
      {"not a token's number", "POST", "/api/v1/tokens/01/revoke", "", 404, "unknown-token", ""},
      {"no such action", "POST", "/api/v1/tokens/1/delete", "", 404, "not-found", ""},
      {"a token's address and a slash", "GET", "/api/v1/tokens/1/", "", 404, "not-found", ""},
      {"a user's address and a slash", "GET", "/api/v1/users/ada/", "", 404, "unknown-user", ""},
      {"users deleted", "DELETE", "/api/v1/users/ada", "", 405, "bad-method", ""},
  };
  for (const auto& row : rows) {
    const HttpReply reply = send(row.method, row.path, admin_, row.body);
    EXPECT_EQ(reply.status, row.status) << row.name << ": " << reply.body;
    const Json::Value answer = parsed(reply.body);
    EXPECT_EQ(answer["error"].asString(), row.error) << row.name;
    EXPECT_NE(answer["message"].asString().find(row.says), std::string::npos) << row.name << ": " << reply.body;
  }
  // Not JSON at all.
  const HttpReply form = sendRaw(server_->port(), "POST /api/v1/users HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                                  "Authorization: Bearer " + admin_ +
                                                  "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 38\r\n\r\n"
                                                  "name=bo&role=admin&password=longenough");
  EXPECT_EQ(form.status, 415) << form.body;
  EXPECT_EQ(parsed(form.body)["error"].asString(), "bad-input");

  // Staff's and viewers' tokens reach none of it, whatever they send.
  const struct {
    const char* method;
    const char* path;
    const char* body;
  } operations[] = {
      {"GET", "/api/v1/users", ""},
      {"POST", "/api/v1/users", R"({"name":"mallory","role":"admin","password":"long enough"})"},
      {"GET", "/api/v1/users/ada", ""},
      {"PATCH", "/api/v1/users/ada", R"({"disabled":true})"},
      {"GET", "/api/v1/tokens", ""},
      {"POST", "/api/v1/tokens", R"({"name":"mallory","role":"admin"})"},
      {"GET", "/api/v1/tokens/1", ""},
      {"POST", "/api/v1/tokens/1/revoke", ""},
  };
  for (const std::string& token : {staff_, viewer_}) {
    for (const auto& op : operations) {
      const HttpReply reply = send(op.method, op.path, token, op.body);
      EXPECT_EQ(reply.status, 403) << op.method << " " << op.path << ": " << reply.body;
      EXPECT_EQ(parsed(reply.body)["error"].asString(), "not-allowed") << op.path;
    }
  }
  EXPECT_EQ(send("GET", "/api/v1/users", "").status, 401);
  EXPECT_EQ(accounts(*fixture_), before);
}

// A PATCH of a user makes all its changes or none: the ledger failing the last of them (here a
// trigger refuses any new password's hash), or the last admin rule refusing one, leaves the
// user's role and whether they are disabled as they were, with no event of the earlier changes.
TEST_P(ApiDesk, AUserPatchRefusedPartWayChangesNothing) {
  for (const char* body : {R"({"name":"ada","role":"admin","password":"correct horse"})",
                           R"({"name":"bob","role":"staff","password":"battery staple"})"}) {
    ASSERT_EQ(send("POST", "/api/v1/users", admin_, body).status, 201) << body;
  }
  const char* sqlite = "CREATE TRIGGER no_new_password BEFORE UPDATE OF password_hash ON users"
                       " BEGIN SELECT RAISE(ABORT, 'no new password'); END";
  const char* postgresql = "CREATE FUNCTION no_new_password() RETURNS trigger LANGUAGE plpgsql AS"
                           " $$ BEGIN RAISE EXCEPTION 'no new password'; END $$;"
                           " CREATE TRIGGER no_new_password BEFORE UPDATE OF password_hash ON users"
                           " FOR EACH ROW EXECUTE FUNCTION no_new_password()";
  const auto run = [&](const std::string& statement) {
    if (GetParam() == "sqlite") {
      sql(fixture_->ledgerPath(), statement);
    } else {
      int status = 0;
      const std::string out = postgres_->psql("api", statement, &status);
      ASSERT_EQ(status, 0) << out;
    }
  };
  run(GetParam() == "sqlite" ? sqlite : postgresql);
  const std::string before = accounts(*fixture_);
  const struct {
    const char* name;
    const char* body;
    int status;
  } rows[] = {
      {"bob", R"({"role":"admin","password":"a new password"})", 503},
      {"bob", R"({"disabled":true,"password":"a new password"})", 503},
      {"ada", R"({"role":"viewer","disabled":true,"password":"a new password"})", 409},  // the last admin
  };
  for (const auto& row : rows) {
    const HttpReply reply = send("PATCH", std::string("/api/v1/users/") + row.name, admin_, row.body);
    EXPECT_EQ(reply.status, row.status) << row.body << ": " << reply.body;
    EXPECT_EQ(accounts(*fixture_), before) << row.body;
  }
  run("DROP TRIGGER no_new_password" + std::string(GetParam() == "sqlite" ? "" : " ON users"));
  const HttpReply changed = send("PATCH", "/api/v1/users/bob", admin_, rows[0].body);
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(parsed(changed.body)["user"]["role"].asString(), "admin") << changed.body;
  EXPECT_EQ(fixture_->desk({"log", "--verify"}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, ApiDesk, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
