// SPDX-License-Identifier: Apache-2.0
// A server for the online client's tests, in a thread of the test process: on 127.0.0.1 (a free
// port), in a network namespace when one is named, over TLS or plain TCP, it reads each request
// (its head and its Content-Length body), records it, and answers with a script: pieces of bytes,
// each after a pause. A desk that answers as the test likes, or a proxy that refuses.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_certificates.h"

struct ScriptPiece {
  std::string bytes;
  int pauseMs = 0;  // before the bytes; cut short when the client goes away or the server stops
};
using Script = std::vector<ScriptPiece>;

class ScriptedServer {
 public:
  // `tls`: the certificate and key to serve with; empty files for plain TCP. `netns`: the name of
  // a network namespace (ip netns) to listen in, or "".
  explicit ScriptedServer(Script script, CertificateFiles tls = {}, std::string netns = "");
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // The port listened on; 0 when the server could not start (fault() says why).
  int port() const { return port_; }
  std::string fault() const;
  // Each request read so far, its head and body.
  std::vector<std::string> requests() const;

 private:
  void run();
  bool listenHere();
  void serve(int client);

  Script script_;
  CertificateFiles tls_;
  std::string netns_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::string fault_;
  std::thread thread_;
};

// An HTTP/1.1 answer: the status line, `headers` (each line ended by CRLF), Content-Length and
// `body`.
std::string httpAnswer(int status, const std::string& body, const std::string& headers = "");
