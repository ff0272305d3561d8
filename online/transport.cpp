// SPDX-License-Identifier: Apache-2.0
#include "online/transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <nss.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

std::string seconds(int milliseconds) {
  // Whole seconds are shown in seconds and anything else in milliseconds: 30000 gives "30 s", 1500
  // gives "1500 ms".
  return milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " s"
                                  : std::to_string(milliseconds) + " ms";
}

struct AddressListFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListFree>;

bool resolve(const std::string& host, const std::string& port, AddressList& list,
             Failure& failure) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  // The list is owned here before the status is looked at, so whatever getaddrinfo returned is
  // freed with it.
  list.reset(found);
  if (status == 0) return true;
  // EAI_SYSTEM means the reason is in errno; for the other codes gai_strerror gives it.
  const std::string why = status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status);
  return fail(failure, FailureKind::kNetwork, "cannot resolve the host name " + host + ": " + why);
}

// Starts connecting to one address and waits at most `waitMs` for the outcome: 0 when connected,
// otherwise the error (ETIMEDOUT when the time ran out).
int connectOne(const addrinfo& address, int waitMs, Socket& socket) {
  // The socket is made non-blocking, so connect returns at once and the wait below bounds it.
  // reset closes whatever descriptor the Socket held from an earlier address.
  socket.reset(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        address.ai_protocol));
  if (socket.fd() < 0) return errno;
  if (::connect(socket.fd(), address.ai_addr, address.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd waiting{socket.fd(), POLLOUT, 0};
  int ready;
  // A signal interrupting poll restarts the wait.
  while ((ready = poll(&waiting, 1, waitMs)) < 0 && errno == EINTR) {
  }
  if (ready < 0) return errno;
  if (ready == 0) return ETIMEDOUT;
  int error = 0;
  socklen_t size = sizeof error;
  // Once the socket is writable the connection attempt is over. SO_ERROR gives its outcome, 0 when
  // it connected.
  if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

// Runs `transfer` (a send or a receive on the non-blocking socket `fd`) until it moves bytes or
// fails, waiting for `events` whenever it would block: the number of bytes moved (0 at the end of
// a stream), or -1 with a kNetwork failure.
template <typename Transfer>
long moved(int fd, short events, const Deadline& deadline, const std::string& peer, Failure& failure,
           Transfer transfer) {
  for (;;) {
    const ssize_t n = transfer();
    // A result of 0 is returned as it is: for a receive it is the end of the stream.
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      fail(failure, FailureKind::kNetwork, "the connection to " + peer + " failed: " + std::strerror(errno));
      return -1;
    }
    // Each wait is bounded by the idle time and by what is left of the whole exchange, and a
    // failed wait ends the transfer with waitReady's failure.
    if (!waitReady(fd, events, deadline, peer, failure)) return -1;
  }
}

}  // namespace

Deadline::Deadline(const Timeouts& timeouts)
    : timeouts_(timeouts),
      end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeouts.totalMs)) {}

int Deadline::left(int limitMs) const {
  const auto now = std::chrono::steady_clock::now();
  // Once the end is reached the result is 0, and poll with 0 returns at once.
  if (now >= end_) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - now).count();
  // The cast truncates, so 1 is added: with 0.4 ms left the result is 1, not 0, and 0 comes only
  // from the test above. With 5000 ms left and a limit of 30000 it is 5001.
  return static_cast<int>(std::min<long long>(left + 1, limitMs));
}

bool waitReady(int fd, short events, const Deadline& deadline, const std::string& peer,
               Failure& failure) {
  const int idle = deadline.timeouts().idleMs;
  const int wait = deadline.left(idle);
  pollfd waiting{fd, events, 0};
  int ready;
  while ((ready = poll(&waiting, 1, wait)) < 0 && errno == EINTR) {
  }
  if (ready > 0) return true;
  if (ready < 0) return fail(failure, FailureKind::kNetwork, "waiting for " + peer + ": " + std::strerror(errno));
  // A wait shorter than the idle time was cut by the whole exchange's deadline, so the message
  // names the total time rather than the idle time.
  if (wait < idle) {
    return fail(failure, FailureKind::kNetwork,
                "the exchange with " + peer + " took longer than " + seconds(deadline.timeouts().totalMs));
  }
  return fail(failure, FailureKind::kNetwork,
              peer + (events == POLLIN ? " sent nothing for " : " took nothing for ") + seconds(idle));
}

Socket::~Socket() { reset(-1); }

void Socket::reset(int fd) {
  // Closes the descriptor held before taking the new one; reset(-1) just closes.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool connectTcp(const std::string& host, const std::string& port, const Deadline& deadline,
                const std::string& peer, Socket& socket, Failure& failure) {
  AddressList list;
  if (!resolve(host, port, list, failure)) return false;
  const int connectMs = deadline.timeouts().connectMs;
  // A deadline of its own bounds all connection attempts together to connectMs, and each attempt
  // also stays within the whole exchange's deadline.
  const Deadline connecting(Timeouts{connectMs, connectMs, connectMs});
  int error = ETIMEDOUT;
  for (const addrinfo* address = list.get(); address != nullptr; address = address->ai_next) {
    const int left = std::min(connecting.left(connectMs), deadline.left(connectMs));
    // With no time left, the addresses not yet tried are skipped, and the last attempt's error is
    // reported.
    if (left == 0) break;
    error = connectOne(*address, left, socket);
    if (error == 0) return true;
  }
  // Closes the socket of the last failed attempt, so a failed connect leaves no descriptor open.
  socket.reset(-1);
  if (error == ETIMEDOUT) {
    return fail(failure, FailureKind::kNetwork,
                "cannot connect to " + peer + ": no answer within " + seconds(deadline.timeouts().connectMs));
  }
  return fail(failure, FailureKind::kNetwork, "cannot connect to " + peer + ": " + std::strerror(error));
}

long sendSome(int fd, const char* data, std::size_t length, const Deadline& deadline,
              const std::string& peer, Failure& failure) {
  // MSG_NOSIGNAL makes a peer that has closed give EPIPE as an error instead of a SIGPIPE signal
  // to the process.
  return moved(fd, POLLOUT, deadline, peer, failure, [&] { return ::send(fd, data, length, MSG_NOSIGNAL); });
}

bool sendAll(int fd, const std::string& bytes, const Deadline& deadline, const std::string& peer,
             Failure& failure) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const long n = sendSome(fd, bytes.data() + sent, bytes.size() - sent, deadline, peer, failure);
    if (n < 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

long SocketSource::read(char* into, std::size_t room, Failure& failure) {
  return moved(fd_, POLLIN, deadline_, peer_, failure, [&] { return ::recv(fd_, into, room, 0); });
}

// __nss_configure_lookup returns 0 when it accepts the setting.
bool useBuiltInNameLookup() { return __nss_configure_lookup("hosts", "files dns") == 0; }
