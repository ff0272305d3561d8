// SPDX-License-Identifier: Apache-2.0
// The served desk under load and faults, on loopback: eight clients activating at once through
// the API against entitlements with fewer seats than machines, the server killed with SIGKILL in
// the middle and started again; two servers on one PostgreSQL racing for the last seats; slow
// clients; and visitors by the ten thousand.
// Afterwards the chain verifies, no entitlement holds more seats than were sold, and every
// license a client was given is the ledger's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/postgres_server.h"
#include "support/run_process.h"
#include "web/desk_server.h"
#include "web/http_client.h"

namespace {

constexpr int kClients = 8;

Json::Value parsed(const std::string& text) {
  Json::Value value;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
  return value;
}

struct Answer {
  int status = 0;
  Json::Value body;
};

Answer activate(int port, const std::string& code, const std::string& request) {
  Json::Value body;
  body["code"] = code;
  body["request"] = request;
  const HttpReply reply = httpPost(port, "/api/v1/activations", "application/json",
                                   Json::writeString(Json::StreamWriterBuilder(), body));
  return {reply.status, parsed(reply.body)};
}

// What a client was given for one machine.
struct Granted {
  std::string code, serial, license;
  std::int64_t seat = 0;
  int machine = 0;
};

// What every client saw, gathered under one lock.
struct Results {
  std::mutex mutex;
  std::vector<Granted> granted;
  std::map<std::string, int> refused;  // per entitlement: no-free-seat answers
  std::vector<std::string> unexpected;
  void add(const Granted& g) {
    std::lock_guard<std::mutex> lock(mutex);
    granted.push_back(g);
  }
  void refuse(const std::string& code) {
    std::lock_guard<std::mutex> lock(mutex);
    ++refused[code];
  }
  void wrong(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    unexpected.push_back(what);
  }
};

// Checks the ledger of `fixture` against what the clients were given: the chain verifies, each
// entitlement in `seats` holds exactly that many seats (every one of them asked for by more
// machines than it has), and every license given out is the ledger's, byte for byte, on a seat
// of its own.
void checkLedger(const DeskFixture& fixture, const std::map<std::string, int>& seats, const Results& results) {
  const ProcessRun verify = fixture.desk({"log", "--verify"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  const ProcessRun list = fixture.desk({"--json", "entitlement", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::istringstream lines(list.out);
  std::string line;
  std::map<std::string, int> held;
  while (std::getline(lines, line)) {
    const Json::Value e = parsed(line);
    held[e["code"].asString()] = e["held"].asInt();
    EXPECT_LE(e["held"].asInt(), e["seats"].asInt()) << line;
  }
  for (const auto& [code, sold] : seats) {
    EXPECT_EQ(held[code], sold) << code;
    EXPECT_EQ(fixture.jsonLines({"seats", code}), static_cast<std::size_t>(sold)) << code;
  }
  std::map<std::string, std::set<std::int64_t>> seatsGiven;
  std::map<std::string, std::set<int>> machines;
  for (const Granted& g : results.granted) {
    const ProcessRun license = fixture.desk({"license", g.serial});
    EXPECT_EQ(license.status, 0) << g.serial << ": " << license.err;
    EXPECT_EQ(license.out, g.license) << g.serial;
    seatsGiven[g.code].insert(g.seat);
    machines[g.code].insert(g.machine);
  }
  for (const auto& [code, sold] : seats) {
    EXPECT_EQ(machines[code].size(), static_cast<std::size_t>(sold)) << code << ": machines given a license";
    EXPECT_EQ(seatsGiven[code].size(), static_cast<std::size_t>(sold)) << code << ": seats licensed";
  }
  EXPECT_TRUE(results.unexpected.empty()) << results.unexpected.front();
}

TEST(DeskLoad, EightClientsAndTheServerKilledAndStartedAgain) {
  // Entitlements of `seats` seats, each asked for by `machines` machines.
  const int entitlements = 4, seats = 5, machines = 10;
  DeskFixture fixture;
  ASSERT_EQ(fixture.desk({"init"}).status, 0);
  std::vector<std::string> codes;
  std::map<std::string, int> sold;
  for (int e = 0; e < entitlements; ++e) {
    codes.push_back(fixture.addEntitlement(seats));
    sold[codes.back()] = seats;
  }
  const int total = entitlements * machines;
  std::vector<std::string> requests(total + 1);
  for (int n = 1; n <= total; ++n) requests[n] = machineRequest(n);

  auto server = std::make_unique<DeskServer>(fixture, std::vector<std::string>{"--activation-limit", "0"});
  ASSERT_NE(server->port(), 0) << server->log();
  std::atomic<int> port{server->port()};
  std::atomic<int> answered{0}, afterRestart{0}, dropped{0};
  std::atomic<bool> restarted{false};
  Results results;

  // Client t asks for machines t+1, t+1+8, ...; machine n under entitlement n % entitlements. A
  // request that gets no answer (the server is down) is sent again until it gets one; each
  // license is asked for a second time, and must come back the same.
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int n = t + 1; n <= total; n += kClients) {
        const std::string& code = codes[n % entitlements];
        Answer a;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((a = activate(port.load(), code, requests[n])).status == 0 &&
               std::chrono::steady_clock::now() < deadline) {
          ++dropped;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ++answered;
        if (restarted) ++afterRestart;
        if (a.status == 200) {
          const Granted g{code, a.body["serial"].asString(), a.body["license"].asString(),
                          a.body["seat"].asInt64(), n};
          results.add(g);
          Answer again;
          while ((again = activate(port.load(), code, requests[n])).status == 0 &&
                 std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          if (again.status != 200 || again.body["license"].asString() != g.license ||
              again.body["serial"].asString() != g.serial) {
            results.wrong("machine " + std::to_string(n) + " asked again: " + std::to_string(again.status) +
                          " " + again.body.toStyledString());
          }
        } else if (a.status == 409 && a.body["error"].asString() == "no-free-seat") {
          results.refuse(code);
        } else {
          results.wrong("machine " + std::to_string(n) + ": " + std::to_string(a.status) + " " +
                        a.body.toStyledString());
        }
      }
    });
  }
  // Killed once a quarter of the machines have their answer, while the rest are being asked for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered < total / 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server->kill();
  const int beforeRestart = answered;
  server = std::make_unique<DeskServer>(fixture, std::vector<std::string>{"--activation-limit", "0"});
  EXPECT_NE(server->port(), 0) << server->log();
  restarted = true;
  port = server->port();
  for (std::thread& client : clients) client.join();

  EXPECT_LT(beforeRestart, total) << "every machine had its answer before the kill: no load to kill";
  EXPECT_GT(afterRestart.load(), 0);
  EXPECT_EQ(answered.load(), total);
  EXPECT_EQ(httpGet(server->port(), "/api/v1/health").status, 200);
  EXPECT_EQ(server->stop(), 0);
  for (const auto& [code, count] : results.refused) EXPECT_EQ(count, machines - seats) << code;
  checkLedger(fixture, sold, results);
}

// Stopped (SIGTERM) while clients keep activating: every request the server took is answered, 200
// or 503 "stopping", before it closes the connection; its access lines show none left without an
// answer. Three rounds, each stopped at another moment of the load.
TEST(DeskLoad, StoppedUnderLoadAnswersEveryRequestItTook) {
  DeskFixture fixture;
  ASSERT_EQ(fixture.desk({"init"}).status, 0);
  const std::string code = fixture.addEntitlement(100000);
  constexpr int kBusyClients = 16;
  std::vector<std::string> requests;  // a machine each, made here (sealing is not for threads)
  for (int n = 1; n <= 800; ++n) requests.push_back(machineRequest(n));
  std::atomic<std::size_t> next{0};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    DeskServer server(fixture, {"--activation-limit", "0"});
    ASSERT_NE(server.port(), 0) << server.log();
    std::atomic<int> answered{0};
    std::vector<std::string> unexpected;
    std::mutex mutex;
    std::vector<std::thread> clients;
    for (int t = 0; t < kBusyClients; ++t) {
      clients.emplace_back([&] {
        for (std::size_t n = next++; n < requests.size(); n = next++) {
          const Answer a = activate(server.port(), code, requests[n]);
          if (a.status == 0 || (a.status == 503 && a.body["error"].asString() == "stopping")) return;
          ++answered;
          if (a.status != 200) {
            std::lock_guard<std::mutex> lock(mutex);
            unexpected.push_back(std::to_string(a.status) + " " + a.body.toStyledString());
          }
        }
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answered < 20 + 15 * round && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(server.stop(), 0);
    for (std::thread& client : clients) client.join();
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
    std::istringstream lines(server.log());
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.find("/api/v1/activations - "), std::string::npos) << "taken, never answered: " << line;
    }
  }
  const ProcessRun verify = fixture.desk({"log", "--verify"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

// Two desks serving one PostgreSQL database; for each of a few entitlements with all but three
// of their seats held, eight clients at once, each asking one server or the other for a seat
// for a machine of its own: exactly three are seated, every other is told there is no free seat.
TEST(DeskLoad, TwoServersOnOnePostgresRaceForTheLastSeats) {
#ifndef DESK_POSTGRESQL
  GTEST_SKIP() << "activation-desk is built without PostgreSQL (libpq-dev not found)";
#else
  PostgresServer postgres;
  if (!postgres.running()) GTEST_SKIP() << postgres.skipReason();
  DeskFixture fixture(postgres.createDatabase("race"));
  ASSERT_EQ(fixture.desk({"init"}).status, 0);
  const std::vector<std::string> limit = {"--activation-limit", "0"};
  DeskServer first(fixture, limit), second(fixture, limit);
  ASSERT_NE(first.port(), 0) << first.log();
  ASSERT_NE(second.port(), 0) << second.log();
  const int ports[2] = {first.port(), second.port()};

  const int rounds = 3, seats = 6, free = 3, perClient = 2;
  std::map<std::string, int> sold;
  Results results;
  int machine = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string code = fixture.addEntitlement(seats);
    sold[code] = seats;
    for (int i = 0; i < seats - free; ++i) {
      ++machine;
      const Answer a = activate(ports[i % 2], code, machineRequest(machine));
      ASSERT_EQ(a.status, 200) << a.body;
      results.add({code, a.body["serial"].asString(), a.body["license"].asString(), a.body["seat"].asInt64(),
                   machine});
    }
    std::vector<std::string> requests;
    for (int i = 0; i < kClients * perClient; ++i) requests.push_back(machineRequest(machine + 1 + i));
    const int firstMachine = machine + 1;
    machine += kClients * perClient;
    std::atomic<int> ready{0}, seated{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&, t] {
        ++ready;
        while (ready < kClients) std::this_thread::yield();
        for (int k = 0; k < perClient; ++k) {
          const int i = t * perClient + k;
          const Answer a = activate(ports[(t + k) % 2], code, requests[i]);
          if (a.status == 200 && a.body["outcome"].asString() == "seated") {
            ++seated;
            results.add({code, a.body["serial"].asString(), a.body["license"].asString(), a.body["seat"].asInt64(),
                         firstMachine + i});
          } else if (a.status == 409 && a.body["error"].asString() == "no-free-seat") {
            results.refuse(code);
          } else {
            results.wrong("round " + std::to_string(round) + ", client " + std::to_string(t) + ": " +
                          std::to_string(a.status) + " " + a.body.toStyledString());
          }
        }
      });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(seated.load(), free) << "round " << round;
    EXPECT_EQ(results.refused[code], kClients * perClient - free) << "round " << round;
  }
  checkLedger(fixture, sold, results);
  EXPECT_EQ(first.stop(), 0);
  EXPECT_EQ(second.stop(), 0);
#endif
}

}  // namespace

namespace {

// A connection from `from` (one of 127.0.0.0/8) to the desk at `port`; -1 when it cannot be made.
int connectFrom(const std::string& from, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{}, desk{};
  local.sin_family = desk.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  desk.sin_port = htons(static_cast<std::uint16_t>(port));
  desk.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&desk), sizeof desk) == 0) {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// Whether the desk closed `fd` (its end read, or a reset), without waiting.
bool closedByDesk(int fd) {
  char byte;
  const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

// 300 clients from five addresses send request heads a byte a second, never idle for --timeout 2:
// the desk closes each once its head has taken longer than that, and a client that asks properly
// meanwhile is answered, though the trickling ones outnumber the desk's 256 places.
TEST(DeskLoad, SlowClientsNeverHoldEveryPlace) {
  DeskFixture fixture;
  ASSERT_EQ(fixture.desk({"init"}).status, 0);
  DeskServer server(fixture, {"--timeout", "2"});
  ASSERT_NE(server.port(), 0) << server.log();
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    const int fd = connectFrom("127.0.0." + std::to_string(10 + i / 60), server.port());
    if (fd < 0) continue;
    const std::string head = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) {
      close(fd);
      continue;
    }
    slow.push_back(fd);
  }
  EXPECT_GE(slow.size(), 256u);
  // Every place is held by a trickling client now: the oldest one makes room.
  EXPECT_EQ(httpGet(server.port(), "/api/v1/health").status, 200) << server.log().substr(0, 2000);
  std::size_t closed = 0;
  for (int second = 0; second < 8 && closed < slow.size(); ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    closed = 0;
    for (const int fd : slow) {
      if (closedByDesk(fd) || send(fd, "a", 1, MSG_NOSIGNAL) < 0) ++closed;
    }
  }
  EXPECT_EQ(closed, slow.size());
  EXPECT_EQ(httpGet(server.port(), "/api/v1/health").status, 200);
  for (const int fd : slow) close(fd);
}

// 21,600 visits to the sign-in page (GET) and the customers' page (HEAD), from 36 addresses in
// turn: more than the desk keeps sessions. A visitor has no session to push out, so afterwards the
// signed-in user is still signed in, the sign-in form opened before them still signs in, and the
// license a customer activated before them still downloads.
TEST(DeskLoad, VisitorsPushOutNoSessionFormOrDownload) {
  DeskFixture fixture;
  ASSERT_EQ(fixture.desk({"init"}).status, 0);
  addDeskUser(fixture, "ada", "admin", "correct horse battery");
  const std::string code = fixture.addEntitlement(1);
  DeskServer server(fixture);
  ASSERT_NE(server.port(), 0) << server.log();
  const int port = server.port();

  std::string csrf;
  const std::string signedIn = signInAs(port, "ada", "correct horse battery", csrf);
  ASSERT_NE(signedIn, "");
  const HttpReply signInForm = httpGet(port, "/sign-in");
  const HttpReply activateForm = httpGet(port, "/activate");
  const std::string customer = sessionCookie(activateForm);
  std::string type;
  const std::string body = multipartBody({{"csrf", hiddenField(activateForm.body, "csrf")}, {"code", code}},
                                         "request", machineRequest(1), type);
  const HttpReply activated = httpPost(port, "/activate", type, body, customer);
  ASSERT_EQ(activated.status, 200) << activated.body;
  const std::size_t href = activated.body.find("href=\"/activate/license/");
  ASSERT_NE(href, std::string::npos);
  const std::string link = activated.body.substr(href + 6, activated.body.find('"', href + 6) - href - 6);

  // The visits begin in a later second than all of the above: a desk that counts visitors' sessions
  // and pushes out the ones seen longest ago would push out these first.
  for (const std::time_t began = std::time(nullptr); std::time(nullptr) == began;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int addresses = 36, visits = 600;
  std::atomic<int> answered{0};
  std::vector<std::thread> visitors;
  for (int t = 0; t < 4; ++t) {
    visitors.emplace_back([&, t] {
      for (int a = t; a < addresses; a += 4) {
        ClientAddress from("127.0.1." + std::to_string(1 + a));
        for (int i = 0; i < visits; ++i) {
          const HttpReply reply =
              i % 2 == 0 ? httpGet(port, "/sign-in")
                         : sendRaw(port, "HEAD /activate HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
          answered += reply.status == 200;
        }
      }
    });
  }
  for (std::thread& visitor : visitors) visitor.join();
  EXPECT_EQ(answered.load(), addresses * visits);

  EXPECT_EQ(httpGet(port, "/entitlements", signedIn).status, 200);
  const HttpReply download = httpGet(port, link, customer);
  EXPECT_EQ(download.status, 200) << download.body;
  EXPECT_EQ(download.body, fixture.desk({"license", link.substr(18, 32)}).out);
  const HttpReply later = httpPost(
      port, "/sign-in", "application/x-www-form-urlencoded",
      formBody({{"csrf", hiddenField(signInForm.body, "csrf")}, {"name", "ada"}, {"password", "correct horse battery"}}),
      sessionCookie(signInForm));
  EXPECT_EQ(later.status, 303) << later.body;
}
