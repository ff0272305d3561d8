// SPDX-License-Identifier: Apache-2.0
#include "web/desk_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "web/http_client.h"

namespace {

// Reads the file whole, as bytes; a file that cannot be opened gives "", since nothing is then
// inserted into the string stream.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Listening on port 0 lets the system pick a free port. The server's stderr is then polled every
// 20 ms, for up to 60 s, until its "serving" line names that port. If the process exits first or
// the deadline passes, port_ stays 0.
DeskServer::DeskServer(const DeskFixture& fixture, const std::vector<std::string>& extra,
                       const std::function<std::vector<std::string>(const std::vector<std::string>&)>& launch) {
  std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0", "--request-key",
                                   fixture.dir().at("request_key.pem"), "--signing-key",
                                   fixture.dir().at("signing_key.pem")};
  args.insert(args.end(), extra.begin(), extra.end());
  static int started = 0;
  // With the pid, the counter gives every server this test process starts its own .out and .err
  // files in the fixture's directory.
  const std::string name = "serve" + std::to_string(getpid()) + "_" + std::to_string(++started);
  const std::vector<std::string> command = fixture.argv(args);
  // An empty launch function tests false, so the command then runs unwrapped.
  process_ = startProcess(launch ? launch(command) : command, fixture.dir().at(name + ".out"),
                          fixture.dir().at(name + ".err"));
  running_ = process_.pid > 0;
  const std::string marker = "://127.0.0.1:";  // of "activation-desk: serving http(s)://127.0.0.1:PORT/"
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (running_ && std::chrono::steady_clock::now() < deadline) {
    const std::string text = log();
    const std::size_t serving = text.find("activation-desk: serving ");
    const std::size_t at = serving == std::string::npos ? serving : text.find(marker, serving);
    // Only a port followed by "/" is read, so a port still being written (the "80" of "8080") is
    // never taken; atoi stops at that "/".
    if (at != std::string::npos && text.find('/', at + marker.size()) != std::string::npos) {
      port_ = std::atoi(text.c_str() + at + marker.size());
      return;
    }
    int status = 0;
    // WNOHANG reaps an exited child without blocking; running_ is cleared so neither stop() nor
    // the destructor signals a pid already reaped.
    if (waitpid(process_.pid, &status, WNOHANG) == process_.pid) {
      running_ = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

DeskServer::~DeskServer() {
  if (running_) stop();
}

std::string DeskServer::log() const { return fileText(process_.err); }

void DeskServer::kill() {
  if (!running_) return;
  ::kill(process_.pid, SIGKILL);
  waitProcess(process_);
  running_ = false;
}

int DeskServer::stop() {
  if (!running_) return -1;
  ::kill(process_.pid, SIGTERM);
  running_ = false;
  return waitProcess(process_);
}

void addDeskUser(const DeskFixture& fixture, const std::string& name, const std::string& role,
                 const std::string& password) {
  const std::string file = fixture.dir().at("password_" + name);
  std::ofstream(file) << password << "\n";
  const ProcessRun run = fixture.desk({"user", "add", name, "--role", role, "--password-file", file});
  // ASSERT_EQ returns only from this function; callers see its failure through HasFatalFailure.
  ASSERT_EQ(run.status, 0) << run.err;
}

// The sign-in form's visitor cookie and hidden token go back with the name and password, and a 303
// means success. The session's form token is then read from /entitlements, fetched with the new
// cookie. On failure csrf is left as it was.
std::string signInAs(int port, const std::string& name, const std::string& password, std::string& csrf) {
  const HttpReply form = httpGet(port, "/sign-in");
  const std::string visitor = sessionCookie(form);
  const HttpReply signedIn =
      httpPost(port, "/sign-in", "application/x-www-form-urlencoded",
               formBody({{"csrf", hiddenField(form.body, "csrf")}, {"name", name}, {"password", password}}),
               visitor);
  if (signedIn.status != 303) return "";
  const std::string cookie = sessionCookie(signedIn);
  csrf = hiddenField(httpGet(port, "/entitlements", cookie).body, "csrf");
  return cookie;
}
