// SPDX-License-Identifier: Apache-2.0
#include "online/https_post.h"

#include "seal/base64.h"
#include "text/text_escape.h"

namespace {

std::string basicCredentials(const ProxyAddress& proxy) {
  const std::string pair = proxy.user + ":" + proxy.password;
  std::string text(base64TextLength(pair.size()) + 1, '\0');
  base64_encode(&text[0], reinterpret_cast<const unsigned char*>(pair.data()), pair.size(), text.size());
  text.resize(base64TextLength(pair.size()));
  return text;
}

std::string hostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

std::string requestHead(const HttpsPost& post) {
  const std::string host = post.desk.port == "443" ? post.desk.host : hostPort(post.desk.host, post.desk.port);
  return "POST " + post.path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + post.userAgent +
         "\r\nAccept: application/json\r\nContent-Type: " + post.contentType +
         "\r\nContent-Length: " + std::to_string(post.body.size()) + "\r\nConnection: close\r\n\r\n";
}

// Connects to the desk, through the proxy when there is one.
bool reachDesk(const HttpsPost& post, const Deadline& deadline, Socket& socket, Failure& failure) {
  if (!post.proxy) {
    return connectTcp(post.desk.host, post.desk.port, deadline,
                      "the desk " + post.desk.host + " port " + post.desk.port, socket, failure);
  }
  const ProxyAddress& proxy = *post.proxy;
  return connectTcp(proxy.host, proxy.port, deadline,
                    "the proxy " + hostPort(proxy.host, proxy.port), socket, failure) &&
         openTunnel(socket.fd(), proxy, post.desk.host, post.desk.port, deadline, failure);
}

}  // namespace

bool openTunnel(int fd, const ProxyAddress& proxy, const std::string& host,
                const std::string& port, const Deadline& deadline, Failure& failure) {
  const std::string peer = "the proxy " + hostPort(proxy.host, proxy.port);
  const std::string target = hostPort(host, port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.credentials) request += "Proxy-Authorization: Basic " + basicCredentials(proxy) + "\r\n";
  request += "\r\n";
  if (!sendAll(fd, request, deadline, peer, failure)) return false;
  SocketSource source(fd, deadline, peer);
  BufferedReader in(source);
  HttpAnswer answer;
  if (!readHttpHead(in, AnswerLimits{}.head, peer, answer, failure)) {
    failure.kind = FailureKind::kNetwork;
    return false;
  }
  // 407, or 401 as some proxies answer credentials they refuse.
  if (answer.status == 407 || answer.status == 401) {
    return fail(failure, FailureKind::kNetwork,
                peer + (proxy.credentials ? " refused the credentials given in the proxy setting (HTTP "
                                          : " asks for credentials (HTTP ") +
                    std::to_string(answer.status) +
                    (proxy.credentials ? ")" : "): give them in the proxy setting, http://USER:PASSWORD@HOST:PORT"));
  }
  if (answer.status < 200 || answer.status > 299) {
    return fail(failure, FailureKind::kNetwork,
                peer + " did not open a tunnel to " + target + ": HTTP " +
                    std::to_string(answer.status) + " " + shownString(answer.reason.substr(0, 80)));
  }
  if (in.buffered() != 0) {
    return fail(failure, FailureKind::kNetwork, peer + " sent bytes after opening the tunnel, before TLS began");
  }
  return true;
}

bool httpsPost(const HttpsPost& post, HttpAnswer& answer, Failure& failure) {
  TlsChannel tls;
  if (!tls.prepare(post.trust, failure)) return false;
  const Deadline deadline(post.timeouts);
  Socket socket;
  return reachDesk(post, deadline, socket, failure) &&
         tls.start(socket.fd(), post.desk.host, deadline, failure) &&
         tls.write(requestHead(post) + post.body, failure) &&
         readHttpAnswer(tls, post.limits, "the desk", answer, failure);
}
