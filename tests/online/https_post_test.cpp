// SPDX-License-Identifier: Apache-2.0
// One HTTPS POST against servers of the test's own on loopback: desks that answer too much, too
// slowly, not at all or not in HTTP, certificates pinned, and proxies that refuse the tunnel.
#include "online/https_post.h"

#include <gtest/gtest.h>

#include <string>

#include "support/run_process.h"
#include "support/scripted_server.h"
#include "support/test_certificates.h"
#include "support/temp_dir.h"

namespace {

class HttpsPostTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!programInPath("openssl")) return;
    dir_ = new TempDir;
    authority_ = new TestAuthority(*dir_, "test");
    desk_ = new CertificateFiles(authority_->issue("desk", "localhost"));
  }
  static void TearDownTestSuite() {
    delete desk_;
    delete authority_;
    delete dir_;
  }
  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "no `openssl` in PATH to make the test certificates";
  }

  // A POST to the server at `port`, trusting the test CA.
  static HttpsPost postTo(int port) {
    HttpsPost post;
    post.desk = DeskAddress{"localhost", std::to_string(port), ""};
    post.path = "/api/v1/activations";
    post.contentType = "application/json";
    post.body = "{}";
    post.userAgent = "activation-client-test";
    post.trust = TlsTrust{authority_->certificate(), true};
    post.timeouts = Timeouts{2000, 2000, 5000};
    return post;
  }

  static TempDir* dir_;
  static TestAuthority* authority_;
  static CertificateFiles* desk_;
};

TempDir* HttpsPostTest::dir_ = nullptr;
TestAuthority* HttpsPostTest::authority_ = nullptr;
CertificateFiles* HttpsPostTest::desk_ = nullptr;

TEST_F(HttpsPostTest, SendsTheRequestAndReadsTheAnswer) {
  ScriptedServer server({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n2\r\n\"}\r\n0\r\n\r\n"}},
                        *desk_);
  ASSERT_NE(server.port(), 0) << server.fault();
  HttpsPost post = postTo(server.port());
  post.body = "{\"code\":\"C\"}";
  HttpAnswer answer;
  Failure failure;
  ASSERT_TRUE(httpsPost(post, answer, failure)) << failure.text;
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"a\"}");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "POST /api/v1/activations HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port()) +
                "\r\nUser-Agent: activation-client-test\r\nAccept: application/json\r\n"
                "Content-Type: application/json\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
                "{\"code\":\"C\"}");
}

struct HostileCase {
  std::string title;
  Script script;
  Timeouts timeouts;
  FailureKind kind;
  std::string error;  // a part of the failure
  bool tls = true;    // false: the server never begins TLS
};

