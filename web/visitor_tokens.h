// SPDX-License-Identifier: Apache-2.0
// Visitors who have not signed in have nothing kept for them in the desk. Their browser holds a
// random value in a cookie, signed by this process; the forms they are given carry a token bound
// to that value, and a license granted on the customers' page is downloaded with a token bound to
// the value and to the license's serial. Each token says until when it is good and is signed with
// the same key, made at random when the process starts: a restart makes what the last process
// signed worthless, as it ends its sessions.
#pragma once

#include <array>
#include <cstdint>
#include <string>

class VisitorTokens {
 public:
  static constexpr std::int64_t kFormLifetime = 3600;     // a form may be posted for an hour
  static constexpr std::int64_t kDownloadLifetime = 600;  // a license downloaded within ten minutes

  VisitorTokens();  // a new random key
  ~VisitorTokens();
  VisitorTokens(const VisitorTokens&) = delete;
  VisitorTokens& operator=(const VisitorTokens&) = delete;

  // A new visitor's cookie value: 32 random bytes, then their signature, in hexadecimal.
  std::string newVisitor() const;
  // The random value of a cookie value this process signed; "" for any other.
  std::string visitor(const std::string& cookie) const;

  // A token for `purpose` ("form /sign-in", "license SERIAL") that only `visitor` may use, good
  // for `lifetime` seconds from `now`: EXPIRY.MAC, the expiry in seconds since 1970 and the
  // signature of the three in hexadecimal.
  std::string issue(const std::string& purpose, const std::string& visitor, std::int64_t now,
                    std::int64_t lifetime) const;
  // Whether `token` was issued for `purpose` and `visitor` (not empty) and is still good at `now`.
  // The signature is compared in constant time.
  bool valid(const std::string& token, const std::string& purpose, const std::string& visitor,
             std::int64_t now) const;

 private:
  std::array<unsigned char, 32> mac(const std::string& kind, const std::string& first,
                                    const std::string& second) const;
  bool verify(const std::string& macHex, const std::string& kind, const std::string& first,
              const std::string& second) const;
  std::array<unsigned char, 32> key_{};
};
