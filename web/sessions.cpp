// SPDX-License-Identifier: Apache-2.0
#include "web/sessions.h"

#include <sys/random.h>

#include <cerrno>
#include <iterator>
#include <stdexcept>
#include <vector>

std::string randomToken(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  // This loops because getrandom may return fewer bytes than asked for, and an interrupted call
  // (EINTR) is retried.
  for (std::size_t got = 0; got < bytes;) {
    const ssize_t n = getrandom(random.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Without the kernel's randomness there is no safe session: the request fails as a whole.
    if (n <= 0) throw std::runtime_error("getrandom failed");
    got += static_cast<std::size_t>(n);
  }
  // Each byte gives two digits, so the default 32 bytes make 64 characters, the length
  // SessionStore::find requires of a token.
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : random) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

bool sameSecret(const std::string& a, const std::string& b) {
  // Texts of different lengths return at once. Only contents of equal length are compared without
  // an early exit.
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The OR of each XOR stays 0 only if every byte pair matches, and the loop always runs to the
    // end.
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return differ == 0;
}

bool SessionStore::expired(const Session& s, std::int64_t now) const {
  // Both tests are strict. With idle 1800, a session seen at 1000 is still alive at 2800 and
  // expired at 2801.
  return now - s.seen > limits_.idle || now - s.created > limits_.absolute;
}

std::string SessionStore::create(const std::string& user, const std::string& role, std::int64_t now,
                                 const std::string& credential, std::int64_t userChanged) {
  Session session;
  session.user = user;
  session.role = role;
  session.credential = credential;
  session.userChanged = userChanged;
  // Both random tokens are drawn before the lock is taken, so the kernel read never holds up other
  // requests.
  session.csrf = randomToken();
  session.created = session.seen = now;
  const std::string token = randomToken();
  std::lock_guard<std::mutex> lock(mutex_);
  // Eviction runs only when the table already holds `most` sessions. It ends with one slot free,
  // so the size never exceeds `most`.
  if (sessions_.size() >= limits_.most) {
    // Expired ones first; then the one seen longest ago.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      it = expired(it->second, now) ? sessions_.erase(it) : std::next(it);
    }
    while (sessions_.size() >= limits_.most) {
      // This is a linear scan for the smallest seen time; on a tie, the first token in map order
      // goes.
      auto oldest = sessions_.begin();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second.seen < oldest->second.seen) oldest = it;
      }
      sessions_.erase(oldest);
    }
  }
  sessions_.emplace(token, std::move(session));
  return token;
}

std::optional<Session> SessionStore::find(const std::string& token, std::int64_t now) {
  // Any text that is not 64 characters is rejected before the lock is taken.
  if (token.size() != 64) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  if (expired(it->second, now)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  // Touching seen on each lookup extends only the idle expiry, never the absolute one. The caller
  // gets a copy, so changes to it do not reach the store.
  it->second.seen = now;
  return it->second;
}

void SessionStore::remove(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(token);
}

void SessionStore::removeUser(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Sessions are matched by user name, whatever their token.
    it = it->second.user == user ? sessions_.erase(it) : std::next(it);
  }
}

namespace {

// Drops the times of `events` a minute or more before `now`.
void expire(std::deque<std::int64_t>& events, std::int64_t now) {
  while (!events.empty() && events.front() <= now - 60) events.pop_front();
}

}  // namespace

bool RateLimit::over(const std::string& key, std::int64_t now) {
  // A limit of 0 or less never reports a key as over.
  if (perMinute_ <= 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = events_.find(key);
  // An unknown key is not over, and no entry is created for it.
  if (it == events_.end()) return false;
  expire(it->second, now);
  return it->second.size() >= static_cast<std::size_t>(perMinute_);
}

bool RateLimit::allow(const std::string& key, std::int64_t now) {
  if (perMinute_ <= 0) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = events_.find(key);
  if (it != events_.end()) {
    expire(it->second, now);
    // A refused attempt is not counted, unlike with count().
    if (it->second.size() >= static_cast<std::size_t>(perMinute_)) return false;
  }
  countLocked(key, now);
  return true;
}

void RateLimit::count(const std::string& key, std::int64_t now) {
  if (perMinute_ <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  countLocked(key, now);
}

void RateLimit::countLocked(const std::string& key, std::int64_t now) {
  auto it = events_.find(key);
  if (it == events_.end()) {
    // For a new key in a full table, a sweep may free room. If it frees none, the event goes
    // unrecorded and the key stays unlimited until room appears.
    if (events_.size() >= mostKeys_) forgetOld(now);
    if (events_.size() >= mostKeys_) return;
    it = events_.emplace(key, std::deque<std::int64_t>()).first;
  }
  expire(it->second, now);
  it->second.push_back(now);
  // Each deque is capped at perMinute_ entries, which is all the size check needs.
  if (it->second.size() > static_cast<std::size_t>(perMinute_)) it->second.pop_front();
}

// At most once a second: a full table of live keys is not swept again for every new one.
void RateLimit::forgetOld(std::int64_t now) {
  // forgotten_ starts at 0, so the first sweep runs unless now is 0.
  if (forgotten_ == now) return;
  forgotten_ = now;
  for (auto it = events_.begin(); it != events_.end();) {
    expire(it->second, now);
    // A key with no event left in the last minute is removed from the table.
    it = it->second.empty() ? events_.erase(it) : std::next(it);
  }
}
