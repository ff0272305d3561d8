// SPDX-License-Identifier: Apache-2.0
#include "web/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Folds only ASCII A to Z, by adding 32, and leaves every other byte as it is, so header names
// compare the same whatever their case.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return text;
}

// Keeps the unreserved characters and writes every other byte as %XX in upper-case hex, so a space
// becomes "%20", not "+", and "é" in UTF-8 becomes "%C3%A9".
std::string percent(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Splits a raw answer into status, headers and body; an answer that lacks "HTTP/" at its start or
// the blank line after its headers gives the default reply with status 0.
HttpReply parseReply(const std::string& raw) {
  HttpReply reply;
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return reply;
  // Reads the number after the first space, so "HTTP/1.1 404 Not Found" gives 404.
  reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  std::size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    const std::size_t eol = raw.find("\r\n", line);
    const std::string header = raw.substr(line, eol - line);
    const std::size_t colon = header.find(':');
    if (colon != std::string::npos) {
      const std::string name = lower(header.substr(0, colon));
      std::string value = header.substr(colon + 1);
      // Only leading spaces are cut, so "Name:  x " keeps its trailing space as "x ".
      value.erase(0, value.find_first_not_of(' '));
      if (name == "set-cookie") reply.cookies.push_back(value);
      // A repeated header keeps its last value here, while every Set-Cookie line is also kept in
      // order in cookies.
      reply.headers[name] = value;
    }
    line = eol + 2;
  }
  reply.body = raw.substr(end + 4);
  // A chunked body is joined into one.
  if (lower(reply.header("transfer-encoding")) == "chunked") {
    std::string joined;
    std::size_t at = 0;
    // Each chunk is a hex size line and then that many bytes; "5\r\nhello\r\n0\r\n\r\n" reads size
    // 5, appends "hello", skips to the "0" line and stops there.
    while (at < reply.body.size()) {
      const std::size_t eol = reply.body.find("\r\n", at);
      if (eol == std::string::npos) break;
      const std::size_t size = std::strtoul(reply.body.c_str() + at, nullptr, 16);
      if (size == 0) break;
      joined += reply.body.substr(eol + 2, size);
      // Jumps past the size line's CRLF, the data and the CRLF after it.
      at = eol + 2 + size + 2;
    }
    reply.body = joined;
  }
  return reply;
}

}  // namespace

const std::string& HttpReply::header(const std::string& lowerName) const {
  // A static empty string, so the returned reference stays valid after the lookup misses.
  static const std::string kNone;
  const auto it = headers.find(lowerName);
  return it == headers.end() ? kNone : it->second;
}

HttpReply sendRaw(int port, const std::string& raw, int timeoutMs) {
  return sendParts(port, {raw}, 0, timeoutMs);
}

namespace {
// The source address for this thread's connections; ClientAddress changes it, and it starts as
// 127.0.0.1.
thread_local in_addr_t clientAddress = htonl(INADDR_LOOPBACK);
}  // namespace

// Saves the current address so the destructor can put it back, which lets these objects nest and
// unwind in reverse order; a string that inet_pton cannot read fails the running test.
ClientAddress::ClientAddress(const std::string& address) : previous_(clientAddress) {
  in_addr parsed{};
  EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
  clientAddress = parsed.s_addr;
}

ClientAddress::~ClientAddress() { clientAddress = previous_; }

HttpReply sendParts(int port, const std::vector<std::string>& parts, int pauseMs, int timeoutMs) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = clientAddress;
  // The source port stays 0, so bind picks a free one; if creating, binding or connecting fails,
  // the reply has status 0.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return HttpReply();
  }
  bool open = true;
  // The pause comes only between parts, so a server sees each part arrive on its own.
  for (std::size_t i = 0; i < parts.size() && open; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    const std::string& raw = parts[i];
    for (std::size_t sent = 0; sent < raw.size();) {
      // Loops because send may take only part of the buffer; MSG_NOSIGNAL keeps a closed peer from
      // raising SIGPIPE.
      const ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
      open = n > 0;  // the server may answer and close before it read everything
      if (!open) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    // Each poll waits only the time left before one overall deadline, so a server that trickles
    // bytes still ends the read in time.
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[16384];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // recv gives 0 when the server closes, which ends a normal answer; on a timeout, whatever
    // arrived is parsed as it is.
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return parseReply(answer);
}

HttpReply httpGet(int port, const std::string& path, const std::string& cookie,
                  const std::vector<std::string>& extraHeaders) {
  // Each extra header must be a whole "Name: value" line, and the empty line added at the end
  // closes the headers.
  std::string raw = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!cookie.empty()) raw += "Cookie: " + cookie + "\r\n";
  for (const std::string& header : extraHeaders) raw += header + "\r\n";
  return sendRaw(port, raw + "\r\n");
}

HttpReply httpPost(int port, const std::string& path, const std::string& type, const std::string& body,
                   const std::string& cookie, const std::vector<std::string>& extraHeaders) {
  // Content-Length counts the body's bytes.
  std::string raw = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " +
                    type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!cookie.empty()) raw += "Cookie: " + cookie + "\r\n";
  for (const std::string& header : extraHeaders) raw += header + "\r\n";
  return sendRaw(port, raw + "\r\n" + body);
}

std::string multipartBody(const std::vector<std::pair<std::string, std::string>>& fields,
                          const std::string& fileField, const std::string& fileText, std::string& type) {
  const std::string boundary = "----deskTestBoundary7MA4YWxkTrZu0gW";
  type = "multipart/form-data; boundary=" + boundary;
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  if (!fileField.empty()) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + fileField +
            "\"; filename=\"activation.dat\"\r\nContent-Type: application/octet-stream\r\n\r\n" + fileText + "\r\n";
  }
  // The closing delimiter ends with "--" after the boundary.
  return body + "--" + boundary + "--\r\n";
}

std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  // Joins pairs with "&", so {{"a","1"},{"b c","x"}} gives "a=1&b%20c=x".
  for (const auto& [name, value] : fields) body += (body.empty() ? "" : "&") + percent(name) + "=" + percent(value);
  return body;
}

std::string hiddenField(const std::string& html, const std::string& name) {
  // Matches only when name comes just before value, both in double quotes; the value is returned
  // as written, with no entity decoding.
  const std::string marker = "name=\"" + name + "\" value=\"";
  const std::size_t at = html.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t start = at + marker.size();
  return html.substr(start, html.find('"', start) - start);
}

std::string sessionCookie(const HttpReply& reply) {
  if (reply.cookies.empty()) return "";
  const std::string& cookie = reply.cookies.front();
  // Cuts at the first ';' to drop attributes such as Path, and keeps the whole line when it has
  // none.
  return cookie.substr(0, cookie.find(';'));
}
