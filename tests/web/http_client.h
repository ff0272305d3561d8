// SPDX-License-Identifier: Apache-2.0
// A plain HTTP/1.1 client for the web desk's tests: it sends exactly the bytes a test writes, so
// that malformed and hostile requests can be sent as they are, and reads the whole answer.
#pragma once

#include <map>
#include <string>
#include <vector>

struct HttpReply {
  int status = 0;  // 0: no answer (the connection failed or was closed without one)
  std::map<std::string, std::string> headers;  // lower-case names; the last of repeated ones
  std::vector<std::string> cookies;            // each Set-Cookie header, whole
  std::string body;
  const std::string& header(const std::string& lowerName) const;
};

// While one lives, this thread's requests come from `address` (one of 127.0.0.0/8), as from
// another client.
class ClientAddress {
 public:
  explicit ClientAddress(const std::string& address);
  ~ClientAddress();
  ClientAddress(const ClientAddress&) = delete;
  ClientAddress& operator=(const ClientAddress&) = delete;

 private:
  unsigned previous_;
};

// Sends `raw` to 127.0.0.1:`port` and reads the answer until the server closes the connection
// or `timeoutMs` pass.
HttpReply sendRaw(int port, const std::string& raw, int timeoutMs = 10000);
// Sends `parts` one after the other, `pauseMs` apart, then reads the answer as sendRaw does.
HttpReply sendParts(int port, const std::vector<std::string>& parts, int pauseMs, int timeoutMs = 10000);

// A GET or POST of `path` with `cookie` (a Cookie header's value) and, for a POST, `body` of
// `type`; "Connection: close" so that the answer ends with the connection.
HttpReply httpGet(int port, const std::string& path, const std::string& cookie = "",
                  const std::vector<std::string>& extraHeaders = {});
HttpReply httpPost(int port, const std::string& path, const std::string& type, const std::string& body,
                   const std::string& cookie = "", const std::vector<std::string>& extraHeaders = {});

// A multipart/form-data body of `fields` (name, value) and one file field `fileField` holding
// `fileText`; `type` receives the Content-Type to send it with.
std::string multipartBody(const std::vector<std::pair<std::string, std::string>>& fields,
                          const std::string& fileField, const std::string& fileText, std::string& type);

// application/x-www-form-urlencoded of `fields`.
std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields);

// The value of the hidden field `name` in an HTML page ("" when none).
std::string hiddenField(const std::string& html, const std::string& name);

// "NAME=VALUE" of the first Set-Cookie of `reply`, for a Cookie header.
std::string sessionCookie(const HttpReply& reply);
