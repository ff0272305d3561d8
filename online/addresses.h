// SPDX-License-Identifier: Apache-2.0
// The desk's address and the proxy's, as the user gives them, and which hosts skip the proxy.
#pragma once

#include <string>

struct DeskAddress {
  std::string host;  // a DNS name, in lower case
  std::string port;  // decimal; "443" when not given
  std::string path;  // the desk's base path: "" or "/PREFIX", without a trailing "/"
};

// Reads "https://HOST[:PORT][/PATH]". HOST must be a DNS name, since the desk's certificate is
// checked against names: an address in numbers is refused, as are http:// and any other scheme,
// credentials, a query and a fragment. False with `error` otherwise.
bool parseDeskUrl(const std::string& url, DeskAddress& desk, std::string& error);

struct ProxyAddress {
  std::string host;            // a DNS name or an IP address (an IPv6 one without brackets)
  std::string port;            // decimal; "1080" when not given
  bool credentials = false;    // USER[:PASSWORD]@ was given
  std::string user, password;  // percent-decoded
};

// Reads a proxy setting, "[http://][USER[:PASSWORD]@]HOST[:PORT][/]". False with `error`
// otherwise; the error never repeats the setting, which may hold a password.
bool parseProxyUrl(const std::string& url, ProxyAddress& proxy, std::string& error);

// Whether `host` is reached without the proxy under the no_proxy setting `noProxy`: "*", or names
// separated by commas, each matching itself and every name below it ("example.com" and
// ".example.com" both match "desk.example.com"); a ":PORT" after a name is ignored.
bool bypassesProxy(const std::string& host, const std::string& noProxy);