// Each fails on its own terms, within the time limits given, and reads no more than the limits.
TEST_F(HttpsPostTest, HostileDesksAreCutOffAtTheLimits) {
  const std::string huge(1 << 20, 'x');
  const HostileCase cases[] = {
      {"a huge length", {{"HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n" + huge}}, {2000, 2000, 5000},
       FailureKind::kAnswer, "the desk's answer is larger than 256 KiB"},
      {"a huge stream", {{"HTTP/1.1 200 OK\r\n\r\n" + huge}}, {2000, 2000, 5000}, FailureKind::kAnswer,
       "larger than 256 KiB"},
      {"huge chunks", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffff\r\n" + huge}}, {2000, 2000, 5000},
       FailureKind::kAnswer, "larger than 256 KiB"},
      {"a huge head", {{"HTTP/1.1 200 OK\r\nX: " + huge}}, {2000, 2000, 5000}, FailureKind::kAnswer,
       "head larger than allowed"},
      {"silence", {{"", 5000}}, {2000, 150, 5000}, FailureKind::kNetwork,
       "the desk localhost sent nothing for 150 ms"},
      {"a trickle", Script(40, ScriptPiece{"H", 50}), {2000, 1000, 400}, FailureKind::kNetwork,
       "the exchange with the desk localhost took longer than 400 ms"},
      {"a hang-up", {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"}}, {2000, 2000, 5000},
       FailureKind::kNetwork, "the desk's answer was cut short"},
      {"not HTTP", {{"220 smtp.example ESMTP\r\n"}}, {2000, 2000, 5000}, FailureKind::kAnswer,
       "did not answer in HTTP/1.x"},
      {"no TLS", {}, {2000, 150, 5000}, FailureKind::kNetwork, "the desk localhost sent nothing for 150 ms",
       false},
  };
  for (const HostileCase& row : cases) {
    ScriptedServer server(row.script, row.tls ? *desk_ : CertificateFiles{});
    ASSERT_NE(server.port(), 0) << server.fault();
    HttpsPost post = postTo(server.port());
    post.timeouts = row.timeouts;
    HttpAnswer answer;
    Failure failure;
    EXPECT_FALSE(httpsPost(post, answer, failure)) << row.title;
    EXPECT_EQ(failure.kind, row.kind) << row.title << ": " << failure.text;
    EXPECT_NE(failure.text.find(row.error), std::string::npos) << row.title << ": " << failure.text;
  }
}

// The desk's own certificate in --desk-ca is trusted as it is, though no CA there signed it; the
// name and dates are checked all the same, and nothing is sent to a desk refused.
TEST_F(HttpsPostTest, APinnedCertificateIsTrustedAsItIs) {
  const TestAuthority elsewhere(*dir_, "elsewhere");
  const CertificateFiles pinned = elsewhere.issue("pinned", "localhost");
  ScriptedServer server({{"HTTP/1.1 204 No Content\r\n\r\n"}}, pinned);
  ASSERT_NE(server.port(), 0) << server.fault();
  HttpsPost post = postTo(server.port());
  post.trust = TlsTrust{pinned.certificate, true};
  HttpAnswer answer;
  Failure failure;
  EXPECT_TRUE(httpsPost(post, answer, failure)) << failure.text;
  EXPECT_EQ(answer.status, 204);
  post.trust.pinned = false;  // the same file as a list of CAs
  EXPECT_FALSE(httpsPost(post, answer, failure));
  EXPECT_NE(failure.text.find("it is not trusted: no certificate authority in " + pinned.certificate + " signed it"),
            std::string::npos)
      << failure.text;
  post.trust = TlsTrust{elsewhere.issue("other-name", "desk.example.com").certificate, true};
  EXPECT_FALSE(httpsPost(post, answer, failure));
  EXPECT_EQ(server.requests().size(), 1u) << "sent to a desk whose certificate was refused";
}

TEST_F(HttpsPostTest, ATrustFileThatCannotBeUsedIsAUsageError) {
  dir_->write("garbage.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  dir_->write("mixed.pem", readFile(authority_->certificate()) + readFile(dir_->at("garbage.pem")));
  const struct {
    std::string file;
    bool pinned;
    std::string error;
  } cases[] = {
      {dir_->at("missing.pem"), true, dir_->at("missing.pem") + ": No such file or directory"},
      {dir_->at("garbage.pem"), true, "no PEM certificate can be read from it"},
      {dir_->at("mixed.pem"), true, "1 of its certificates cannot be read"},
  };
  for (const auto& row : cases) {
    HttpsPost post = postTo(1);
    post.trust = TlsTrust{row.file, row.pinned};
    HttpAnswer answer;
    Failure failure;
    EXPECT_FALSE(httpsPost(post, answer, failure)) << row.file;
    EXPECT_EQ(failure.kind, FailureKind::kUsage) << failure.text;
    EXPECT_NE(failure.text.find(row.error), std::string::npos) << failure.text;
  }
}

struct ProxyCase {
  std::string title;
  std::string answer;  // the proxy's answer to CONNECT
  bool credentials;
  std::string error;  // a part of the failure
};

// Proxies that do not open the tunnel; the credentials are sent, and never shown.
TEST_F(HttpsPostTest, AProxyThatRefusesTheTunnelIsANetworkFailure) {
  const ProxyCase cases[] = {
      {"credentials wanted", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false,
       "asks for credentials (HTTP 407)"},
      {"credentials refused", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", true,
       "refused the credentials given in the proxy setting (HTTP 407)"},
      {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", true,
       "did not open a tunnel to localhost:443: HTTP 403 \"Forbidden\""},
      {"bytes after the answer", "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK\r\n", false,
       "sent bytes after opening the tunnel"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false, "the proxy 127.0.0.1:"},
  };
  for (const ProxyCase& row : cases) {
    ScriptedServer proxy({{row.answer}});
    ASSERT_NE(proxy.port(), 0) << proxy.fault();
    HttpsPost post = postTo(443);
    post.proxy = ProxyAddress{"127.0.0.1", std::to_string(proxy.port()), row.credentials, "alice", "s3cret:!"};
    HttpAnswer answer;
    Failure failure;
    EXPECT_FALSE(httpsPost(post, answer, failure)) << row.title;
    EXPECT_EQ(failure.kind, FailureKind::kNetwork) << row.title << ": " << failure.text;
    EXPECT_NE(failure.text.find(row.error), std::string::npos) << row.title << ": " << failure.text;
    EXPECT_EQ(failure.text.find("s3cret"), std::string::npos) << failure.text;
    ASSERT_EQ(proxy.requests().size(), 1u) << row.title;
    const std::string connect = proxy.requests()[0];
    EXPECT_EQ(connect.rfind("CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n", 0), 0u) << connect;
    // base64 of "alice:s3cret:!"
    EXPECT_EQ(connect.find("\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0OiE=\r\n") != std::string::npos,
              row.credentials)
        << connect;
  }
}

}  // namespace
