// SPDX-License-Identifier: Apache-2.0
// One HTTPS POST to the desk, directly or through an HTTP proxy's CONNECT tunnel, and its answer.
#pragma once

#include <optional>
#include <string>

#include "online/addresses.h"
#include "online/failure.h"
#include "online/http_answer.h"
#include "online/tls_channel.h"
#include "online/transport.h"

struct HttpsPost {
  DeskAddress desk;
  std::string path;  // the path asked for, from "/"
  std::string contentType;
  std::string body;
  std::string userAgent;
  std::optional<ProxyAddress> proxy;  // reached through it when set
  TlsTrust trust;
  Timeouts timeouts;
  AnswerLimits limits;
};

// Sends `post` and reads the answer, whatever its status: nothing is sent before the desk's
// certificate verified. False with the failure otherwise: kUsage for a trust file that cannot be
// used, kNetwork for the name, the connection, the proxy, TLS or the time, kAnswer for an answer
// that is not HTTP or is larger than the limits.
bool httpsPost(const HttpsPost& post, HttpAnswer& answer, Failure& failure);

// Asks the proxy at the other end of the connected socket `fd` for a tunnel to `host` port `port`
// (CONNECT), with its credentials when it has some. False with a kNetwork failure when the proxy
// does not open it; the failure never shows the credentials.
bool openTunnel(int fd, const ProxyAddress& proxy, const std::string& host,
                const std::string& port, const Deadline& deadline, Failure& failure);
