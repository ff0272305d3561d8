// SPDX-License-Identifier: Apache-2.0
// A small HTTP server on GNU libmicrohttpd: its own pool of threads, a connection limit, an idle
// timeout and TLS, a cap on every request body, and one access line per request. A request
// reaches the handler only whole: its method, path, query, headers and body (within the cap).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct HttpRequest {
  std::string method;  // GET, HEAD or POST (PATCH under /api/): the server answers others itself
  std::string path;    // decoded
  std::map<std::string, std::string> query;    // decoded; the first of repeated names
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string address;  // the peer's address, without its port
  bool tls = false;

  // The header `lowerName`, or "".
  const std::string& header(const std::string& lowerName) const;
  // The query argument `name`, or "".
  const std::string& argument(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string forwardedFor;  // the client a trusted proxy named, for the access log
};

using HttpHandler = std::function<HttpResponse(const HttpRequest& request)>;

// Where to listen: an IPv4 or IPv6 address and a port (0: any free one).
struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool loopback = false;
};

// Reads "HOST:PORT" or "[IPV6]:PORT", HOST an address or "localhost". False with `error` set.
bool parseListenAddress(const std::string& text, ListenAddress& out, std::string& error);

// What the limits per address count `address` (a peer's, as text) under: an IPv4 address as it
// is, an IPv6 address by its /64, which a single peer commonly holds whole.
std::string limitedAddress(const std::string& address);

struct HttpServerOptions {
  ListenAddress listen;
  int threads = 8;
  int connectionLimit = 256;       // when full, the oldest connection still sending a request goes
  int perAddressLimit = 64;        // per IPv4 address, per IPv6 /64
  // A connection idle this long is closed; so is one whose request head, or body, takes longer
  // than this to arrive, however it trickles.
  int timeoutSeconds = 30;
  std::size_t maxBody = 16384;     // larger bodies are refused with 413, unread
  std::string tlsCertificate;      // PEM; TLS when both are set
  std::string tlsKey;              // PEM
  std::function<void(const std::string& line)> log;  // each access line, without newline
  // What the server's own refusals (before the handler) carry besides their own headers.
  std::vector<std::pair<std::string, std::string>> refusalHeaders;
};

class HttpServer {
 public:
  // Binds, listens and starts serving. Null with `error` set when the address cannot be bound or
  // the server cannot start.
  static std::unique_ptr<HttpServer> start(const HttpServerOptions& options, HttpHandler handler,
                                           std::string& error);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:8380/" or "https://[::1]:8380/".
  std::string url() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl, std::uint16_t port);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
};

// The reason phrase of `status`.
const char* statusText(int status);
