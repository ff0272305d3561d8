// SPDX-License-Identifier: Apache-2.0
// The documented deployment behind a proxy: Debian's nginx terminating TLS in front of
// `serve --insecure-http --trust-proxy 127.0.0.1`, reached by clients from several addresses. The
// limits count each client as itself, and the ledger records each client's address.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_process.h"
#include "web/desk_server.h"
#include "web/http_client.h"

namespace {

// A loopback port that nothing listens on just now.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// nginx on its own configuration in `dir`: TLS on 127.0.0.1:`port`, everything passed to the desk
// at `deskPort` with the client's address appended to X-Forwarded-For.
class Nginx {
 public:
  Nginx(const std::string& dir, int port, int deskPort) {
    const std::string cert = dir + "/tls.crt", key = dir + "/tls.key";
    EXPECT_EQ(runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                          "-days", "2", "-subj", "/CN=127.0.0.1"},
                         Stderr::kCapture)
                  .status,
              0);
    const std::string conf = dir + "/nginx.conf";
    std::ofstream(conf) << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\nerror_log " << dir
                        << "/nginx.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                        << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
                        << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n    ssl_certificate " << cert
                        << ";\n    ssl_certificate_key " << key << ";\n    location / {\n"
                        << "      proxy_pass http://127.0.0.1:" << deskPort << ";\n"
                        << "      proxy_set_header Host $host;\n"
                        << "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n    }\n  }\n}\n";
    // Found on the PATH by the shell, which then becomes nginx.
    process_ = startProcess({"/bin/sh", "-c", "exec nginx \"$@\"", "nginx", "-p", dir, "-e", dir + "/nginx.log",
                             "-c", conf},
                            dir + "/nginx.out", dir + "/nginx.err");
    for (int i = 0; i < 100 && !ready_; ++i) {
      ready_ = connects(port);
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Nginx() {
    if (process_.pid > 0) {
      ::kill(process_.pid, SIGTERM);
      waitProcess(process_);
    }
  }
  bool ready() const { return ready_; }

 private:
  static bool connects(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }
  Started process_;
  bool ready_ = false;
};

TEST(WebProxy, BehindNginxTheLimitsCountEachClientApart) {
  for (const char* program : {"nginx", "curl", "openssl"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  DeskFixture fixture;
  ASSERT_EQ(fixture.desk({"init"}).status, 0);
  addDeskUser(fixture, "ada", "admin", "correct horse battery");
  DeskServer desk(fixture, {"--insecure-http", "--trust-proxy", "127.0.0.1", "--sign-in-limit", "3"});
  ASSERT_NE(desk.port(), 0) << desk.log();
  const int port = freePort();
  Nginx nginx(fixture.dir().path(), port, desk.port());
  ASSERT_TRUE(nginx.ready()) << readFile(fixture.dir().at("nginx.err"));
  const std::string base = "https://127.0.0.1:" + std::to_string(port);

  // A sign-in through the proxy from `from`: the form's page, then the form; the answer's status.
  int tries = 0;
  const auto signIn = [&](const std::string& from, const std::string& password) {
    const std::string jar = fixture.dir().at("jar" + std::to_string(++tries));
    const ProcessRun page = runProcess({"curl", "-sk", "--interface", from, "-c", jar, base + "/sign-in"},
                                       Stderr::kCapture);
    EXPECT_EQ(page.status, 0) << page.err;
    const ProcessRun posted = runProcess(
        {"curl", "-sk", "--interface", from, "-b", jar, "-o", "/dev/null", "-w", "%{http_code}", "--data-urlencode",
         "csrf=" + hiddenField(page.out, "csrf"), "--data-urlencode", "name=ada", "--data-urlencode",
         "password=" + password, base + "/sign-in"},
        Stderr::kCapture);
    EXPECT_EQ(posted.status, 0) << posted.err;
    return std::atoi(posted.out.c_str());
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(signIn("127.0.0.2", "wrong password"), 401) << i;
  EXPECT_EQ(signIn("127.0.0.2", "wrong password"), 429);
  EXPECT_EQ(signIn("127.0.0.3", "wrong password"), 401);  // another client, its own budget
  EXPECT_EQ(signIn("127.0.0.4", "correct horse battery"), 303);

  const std::string log = fixture.desk({"--json", "log"}).out;
  EXPECT_NE(log.find("\\\"address\\\":\\\"127.0.0.2\\\""), std::string::npos) << log;
  EXPECT_NE(log.find("\\\"address\\\":\\\"127.0.0.4\\\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\\\"address\\\":\\\"127.0.0.1\\\""), std::string::npos) << log;
}

// From any other peer, X-Forwarded-For is only a header: it names no client.
TEST(WebProxy, OnlyTheTrustedProxyNamesTheClient) {
  DeskFixture fixture;
  ASSERT_EQ(fixture.desk({"init"}).status, 0);
  addDeskUser(fixture, "ada", "admin", "correct horse battery");
  DeskServer desk(fixture, {"--trust-proxy", "127.0.0.9", "--sign-in-limit", "2"});
  ASSERT_NE(desk.port(), 0) << desk.log();
  const auto signIn = [&](const std::string& claimed) {
    const HttpReply form = httpGet(desk.port(), "/sign-in");
    return httpPost(desk.port(), "/sign-in", "application/x-www-form-urlencoded",
                    formBody({{"csrf", hiddenField(form.body, "csrf")}, {"name", "ada"}, {"password", "wrong!!!"}}),
                    sessionCookie(form), {"X-Forwarded-For: " + claimed})
        .status;
  };
  EXPECT_EQ(signIn("192.0.2.1"), 401);
  EXPECT_EQ(signIn("192.0.2.2"), 401);
  EXPECT_EQ(signIn("192.0.2.3"), 429);  // all from 127.0.0.1, whatever they claim

  // From the trusted proxy, a header given twice counts as its lines joined: the last entry is the
  // proxy's, whatever line the client put first.
  DeskServer proxied(fixture, {"--trust-proxy", "127.0.0.1"});
  ASSERT_NE(proxied.port(), 0) << proxied.log();
  const HttpReply form = httpGet(proxied.port(), "/sign-in");
  EXPECT_EQ(httpPost(proxied.port(), "/sign-in", "application/x-www-form-urlencoded",
                     formBody({{"csrf", hiddenField(form.body, "csrf")}, {"name", "ada"}, {"password", "wrong!!!"}}),
                     sessionCookie(form), {"X-Forwarded-For: 203.0.113.66", "X-Forwarded-For: 198.51.100.7"})
                .status,
            401);
  const std::string log = fixture.desk({"--json", "log"}).out;
  EXPECT_NE(log.find("\\\"address\\\":\\\"198.51.100.7\\\""), std::string::npos) << log;
  EXPECT_EQ(log.find("203.0.113.66"), std::string::npos) << log;
  // The access log names the proxy and the client it spoke for.
  EXPECT_NE(proxied.log().find(" for 198.51.100.7 POST /sign-in 401"), std::string::npos) << proxied.log();
  EXPECT_EQ(runProcess({INSTALLED_DESK, "--ledger", fixture.ledger(), "serve", "--trust-proxy", "proxy.example",
                        "--request-key", "x", "--signing-key", "y"},
                       Stderr::kCapture)
                .status,
            2);
}

}  // namespace
