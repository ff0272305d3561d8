// SPDX-License-Identifier: Apache-2.0
#include "online/addresses.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "online/words.h"
#include "text/text_escape.h"

namespace {

// The prefix must be in lower case, since it is compared as given with the lowered text.
bool startsWithNoCase(const std::string& text, const std::string& prefix) {
  return lowerCase(text.substr(0, prefix.size())) == prefix;
}

// Empty text is false, so an empty label or port fails.
bool allOf(const std::string& text, const char* allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

const char kDigits[] = "0123456789";

// A DNS name: labels of letters, digits and inner hyphens, at most 63 characters each and 253 in
// all, the last one not all digits (which would be an IPv4 address).
bool isDnsName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  std::string label;
  // The last label runs to the end. A trailing dot leaves an empty last label, which fails.
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !allOf(label, "abcdefghijklmnopqrstuvwxyz0123456789-")) {
      return false;
    }
    start = dot + 1;
  }
  return !allOf(label, kDigits);
}

bool isIpAddress(const std::string& host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

bool parsePort(const std::string& text, std::string& port) {
  // Limiting the text to 5 digits keeps stoi within int. "0443" is written back as "443".
  if (!allOf(text, kDigits) || text.size() > 5 || std::stoi(text) < 1 || std::stoi(text) > 65535) {
    return false;
  }
  port = std::to_string(std::stoi(text));
  return true;
}

// Splits "HOST[:PORT]" (HOST possibly "[IPv6]") into its parts; false when PORT is not a port.
bool splitHostPort(const std::string& authority, const std::string& defaultPort, std::string& host,
                   std::string& port) {
  std::size_t hostEnd = authority.size();
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    hostEnd = close + 1;
  } else {
    // Splits at the last colon. An IPv6 address without brackets, such as "::1", becomes host ":"
    // and port "1", which the host checks then refuse.
    hostEnd = std::min(authority.rfind(':'), authority.size());
    host = authority.substr(0, hostEnd);
  }
  host = lowerCase(host);
  // With no ":PORT", the default port is taken.
  if (hostEnd == authority.size()) return (port = defaultPort), true;
  // After "]" only ":PORT" may follow, and "host:" fails because an empty port is not a port.
  return authority[hostEnd] == ':' && parsePort(authority.substr(hostEnd + 1), port);
}

// The characters of a URL's path: unreserved, sub-delims, ":", "@", "/" and "%" escapes.
bool isUrlPath(const std::string& path) {
  static const char kPathCharacters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/%";
  if (path.find_first_not_of(kPathCharacters) != std::string::npos) return false;
  // Each '%' must be followed by two hexadecimal digits.
  for (std::size_t at = path.find('%'); at != std::string::npos; at = path.find('%', at + 1)) {
    if (at + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[at + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(path[at + 2]))) {
      return false;
    }
  }
  return true;
}

bool percentDecoded(const std::string& text, std::string& decoded) {
  decoded.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
    // The two hexadecimal digits become one byte: "%40" gives '@'.
    decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return true;
}

bool readCredentials(const std::string& userInfo, ProxyAddress& proxy) {
  // The user runs to the first colon, so the password may itself hold colons; with no colon it is
  // empty.
  const std::size_t colon = std::min(userInfo.find(':'), userInfo.size());
  proxy.credentials = true;
  return percentDecoded(userInfo.substr(0, colon), proxy.user) &&
         percentDecoded(colon < userInfo.size() ? userInfo.substr(colon + 1) : "", proxy.password);
}

}  // namespace

bool parseDeskUrl(const std::string& url, DeskAddress& desk, std::string& error) {
  if (startsWithNoCase(url, "http://")) {
    error = "the desk is reached over HTTPS only: " + shownString(url) + " is http://; give https://";
    return false;
  }
  if (!startsWithNoCase(url, "https://")) {
    error = "the desk's address " + shownString(url) + " is not an https:// address";
    return false;
  }
  const std::string rest = url.substr(8);
  const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string authority = rest.substr(0, authorityEnd);
  const std::string tail = rest.substr(authorityEnd);
  const std::string shown = "the desk's address " + shownString(url);
  // Any '@' in the authority means USER@ was given.
  if (authority.find('@') != std::string::npos) {
    error = shown + " holds credentials, which the desk does not take";
    return false;
  }
  if (!splitHostPort(authority, "443", desk.host, desk.port)) {
    error = shown + " has no valid port";
    return false;
  }
  // Tested before isDnsName, which refuses addresses too, so that a numeric address gets its own
  // message.
  if (isIpAddress(desk.host)) {
    error = shown + " names an IP address: give the desk's host name, which its certificate names";
    return false;
  }
  if (!isDnsName(desk.host)) {
    error = shown + " has no valid host name";
    return false;
  }
  if (tail.find_first_of("?#") != std::string::npos || !isUrlPath(tail)) {
    error = shown + " has more than a path after the host (a query, a fragment or a character a "
                    "path does not hold)";
    return false;
  }
  // Trailing slashes are dropped: "/api//" gives "/api", and "/" or nothing gives "".
  desk.path = tail.substr(0, tail.find_last_not_of('/') + 1);
  return true;
}

bool parseProxyUrl(const std::string& url, ProxyAddress& proxy, std::string& error) {
  std::string rest = url;
  if (startsWithNoCase(rest, "http://")) {
    rest = rest.substr(7);
  } else if (rest.find("://") != std::string::npos) {
    error = "only a proxy reached over http:// is supported (the desk is reached through it over "
            "TLS all the same)";
    return false;
  }
  const std::size_t slash = std::min(rest.find('/'), rest.size());
  // Only a single "/" at the end is allowed: "host:8080/" is read, while "host:8080/x" fails.
  if (slash < rest.size() && slash + 1 != rest.size()) {
    error = "a proxy's address ends after HOST:PORT";
    return false;
  }
  const std::string authority = rest.substr(0, slash);
  // The last '@' splits, so an '@' in the password may stand unescaped: "u:p@ss@host" gives user
  // "u" and password "p@ss".
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos && !readCredentials(authority.substr(0, at), proxy)) {
    error = "the proxy's credentials hold a % that is not followed by two hexadecimal digits";
    return false;
  }
  const std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
  if (!splitHostPort(hostPort, "1080", proxy.host, proxy.port) ||
      !(isDnsName(proxy.host) || isIpAddress(proxy.host))) {
    error = "not a proxy address [http://][USER[:PASSWORD]@]HOST[:PORT]";
    return false;
  }
  return true;
}

// Each comma-separated entry is trimmed and lowered before it is compared; an empty setting yields
// one empty entry, which is skipped, and so false.
bool bypassesProxy(const std::string& host, const std::string& noProxy) {
  const std::string name = lowerCase(host);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    const std::size_t comma = std::min(noProxy.find(',', start), noProxy.size());
    std::string entry = lowerCase(trimmed(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry == "*") return true;
    const std::size_t colon = entry.rfind(':');
    // An entry with one colon is NAME:PORT and loses the port; one with more colons is an IPv6
    // address and is kept whole.
    if (colon != std::string::npos && entry.find(':') == colon) entry.erase(colon);
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.size() > 1 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    // Empty entries, as from ",," or a trailing comma, match nothing.
    if (entry.empty()) continue;
    if (name == entry) return true;
    // "desk.example.com" matches "example.com" because the character before that suffix is '.'.
    // "badexample.com" does not, since there it is 'd'.
    if (name.size() > entry.size() && name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
        name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}
