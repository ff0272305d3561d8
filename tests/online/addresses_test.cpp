// SPDX-License-Identifier: Apache-2.0
// The desk's address, the proxy's, and no_proxy.
#include "online/addresses.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct DeskCase {
  std::string url, host, port, path;  // host "" when refused
  std::string error = "";              // a part of the refusal
};

TEST(DeskUrl, ReadsHostPortAndPathAndRefusesTheRest) {
  const DeskCase cases[] = {
      {"https://desk.example.com", "desk.example.com", "443", ""},
      {"HTTPS://Desk.Example.COM/", "desk.example.com", "443", ""},
      {"https://desk.example.com:8443/activation//", "desk.example.com", "8443", "/activation"},
      {"https://localhost:08443/a%20b", "localhost", "8443", "/a%20b"},
      {"http://desk.example.com/", "", "", "", "over HTTPS only"},
      {"ftp://desk.example.com/", "", "", "", "not an https:// address"},
      {"desk.example.com", "", "", "", "not an https:// address"},
      {"https://user:secret@desk.example.com/", "", "", "", "holds credentials"},
      {"https://192.0.2.1/", "", "", "", "names an IP address"},
      {"https://[2001:db8::1]:8443/", "", "", "", "names an IP address"},
      {"https://desk.example.com:0/", "", "", "", "no valid port"},
      {"https://desk.example.com:65536/", "", "", "", "no valid port"},
      {"https://desk.example.com:/", "", "", "", "no valid port"},
      {"https:///path", "", "", "", "no valid host name"},
      {"https://desk_example.com/", "", "", "", "no valid host name"},
      {"https://-desk.example.com/", "", "", "", "no valid host name"},
      {"https://desk.example.com/?x=1", "", "", "", "a query"},
      {"https://desk.example.com/#top", "", "", "", "a query, a fragment"},
      {"https://desk.example.com/a b", "", "", "", "a character a path does not hold"},
      {"https://desk.example.com/%zz", "", "", "", "a character a path does not hold"},
      {"https://desk.example.com/\x1b[2J", "", "", "", "\\x1B[2J"},
  };
  for (const DeskCase& row : cases) {
    DeskAddress desk;
    std::string error;
    const bool read = parseDeskUrl(row.url, desk, error);
    EXPECT_EQ(read, !row.host.empty()) << row.url << ": " << error;
    if (read) {
      EXPECT_EQ(desk.host, row.host) << row.url;
      EXPECT_EQ(desk.port, row.port) << row.url;
      EXPECT_EQ(desk.path, row.path) << row.url;
    } else {
      EXPECT_NE(error.find(row.error), std::string::npos) << row.url << ": " << error;
    }
  }
}

struct ProxyCase {
  std::string setting, host, port, user, password;  // host "" when refused
  bool credentials = false;
};

TEST(ProxyUrl, ReadsCredentialsHostAndPortAndNeverRepeatsTheSetting) {
  const ProxyCase cases[] = {
      {"http://proxy.example.com:3128", "proxy.example.com", "3128", "", ""},
      {"proxy.example.com:3128/", "proxy.example.com", "3128", "", ""},
      {"http://proxy.example.com", "proxy.example.com", "1080", "", ""},
      {"http://10.0.0.1:8080", "10.0.0.1", "8080", "", ""},
      {"http://[2001:db8::1]:8080", "2001:db8::1", "8080", "", ""},
      {"http://alice:s%40cret%3A1@proxy:3128", "proxy", "3128", "alice", "s@cret:1", true},
      {"http://alice@proxy:3128", "proxy", "3128", "alice", "", true},
      {"https://alice:secret@proxy:3128", "", "", "", ""},
      {"socks5://alice:secret@proxy:1080", "", "", "", ""},
      {"http://alice:secret@proxy:3128/path", "", "", "", ""},
      {"http://alice:se%zzcret@proxy:3128", "", "", "", ""},
      {"http://alice:secret@proxy:99999", "", "", "", ""},
      {"http://alice:secret@", "", "", "", ""},
  };
  for (const ProxyCase& row : cases) {
    ProxyAddress proxy;
    std::string error;
    const bool read = parseProxyUrl(row.setting, proxy, error);
    EXPECT_EQ(read, !row.host.empty()) << row.setting << ": " << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    if (!read) continue;
    EXPECT_EQ(proxy.host, row.host) << row.setting;
    EXPECT_EQ(proxy.port, row.port) << row.setting;
    EXPECT_EQ(proxy.credentials, row.credentials) << row.setting;
    EXPECT_EQ(proxy.user, row.user) << row.setting;
    EXPECT_EQ(proxy.password, row.password) << row.setting;
  }
}

TEST(NoProxy, MatchesNamesAndTheNamesBelowThem) {
  const struct {
    const char* host;
    const char* noProxy;
    bool bypassed;
  } cases[] = {
      {"desk.example.com", "", false},
      {"desk.example.com", "*", true},
      {"desk.example.com", "example.com", true},
      {"desk.example.com", ".example.com", true},
      {"DESK.example.com", " other.org , Example.COM:443 ", true},
      {"example.com", ".example.com", true},
      {"desk.example.com", "desk.example", false},
      {"badexample.com", "example.com", false},
      {"desk.example.com", "sk.example.com", false},
      {"localhost", "localhost,127.0.0.1", true},
      {"desk.example.com", ",,", false},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(bypassesProxy(row.host, row.noProxy), row.bypassed) << row.host << " / " << row.noProxy;
  }
}

}  // namespace
