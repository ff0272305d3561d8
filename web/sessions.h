// SPDX-License-Identifier: Apache-2.0
// Who is signed in, in this process's memory: sessions named by a random token that only the
// browser's cookie holds, each with its own token against cross-site forms, an idle and an
// absolute expiry; and the limits on how often an address or a name may try. Visitors who have
// not signed in have no session (web/visitor_tokens.h).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// A random token: `bytes` bytes from the kernel, as lower-case hexadecimal.
std::string randomToken(std::size_t bytes = 32);

// Compares two secrets in time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b);

struct Session {
  std::string user;
  std::string role;  // admin, staff or viewer
  std::string credential;  // the user's DeskUser::credential at sign-in
  std::int64_t userChanged = 0;  // and DeskUser::changed
  std::string csrf;  // what every form of this session carries
  std::int64_t created = 0, seen = 0;
};

class SessionStore {
 public:
  struct Limits {
    std::int64_t idle = 30 * 60;        // seconds without a request
    std::int64_t absolute = 12 * 3600;  // seconds since sign-in
    std::size_t most = 20000;           // sessions kept; the least recently seen go first
  };
  explicit SessionStore(Limits limits) : limits_(limits) {}

  // A new session of `user`, signed in at `now`; its token.
  std::string create(const std::string& user, const std::string& role, std::int64_t now,
                     const std::string& credential, std::int64_t userChanged);
  // The live session named `token`, marked seen at `now`; none when unknown or expired.
  std::optional<Session> find(const std::string& token, std::int64_t now);
  void remove(const std::string& token);
  // Ends every session of `user` (disabled, or a new password).
  void removeUser(const std::string& user);

 private:
  bool expired(const Session& session, std::int64_t now) const;
  Limits limits_;
  std::mutex mutex_;
  std::map<std::string, Session> sessions_;
};

// At most `perMinute` events per key in any 60 seconds (0: no limit), a sliding window. Keys are
// forgotten a minute after their last event. A table full of keys with events in the last minute
// keeps no more, and refuses none of them: a key with no history is never refused for the
// table's size.
class RateLimit {
 public:
  explicit RateLimit(int perMinute, std::size_t mostKeys = 100000)
      : perMinute_(perMinute), mostKeys_(mostKeys) {}
  // Whether `key` may have one more event at `now`: counted when it may.
  bool allow(const std::string& key, std::int64_t now);
  // Whether `key` has had its limit of events in the last minute; counts nothing.
  bool over(const std::string& key, std::int64_t now);
  // Counts one event for `key` at `now`, over its limit or not.
  void count(const std::string& key, std::int64_t now);

 private:
  void countLocked(const std::string& key, std::int64_t now);
  void forgetOld(std::int64_t now);
  int perMinute_;
  std::size_t mostKeys_;
  std::mutex mutex_;
  std::int64_t forgotten_ = 0;  // when the table was last swept
  std::map<std::string, std::deque<std::int64_t>> events_;
};
