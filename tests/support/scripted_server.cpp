// SPDX-License-Identifier: Apache-2.0
#include "support/scripted_server.h"

#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>

namespace {

// The TLS side of one connection, or none for plain TCP.
class Connection {
 public:
  // fd_ only wraps the socket and does not own it; run() closes the socket after serve returns.
  // Every mbedtls context is initialised before startTls, so the destructor can free them all
  // whether TLS started, failed midway, or never ran.
  Connection(int fd, const CertificateFiles& tls) : fd_{fd} {
    mbedtls_ssl_init(&ssl_);
    mbedtls_ssl_config_init(&config_);
    mbedtls_x509_crt_init(&certificate_);
    mbedtls_pk_init(&key_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&random_);
    // An empty certificate path selects plain TCP, and ready_ keeps its default of true.
    tls_ = !tls.certificate.empty();
    if (tls_) ready_ = startTls(tls);
  }
  ~Connection() {
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&config_);
    mbedtls_x509_crt_free(&certificate_);
    mbedtls_pk_free(&key_);
    mbedtls_ctr_drbg_free(&random_);
    mbedtls_entropy_free(&entropy_);
  }
  bool ready() const { return ready_; }

  // The socket blocks, with a time limit: a read that would block has run out of time.
  long read(char* into, std::size_t room) {
    // When SO_RCVTIMEO runs out, recv returns -1. readRequest takes any result of zero or less as
    // the end of input.
    if (!tls_) return ::recv(fd_.fd, into, room, 0);
    return mbedtls_ssl_read(&ssl_, reinterpret_cast<unsigned char*>(into), room);
  }

  bool write(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      // Both paths may send fewer bytes than asked, so the loop resumes from `sent` until all are
      // out.
      const long n = tls_ ? mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char*>(bytes.data()) + sent,
                                              bytes.size() - sent)
                          : ::send(fd_.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      // Zero, a time-out, or any mbedtls error code ends the answer; serve then skips the
      // remaining pieces and close_notify.
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  void close() {
    // Only sends the TLS close alert; plain TCP needs nothing here.
    if (tls_) mbedtls_ssl_close_notify(&ssl_);
  }

 private:
  bool startTls(const CertificateFiles& tls) {
    // The random generator must be seeded before it is attached to the config below, and the
    // certificate and key must load before they are set as the server's own. Any failure leaves
    // ready_ false, so serve drops the client unread.
    if (mbedtls_ctr_drbg_seed(&random_, mbedtls_entropy_func, &entropy_, nullptr, 0) != 0 ||
        mbedtls_x509_crt_parse_file(&certificate_, tls.certificate.c_str()) != 0 ||
        mbedtls_pk_parse_keyfile(&key_, tls.key.c_str(), nullptr) != 0 ||
        mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
      return false;
    }
    mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &random_);
    if (mbedtls_ssl_conf_own_cert(&config_, &certificate_, &key_) != 0 ||
        mbedtls_ssl_setup(&ssl_, &config_) != 0) {
      return false;
    }
    // The bio gets &fd_, whose fd field mbedtls_net_send and mbedtls_net_recv use on the blocking
    // socket.
    mbedtls_ssl_set_bio(&ssl_, &fd_, mbedtls_net_send, mbedtls_net_recv, nullptr);
    // The handshake runs inside the constructor and is bounded by the five-second socket limits
    // that run() sets.
    return mbedtls_ssl_handshake(&ssl_) == 0;
  }

  mbedtls_net_context fd_;
  bool tls_ = false;
  bool ready_ = true;
  mbedtls_ssl_context ssl_;
  mbedtls_ssl_config config_;
  mbedtls_x509_crt certificate_;
  mbedtls_pk_context key_;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context random_;
};

// The request's head and its Content-Length body; "" when the client went away first.
std::string readRequest(Connection& connection) {
  std::string request;
  char piece[4096];
  std::size_t headEnd;
  // The loop reads until the blank line that ends the head; bytes past it may already hold part of
  // the body.
  while ((headEnd = request.find("\r\n\r\n")) == std::string::npos) {
    const long got = connection.read(piece, sizeof piece);
    // Returns whatever head arrived so far; it is empty only when the client sent nothing.
    if (got <= 0) return request;
    request.append(piece, static_cast<std::size_t>(got));
  }
  // The match is case-sensitive on this exact spelling. A hit at or past headEnd lies in the body
  // and is ignored.
  const std::size_t at = request.find("\r\nContent-Length: ");
  // 18 is the length of "\r\nContent-Length: ". For example, "POST / HTTP/1.1\r\nContent-Length:
  // 5\r\n\r\nhello" gives length 5.
  const std::size_t length = at < headEnd ? std::strtoul(request.c_str() + at + 18, nullptr, 10) : 0;
  // headEnd + 4 is the first body byte. Reading stops once the body is complete, or when the
  // client ends or times out first.
  while (request.size() < headEnd + 4 + length) {
    const long got = connection.read(piece, sizeof piece);
    if (got <= 0) break;
    request.append(piece, static_cast<std::size_t>(got));
  }
  return request;
}

