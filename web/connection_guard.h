// SPDX-License-Identifier: Apache-2.0
// Which connections the HTTP server keeps: at most so many at once and from one address, and none
// whose request head or body takes longer than the timeout to arrive, however slowly it trickles
// (the server library's own timeout only counts idle time). A thread of its own shuts down the
// late ones; the library then sees their end and closes them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class ConnectionGuard {
 public:
  // What a connection is doing: sending its request's head, then its body, then being answered
  // (the desk's own work, which no deadline cuts short).
  enum class Phase { kHead, kBody, kAnswer };

  ConnectionGuard(int connectionLimit, int perAddressLimit, int timeoutSeconds);
  ~ConnectionGuard();
  // Stops the thread: no connection is shut down from now on.
  void stop();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // Whether a new peer counted under `block` (its address as the limits count it) may connect.
  // When every place is taken, the address holding the most gives up its oldest connection still
  // sending a request; without one the peer is refused.
  bool admit(const std::string& block);
  // A connection opened on socket `fd`, and closed: `context` is the server library's slot for it.
  void opened(void** context, int fd, const std::string& block);
  void closed(void** context);
  // The connection whose slot holds `context` is in `phase` from now.
  void enter(void* context, Phase phase);

 private:
  struct Tracked;
  static void shed(Tracked& t);
  void watch();

  const int connectionLimit_, perAddressLimit_;
  const std::chrono::seconds deadline_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::set<Tracked*> open_;
  std::map<std::string, int> perBlock_;
  std::thread watchdog_;
};
