// SPDX-License-Identifier: Apache-2.0
// The installed activation-client at work, in a network namespace of each test's own that is the
// machine the license vectors are bound to ("ip netns exec" gives the client the namespace's
// interfaces, so it is the same machine every run, as fixture trees are for the request tool's
// libraries): against a real activation-desk serving TLS with certificates of a test CA, desks of
// the test's own that answer what no desk would, and Debian's tinyproxy.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/desk_support.h"
#include "support/net_namespace.h"
#include "support/run_process.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/unseal.h"
#include "tools/activation-client/client_command.h"
#include "web/desk_server.h"

namespace {

const std::string kVectors = std::string(LICENSE_TESTS_DIR) + "/vectors/";

std::size_t entries(const std::string& folder) {
  const std::filesystem::directory_iterator all(folder);
  return static_cast<std::size_t>(std::distance(begin(all), end(all)));
}

// How many tunnels to the desk at `port` the proxy's log shows.
std::size_t tunnelsIn(const std::string& log, int port) {
  const std::string line = "CONNECT localhost:" + std::to_string(port);
  std::size_t count = 0;
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  return count;
}

// The machine the license vectors are bound to: the preferred interface 00-1A-2B-3C-4D-5E, the
// first configured one 00-1A-2B-3C-4D-5F; and its loopback, where the desks listen.
const std::vector<std::string> kVectorMachine = {
    "link set lo up",           "link add br0 type bridge", "link set br0 address 00:1a:2b:3c:4d:5e",
    "link add br1 type bridge", "link set br1 address 00:1a:2b:3c:4d:5f", "addr add 10.0.0.1/24 dev br1"};

std::string missingPrerequisite() {
  const std::string unavailable = netnsUnavailable();
  if (!unavailable.empty()) return unavailable;
  if (!programInPath("openssl")) return "no `openssl` in PATH to make the test certificates";
  if (!embeddedKeyIsDevelopmentKey()) return "built with a request key other than the development key";
  if (runProcess(clientCommand({"--version"})).out.find("(development key)") == std::string::npos) {
    return "built to trust signing keys other than the development key";
  }
  return "";
}

class ClientNetns : public testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = missingPrerequisite();
    if (!missing.empty()) GTEST_SKIP() << missing;
    const std::string refused = ns_.create();
    if (!refused.empty()) GTEST_SKIP() << "the kernel refused a network namespace: " << refused;
    ns_.configure(kVectorMachine, dir_);
    authority_ = std::make_unique<TestAuthority>(dir_, "vendor");
    deskCertificate_ = authority_->issue("desk", "localhost");
    dir_.mkdir("installed");
    license_ = dir_.at("installed/license.lic");
    const ProcessRun init = fixture_.desk({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
    code_ = fixture_.addEntitlement(1, {"--bind", "device,first", "--lease", "30d"});
  }

  ProcessRun client(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) const {
    return ns_.exec(clientCommand(args, environment), Stderr::kCapture);
  }
  // `activate` of this test's license from the desk at `port`, trusting `ca`.
  std::vector<std::string> activation(int port, const std::string& ca, const std::string& code = "") const {
    return {"activate", "--desk", "https://localhost:" + std::to_string(port), "--code",
            code.empty() ? code_ : code, "--license", license_, "--desk-ca", ca};
  }
  std::unique_ptr<DeskServer> serveDesk(const CertificateFiles& certificate) const {
    auto desk = std::make_unique<DeskServer>(
        fixture_, std::vector<std::string>{"--tls-cert", certificate.certificate, "--tls-key", certificate.key},
        [this](const std::vector<std::string>& argv) { return ns_.inside(argv); });
    EXPECT_NE(desk->port(), 0) << desk->log();
    return desk;
  }
  // Installs the vectors' valid license, for a failure to leave as it was.
  std::string installVectorLicense() const {
    std::filesystem::copy_file(kVectors + "valid.lic", license_, std::filesystem::copy_options::overwrite_existing);
    return readFile(license_);
  }
  // A license the desk grants another machine (the desk support's machine 2).
  std::string otherMachinesLicense() const {
    const std::string code = fixture_.addEntitlement(1, {"--bind", "device,first"});
    const ProcessRun grant = fixture_.desk(fixture_.grantArgs(code, fixture_.writeRequest(2), dir_.at("other.lic")));
    EXPECT_EQ(grant.status, 0) << grant.err;
    return readFile(dir_.at("other.lic"));
  }

  // activation-check's report on the installed license, on this machine.
  Json::Value checkInstalled() const {
    const ProcessRun run = ns_.exec(onTarget({INSTALLED_CHECK, "--json", license_}));
    Json::Value report;
    std::istringstream(run.out) >> report;
    EXPECT_EQ(report["verdict"].asString(), "valid") << run.out;
    return report;
  }

  NetNamespace ns_;
  TempDir dir_;
  DeskFixture fixture_;
  std::unique_ptr<TestAuthority> authority_;
  CertificateFiles deskCertificate_;
  std::string license_, code_;
};

ino_t inodeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Activated, then renewed only when asked and only to a new license when the desk grants one.
TEST_F(ClientNetns, ActivatesAndRenewsFromARealDesk) {
  const auto desk = serveDesk(deskCertificate_);
  const ProcessRun activated = client(activation(desk->port(), authority_->certificate()));
  ASSERT_EQ(activated.status, 0) << activated.err;
  EXPECT_EQ(activated.err, "");
  const Json::Value checked = checkInstalled();
  const std::string serial = checked["serial"].asString();
  EXPECT_EQ(activated.out, "activated: license " + serial + " installed at " + license_ + ", valid until " +
                               checked["expires"].asString() + "\n");
  const ProcessRun recorded = fixture_.desk({"license", serial});
  EXPECT_EQ(readFile(license_), recorded.out) << recorded.err;
  struct stat info;
  ASSERT_EQ(stat(license_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // The same license again: nothing is written.
  const ino_t inode = inodeOf(license_);
  const ProcessRun again = client(activation(desk->port(), authority_->certificate()));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.rfind("already activated: the license at " + license_ + " is the desk's", 0), 0u) << again.out;
  EXPECT_EQ(inodeOf(license_), inode);

  dir_.write("client.conf", "desk = https://localhost:" + std::to_string(desk->port()) + "\ncode = " + code_ +
                                  "\nlicense = " + license_ + "\ndesk-ca = " + authority_->certificate() + "\n");
  const std::string config = dir_.at("client.conf");
  ASSERT_EQ(chmod(config.c_str(), 0600), 0);
  const ProcessRun young = client({"renew", "--config", config});
  EXPECT_EQ(young.status, 0) << young.err;
  EXPECT_EQ(young.out.rfind("nothing to renew: the license at " + license_ + " is valid until ", 0), 0u) << young.out;
  EXPECT_NE(young.out.find("(due for renewal from "), std::string::npos) << young.out;
  const ProcessRun forced = client({"renew", "--force", "--config", config});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out.rfind("still valid until ", 0), 0u) << forced.out;
  EXPECT_NE(forced.out.find(": the desk answered with the license at " + license_ + " again"), std::string::npos)
      << forced.out;
  EXPECT_EQ(inodeOf(license_), inode);

  // New terms: the desk grants a new license, which replaces the installed one.
  ASSERT_EQ(fixture_.desk({"entitlement", "change", code_, "--lease", "60d"}).status, 0);
  const ProcessRun renewed = client({"renew", "--force", "--config", config});
  EXPECT_EQ(renewed.status, 0) << renewed.err;
  EXPECT_EQ(renewed.out.rfind("renewed: license ", 0), 0u) << renewed.out;
  EXPECT_EQ(renewed.out.find(serial), std::string::npos) << renewed.out;
  EXPECT_NE(readFile(license_), recorded.out);
  EXPECT_EQ(checkInstalled()["verdict"].asString(), "valid");
}

std::string grantAnswer(const std::string& license) {
  Json::Value body;
  body["outcome"] = "seated";
  body["license"] = license;
  return httpAnswer(200, Json::FastWriter().write(body));
}

struct UnfitCase {
  std::string title;
  std::string answer;  // the desk's whole answer
  std::string error;   // a part of the line on standard error
};

// A desk of the test's own answers what the real one would not: each is refused with status 1 and
// the installed license stays byte for byte. What it is sent is the request activation-request
// writes on the same machine.
TEST_F(ClientNetns, AnswersThatAreNoLicenseForThisMachineAreRefused) {
  const UnfitCase cases[] = {
      {"another machine's license", grantAnswer(otherMachinesLicense()),
       "not valid on this machine: other-machine (it is bound to another machine)"},
      {"a license signed with another key", grantAnswer(readFile(kVectors + "unknown_key.lic")),
       "unknown-key (it is signed by a key this machine's check does not trust)"},
      {"no license", grantAnswer("-----BEGIN ACTIVATION LICENSE-----\nAAAA\n"), "not-a-license"},
      {"not JSON", httpAnswer(200, "{\"license\": \"abc\""), "the desk's answer is not a JSON object"},
      {"a redirect", httpAnswer(302, "", "Location: https://elsewhere.example/\r\n"),
       "a redirect (HTTP 302) to \"https://elsewhere.example/\", which is not followed"},
  };
  const std::string installed = installVectorLicense();
  std::string request;
  for (const UnfitCase& row : cases) {
    ScriptedServer desk({{row.answer}}, deskCertificate_, ns_.name());
    ASSERT_NE(desk.port(), 0) << desk.fault();
    const ProcessRun run = client(activation(desk.port(), authority_->certificate()));
    EXPECT_EQ(run.status, 1) << row.title << ": " << run.err;
    EXPECT_NE(run.err.find(row.error), std::string::npos) << row.title << ": " << run.err;
    EXPECT_EQ(readFile(license_), installed) << row.title;
    ASSERT_EQ(desk.requests().size(), 1u) << row.title;
    request = desk.requests()[0];
  }
  EXPECT_EQ(entries(dir_.at("installed")), 1u);
  Json::Value body;
  std::istringstream(request.substr(request.find("\r\n\r\n") + 4)) >> body;
  EXPECT_EQ(body["code"].asString(), code_);
  ASSERT_EQ(ns_.exec(onTarget({INSTALLED_REQUEST, dir_.at("activation.dat")})).status, 1);
  EXPECT_EQ(body["request"].asString(), readFile(dir_.at("activation.dat")));
}

struct TlsCase {
  std::string title;
  CertificateFiles served;
  std::string trusted;  // --desk-ca, or "" for the system's CA certificates
  std::string error;    // a part of the line on standard error
};

// Desks whose certificate is refused, each named for what is wrong with it; then one whose own
// certificate is pinned.
TEST_F(ClientNetns, RefusedCertificatesSayWhyAndLeaveTheLicenseAsItWas) {
  const TestAuthority elsewhere(dir_, "elsewhere");
  std::vector<TlsCase> cases = {
      {"another host name", authority_->issue("named", "desk.example.com"), authority_->certificate(),
       "it is for another host name: \"desk.example.com\", not localhost"},
      {"expired", authority_->issue("expired", "localhost", -1), authority_->certificate(), "it expired at "},
      {"another CA", elsewhere.issue("elsewhere", "localhost"), authority_->certificate(),
       "it is not trusted: no certificate authority in " + authority_->certificate() + " signed it"},
  };
  // Without --desk-ca, the system's CA certificates, where Debian's ca-certificates keeps them.
  if (std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt")) {
    cases.push_back({"the system's CAs", deskCertificate_, "",
                     "it is not trusted: no certificate authority in /etc/ssl/certs/ca-certificates.crt signed it"});
  }
  const std::string installed = installVectorLicense();
  for (const TlsCase& row : cases) {
    const auto desk = serveDesk(row.served);
    std::vector<std::string> args = activation(desk->port(), row.trusted);
    if (row.trusted.empty()) args.resize(args.size() - 2);
    const ProcessRun run = client(args);
    EXPECT_EQ(run.status, 3) << row.title << ": " << run.err;
    EXPECT_NE(run.err.find("activation-client: the TLS certificate of the desk localhost is refused: " + row.error),
              std::string::npos)
        << row.title << ": " << run.err;
    EXPECT_EQ(readFile(license_), installed) << row.title;
  }
  EXPECT_EQ(fixture_.jsonLines({"seats", code_}), 0u) << "a refused desk was sent the request";
  const CertificateFiles own = selfSignedCertificate(dir_, "own", "localhost");
  const auto desk = serveDesk(own);
  const ProcessRun pinned = client(activation(desk->port(), own.certificate));
  EXPECT_EQ(pinned.status, 0) << pinned.err;
  EXPECT_NE(readFile(license_), installed);
}

// Nothing listening, a name that does not resolve, and a desk that refuses: the line says which,
// with the desk's message and error code, and the license stays as it was.
TEST_F(ClientNetns, UnreachableAndRefusingDesks) {
  const std::string installed = installVectorLicense();
  const auto desk = serveDesk(deskCertificate_);
  ASSERT_EQ(fixture_.desk(fixture_.grantArgs(code_, fixture_.writeRequest(2), "")).status, 0);  // its one seat
  const std::string ca = authority_->certificate();
  const struct {
    std::string title;
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {"nothing listening", activation(1, ca), 3, "cannot connect to the desk localhost port 1: Connection refused"},
      {"no such name",
       {"activate", "--desk", "https://desk.invalid", "--code", code_, "--license", license_, "--desk-ca", ca},
       3, "cannot resolve the host name desk.invalid: "},
      {"an unknown code", activation(desk->port(), ca, "NTYNK-9DY3M-4FHDF-580Y2-99W3A"), 1,
       "(unknown-code, HTTP 404)"},
      {"no free seat", activation(desk->port(), ca), 1, "(no-free-seat, HTTP 409)"},
  };
  for (const auto& row : cases) {
    const ProcessRun run = client(row.args);
    EXPECT_EQ(run.status, row.status) << row.title << ": " << run.err;
    EXPECT_NE(run.err.find(row.error), std::string::npos) << row.title << ": " << run.err;
    EXPECT_EQ(run.out, "") << row.title;
    EXPECT_EQ(readFile(license_), installed) << row.title;
  }
}

// Debian's tinyproxy, on a port of its own with a configuration of the test's own, asking for
// credentials: the client reaches the desk through its CONNECT tunnel with the credentials in
// https_proxy, shows them nowhere, and goes around it for a host no_proxy names.
TEST_F(ClientNetns, ReachesTheDeskThroughAProxy) {
  if (!programInPath("tinyproxy")) GTEST_SKIP() << "no `tinyproxy` in PATH (Debian's tinyproxy package)";
  const int port = 20000 + getpid() % 12000;  // below the ports the kernel hands out itself
  const std::string log = dir_.at("tinyproxy.log");
  dir_.write("tinyproxy.conf", "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + log +
                                   "\"\nLogLevel Connect\nMaxClients 8\nBasicAuth alice s3cret\n");
  const Started proxy = startProcess(ns_.inside({pathOfProgram("tinyproxy"), "-d", "-c", dir_.at("tinyproxy.conf")}),
                                     dir_.at("tinyproxy.out"), dir_.at("tinyproxy.err"));
  const auto desk = serveDesk(deskCertificate_);
  const std::string through = "https_proxy=http://alice:s3cret@127.0.0.1:" + std::to_string(port);
  ProcessRun run;
  for (int attempt = 0; attempt < 100; ++attempt) {  // until tinyproxy listens
    run = client(activation(desk->port(), authority_->certificate()), {through});
    if (run.err.find("Connection refused") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_GE(tunnelsIn(readFile(log), desk->port()), 1u) << readFile(log);

  const ProcessRun wrong =
      client(activation(desk->port(), authority_->certificate()),
             {"https_proxy=http://alice:wr0ng@127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(wrong.status, 3) << wrong.err;
  EXPECT_NE(wrong.err.find("refused the credentials given in the proxy setting (HTTP 401)"), std::string::npos) << wrong.err;
  const std::size_t tunnels = tunnelsIn(readFile(log), desk->port());
  const ProcessRun around =
      client(activation(desk->port(), authority_->certificate()), {through, "no_proxy=example.com,localhost"});
  EXPECT_EQ(around.status, 0) << around.err;
  EXPECT_EQ(tunnelsIn(readFile(log), desk->port()), tunnels) << "no_proxy names the desk";
  for (const ProcessRun* each : {&std::as_const(run), &wrong, &around}) {
    EXPECT_EQ((each->out + each->err).find("s3cret"), std::string::npos);
    EXPECT_EQ((each->out + each->err).find("wr0ng"), std::string::npos);
  }
  kill(proxy.pid, SIGTERM);
  waitProcess(proxy);
}

}  // namespace