// Waits `ms`; false when the client went away or the server is stopping meanwhile.
bool pause(int client, int stop, int ms) {
  pollfd waiting[2] = {{client, POLLIN, 0}, {stop, POLLIN, 0}};
  // Zero ready descriptors means the full pause passed.
  if (poll(waiting, 2, ms) == 0) return true;
  char byte;
  // A stop byte gives false. A readable client gives true only if it still has data to peek; 0
  // means it closed.
  return waiting[1].revents == 0 && ::recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

ScriptedServer::ScriptedServer(Script script, CertificateFiles tls, std::string netns)
    : script_(std::move(script)), tls_(std::move(tls)), netns_(std::move(netns)) {
  // This ignore covers the whole test process, including TLS writes done through mbedtls.
  signal(SIGPIPE, SIG_IGN);  // a client that went away is no reason to end the tests
  // Without the stop pipe no thread starts, and port() stays 0.
  if (pipe2(stop_, O_CLOEXEC) != 0) return;
  std::promise<void> listening;
  std::future<void> started = listening.get_future();
  // Capturing `listening` by reference holds because the constructor blocks on `started` until
  // set_value has run.
  thread_ = std::thread([this, &listening] {
    const bool ok = listenHere();
    // Signalled on failure too, so the constructor never hangs. port_ or fault_ is written before
    // this, so the caller sees it after the wait.
    listening.set_value();
    if (ok) run();
  });
  // From here port() can be read without the mutex: the future orders the thread's write before
  // this return.
  started.wait();
}

ScriptedServer::~ScriptedServer() {
  // One byte makes stop_[0] readable, which ends run()'s poll and any pause in progress. If that
  // byte cannot be written, the join below would wait forever, so the process aborts.
  if (stop_[1] >= 0 && write(stop_[1], "x", 1) != 1) std::abort();
  if (thread_.joinable()) thread_.join();
  // The listener is closed only after the join, once the thread no longer polls it.
  for (int fd : {listener_, stop_[0], stop_[1]}) {
    if (fd >= 0) close(fd);
  }
}

std::string ScriptedServer::fault() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fault_;
}

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Enters the network namespace (this thread alone) and listens on a free loopback port.
bool ScriptedServer::listenHere() {
  // The lock guards fault_, which fault() may read from the test thread.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!netns_.empty()) {
    // ip netns keeps named namespaces under /var/run/netns. setns moves only the calling thread,
    // so the test thread keeps its own network.
    const int ns = open(("/var/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) close(ns);
    // Comma expression: records the reason, then returns false.
    if (!entered) return (fault_ = "cannot enter the network namespace " + netns_), false;
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Only the loopback address is bound. Port 0 from the zeroed address lets the kernel pick a free
  // port, which getsockname reads back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 8) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return (fault_ = std::string("cannot listen: ") + std::strerror(errno)), false;
  }
  port_ = ntohs(address.sin_port);
  return true;
}

void ScriptedServer::run() {
  for (;;) {
    pollfd waiting[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // On EINTR the revents stay zero from their initialisation, so the checks below fall through
    // to poll again.
    if (poll(waiting, 2, -1) < 0 && errno != EINTR) return;
    // The stop byte is checked before accept, so connections still waiting are left unserved once
    // stopping.
    if (waiting[1].revents != 0) return;
    if (waiting[0].revents == 0) continue;
    // Clients are served one at a time in this thread; a second connection waits in the listen
    // backlog of 8.
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Five seconds bounds every blocking read and write, including the TLS handshake, so a silent
    // client cannot hold the thread or the destructor's join for long.
    timeval limit{5, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    serve(client);
    close(client);
  }
}

void ScriptedServer::serve(int client) {
  Connection connection(client, tls_);
  if (!connection.ready()) return;
  const std::string request = readRequest(connection);
  // A client that sent nothing is not recorded in requests().
  if (request.empty()) return;  // a client that went away at once, as after refusing TLS
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before any answer is sent, so once a client has its answer, requests() already
    // holds that request.
    requests_.push_back(request);
  }
  for (const ScriptPiece& piece : script_) {
    // A cut pause ends the answer without close_notify; the socket is closed abruptly.
    if (piece.pauseMs > 0 && !pause(client, stop_[0], piece.pauseMs)) return;
    if (!connection.write(piece.bytes)) return;
  }
  // Reached only when every piece was sent.
  connection.close();
}

std::string httpAnswer(int status, const std::string& body, const std::string& headers) {
  // The reason phrase is always "Status". For example, httpAnswer(200, "ok") gives "HTTP/1.1 200
  // Status\r\nContent-Length: 2\r\n\r\nok".
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
