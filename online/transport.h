// SPDX-License-Identifier: Apache-2.0
// TCP connections with time limits: connecting to a host by name, sending, and reading as a
// ByteSource, each wait bounded by an idle time and by a deadline for the whole exchange.
#pragma once

#include <chrono>
#include <string>

#include "online/failure.h"
#include "online/http_answer.h"

struct Timeouts {
  int connectMs = 30000;  // to connect, every address of the host in turn
  int idleMs = 30000;     // for each read or write to make progress
  int totalMs = 120000;   // for the whole exchange, from the first connection attempt
};

// The end of an exchange, and how long each wait within it may be.
class Deadline {
 public:
  explicit Deadline(const Timeouts& timeouts);
  const Timeouts& timeouts() const { return timeouts_; }
  // Milliseconds left of the whole exchange, at most `limitMs`; 0 once it is over.
  int left(int limitMs) const;

 private:
  Timeouts timeouts_;
  std::chrono::steady_clock::time_point end_;
};

// Waits for `fd` to be ready for `events` (POLLIN or POLLOUT) at most the idle time. False with
// a kNetwork failure naming `peer` when the time runs out or the wait fails.
bool waitReady(int fd, short events, const Deadline& deadline, const std::string& peer,
               Failure& failure);

// A socket's descriptor, closed with the object.
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  void reset(int fd);

 private:
  int fd_ = -1;
};

// Connects `socket` (non-blocking, close-on-exec) to `host` port `port`, trying each of its
// addresses in turn within the connect time. `peer` names it in sentences ("the desk
// desk.example.com port 443"). False with a kNetwork failure when the name does not resolve or
// no address accepts.
bool connectTcp(const std::string& host, const std::string& port, const Deadline& deadline,
                const std::string& peer, Socket& socket, Failure& failure);

// Sends what it can of the `length` bytes at `data` on the non-blocking socket `fd`, waiting for
// room: the number of bytes sent, or -1 with a kNetwork failure.
long sendSome(int fd, const char* data, std::size_t length, const Deadline& deadline,
              const std::string& peer, Failure& failure);

// Sends all of `bytes` on the non-blocking socket `fd`.
bool sendAll(int fd, const std::string& bytes, const Deadline& deadline, const std::string& peer,
             Failure& failure);

// Reads the non-blocking socket `fd`.
class SocketSource : public ByteSource {
 public:
  SocketSource(int fd, const Deadline& deadline, std::string peer)
      : fd_(fd), deadline_(deadline), peer_(std::move(peer)) {}
  long read(char* into, std::size_t room, Failure& failure) override;

 private:
  int fd_;
  const Deadline& deadline_;
  std::string peer_;
};

// Makes the process resolve host names from /etc/hosts and DNS alone, which a statically linked
// program does by itself: no name service module is ever loaded from the system, whose C library
// may not be the one linked in. False when the C library refused.
bool useBuiltInNameLookup();
