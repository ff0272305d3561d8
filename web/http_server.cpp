// SPDX-License-Identifier: Apache-2.0
#include "web/http_server.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
#include <strings.h>
#include <ctime>

#include "text/text_escape.h"
#include "web/connection_guard.h"

namespace {

using Clock = std::chrono::steady_clock;

// The server library is loaded when a server is first started, not when the program starts:
// it and the TLS libraries it needs cost every command some milliseconds of loading, and only
// serving uses them.
struct LibMhd {
  decltype(&::MHD_add_response_header) MHD_add_response_header;
  decltype(&::MHD_create_response_from_buffer) MHD_create_response_from_buffer;
  decltype(&::MHD_destroy_response) MHD_destroy_response;
  decltype(&::MHD_get_connection_info) MHD_get_connection_info;
  decltype(&::MHD_get_connection_values) MHD_get_connection_values;
  decltype(&::MHD_http_unescape) MHD_http_unescape;
  decltype(&::MHD_lookup_connection_value) MHD_lookup_connection_value;
  decltype(&::MHD_queue_response) MHD_queue_response;
  decltype(&::MHD_resume_connection) MHD_resume_connection;
  decltype(&::MHD_start_daemon) MHD_start_daemon;
  decltype(&::MHD_stop_daemon) MHD_stop_daemon;
  decltype(&::MHD_suspend_connection) MHD_suspend_connection;
};

const LibMhd* mhd = nullptr;  // set once, before a server starts

// Loads the server library once; false with `error` set when it cannot be.
bool loadLibMhd(std::string& error) {
  static std::string problem;
  static const LibMhd* const loaded = []() -> const LibMhd* {
    void* library = dlopen(ACTIVATION_MHD_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = dlerror();
      problem = std::string("cannot start serving: ") + ACTIVATION_MHD_SONAME + " cannot be loaded" +
                (why != nullptr ? std::string(": ") + why : std::string());
      return nullptr;
    }
    auto* table = new LibMhd;
    bool whole = true;
    const auto find = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name));
      if (slot == nullptr && whole) {
        whole = false;
        problem = std::string("cannot start serving: ") + ACTIVATION_MHD_SONAME + " has no " + name;
      }
    };
    find(table->MHD_add_response_header, "MHD_add_response_header");
    find(table->MHD_create_response_from_buffer, "MHD_create_response_from_buffer");
    find(table->MHD_destroy_response, "MHD_destroy_response");
    find(table->MHD_get_connection_info, "MHD_get_connection_info");
    find(table->MHD_get_connection_values, "MHD_get_connection_values");
    find(table->MHD_http_unescape, "MHD_http_unescape");
    find(table->MHD_lookup_connection_value, "MHD_lookup_connection_value");
    find(table->MHD_queue_response, "MHD_queue_response");
    find(table->MHD_resume_connection, "MHD_resume_connection");
    find(table->MHD_start_daemon, "MHD_start_daemon");
    find(table->MHD_stop_daemon, "MHD_stop_daemon");
    find(table->MHD_suspend_connection, "MHD_suspend_connection");
    if (!whole) {
      delete table;
      return nullptr;
    }
    return table;
  }();
  if (loaded == nullptr) {
    error = problem;
    return false;
  }
  mhd = loaded;
  return true;
}

// What is known of one request while it arrives, and while it is answered.
struct Pending {
  Clock::time_point start = Clock::now();
  std::string body;
  int status = 0;  // once a response is queued
  std::string forwardedFor;  // the client behind the peer, when the handler took one
  std::string method, path;
  bool handed = false;                  // given to the handlers' threads
  std::unique_ptr<HttpResponse> answer;  // theirs, once they are done
};

const std::string kNone;

bool isLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
  return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) != 0;
}

std::string addressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address == nullptr) return "-";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return *text ? text : "-";
}

MHD_Result collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* values = static_cast<std::map<std::string, std::string>*>(cls);
  std::string name = key ? key : "";
  values->emplace(std::move(name), value ? value : "");
  return MHD_YES;
}

// A header given on several lines is, for X-Forwarded-For, the lines joined by commas in order
// (RFC 9110): the last entry is the one the nearest proxy added. Of other headers the first line
// counts.
MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* values = static_cast<std::map<std::string, std::string>*>(cls);
  std::string name = key ? key : "";
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  const auto [it, added] = values->emplace(name, value ? value : "");
  if (!added && name == "x-forwarded-for") it->second += std::string(", ") + (value ? value : "");
  return MHD_YES;
}

// Decodes %-escapes as libmicrohttpd does, but a decoded NUL becomes DEL: the desk is handed C
// strings, and a path cut short at a NUL would be answered as another path. The request is then
// refused for its control character.
size_t unescapeKeepingLength(void*, MHD_Connection*, char* text) {
  const size_t length = mhd->MHD_http_unescape(text);
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\0') text[i] = '\x7f';
  }
  return length;
}

bool hasControlCharacter(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') return true;
  }
  return false;
}

// Counts the headers named Content-Length, Transfer-Encoding and Host, and those whose name is
// not a token (RFC 9110): a name with a space or a tab before its colon is one that a proxy in
// front may read otherwise.
struct Framing {
  int lengths = 0, encodings = 0, hosts = 0, badNames = 0;
};

bool isToken(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (!std::isalnum(static_cast<unsigned char>(*c)) && std::strchr("!#$%&'*+-.^_`|~", *c) == nullptr) return false;
  }
  return true;
}

MHD_Result countFraming(void* cls, MHD_ValueKind, const char* key, const char*) {
  auto* framing = static_cast<Framing*>(cls);
  if (!isToken(key)) {
    ++framing->badNames;
    return MHD_YES;
  }
  if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) ++framing->lengths;
  if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) ++framing->encodings;
  if (strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) ++framing->hosts;
  return MHD_YES;
}

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

struct HttpServer::Impl {
  HttpServerOptions options;
  HttpHandler handler;
  MHD_Daemon* daemon = nullptr;

  std::unique_ptr<ConnectionGuard> guard;

  // A whole request is answered by the first of the handlers' threads that is free, in the order
  // requests arrived, its connection suspended meanwhile: the connections' threads only read and
  // write, so a request never waits behind another that came on a connection of the same thread.
  struct Job {
    MHD_Connection* connection;
    Pending* pending;
    HttpRequest request;
  };
  std::mutex jobsMutex;
  std::condition_variable jobsReady;
  std::deque<Job> jobs;
  bool stopping = false;
  std::size_t unanswered = 0;  // requests handed to the handlers whose answer is not sent yet
  std::condition_variable allAnswered;
  std::vector<std::thread> handlers;

  ~Impl() {
    // The guard shuts nothing down once the daemon stops; it hears each connection close.
    if (guard) guard->stop();
    // The requests handed over are answered; those that arrive meanwhile are refused; then the
    // daemon stops (with no connection left suspended, as it must).
    {
      std::lock_guard<std::mutex> lock(jobsMutex);
      stopping = true;
    }
    jobsReady.notify_all();
    for (std::thread& t : handlers) t.join();
    // Their answers are queued; the connections' threads send them before the daemon stops and
    // closes every connection (a client that reads nothing has the idle timeout, at most).
    {
      std::unique_lock<std::mutex> lock(jobsMutex);
      allAnswered.wait_for(lock, std::chrono::seconds(options.timeoutSeconds), [this] { return unanswered == 0; });
    }
    if (daemon != nullptr) mhd->MHD_stop_daemon(daemon);
  }

  // A request's end: its answer sent, or its connection closed.
  void answered(const Pending& pending) {
    if (!pending.handed) return;
    std::lock_guard<std::mutex> lock(jobsMutex);
    if (--unanswered == 0) allAnswered.notify_all();
  }

  void handle() {
    for (;;) {
      std::unique_lock<std::mutex> lock(jobsMutex);
      jobsReady.wait(lock, [this] { return stopping || !jobs.empty(); });
      if (jobs.empty()) return;  // stopping, and every request taken is answered
      Job job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      auto response = std::make_unique<HttpResponse>();
      try {
        *response = handler(job.request);
      } catch (const std::exception&) {
        *response = HttpResponse();
        response->status = 500;
        response->contentType = "text/plain; charset=utf-8";
        response->body = "500 Internal Server Error\n";
      }
      job.pending->answer = std::move(response);
      mhd->MHD_resume_connection(job.connection);  // the connection's thread queues the answer
    }
  }

  void notify(MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code) {
    if (code != MHD_CONNECTION_NOTIFY_STARTED) {
      guard->closed(context);
      return;
    }
    const MHD_ConnectionInfo* fd = mhd->MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo* peer = mhd->MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    guard->opened(context, fd ? fd->connect_fd : MHD_INVALID_SOCKET,
                  limitedAddress(addressText(peer ? peer->client_addr : nullptr)));
  }

  // Marks the connection's request as in `phase` from now.
  void enter(MHD_Connection* connection, ConnectionGuard::Phase phase) {
    const MHD_ConnectionInfo* info = mhd->MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    guard->enter(info ? info->socket_context : nullptr, phase);
  }

  MHD_Result respond(MHD_Connection* connection, Pending& pending, const HttpResponse& response) {
    MHD_Response* r = mhd->MHD_create_response_from_buffer(response.body.size(),
                                                      const_cast<char*>(response.body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    bool ok = mhd->MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str()) == MHD_YES;
    for (const auto& [name, value] : response.headers) {
      ok = ok && mhd->MHD_add_response_header(r, name.c_str(), value.c_str()) == MHD_YES;
    }
    const MHD_Result queued =
        ok ? mhd->MHD_queue_response(connection, static_cast<unsigned>(response.status), r) : MHD_NO;
    mhd->MHD_destroy_response(r);
    if (queued == MHD_YES) {
      pending.status = response.status;
      pending.forwardedFor = response.forwardedFor;
    }
    return queued;
  }

  // A refusal before the request reaches the handler: JSON with a stable code on the API, plain
  // text elsewhere.
  MHD_Result refuse(MHD_Connection* connection, Pending& pending, int status, const char* code,
                    const char* why) {
    HttpResponse response;
    response.status = status;
    if (pending.path.rfind("/api/", 0) == 0) {
      response.contentType = "application/json";
      response.body = std::string("{\"error\":\"") + code + "\",\"message\":\"" + why + "\"}\n";
    } else {
      response.contentType = "text/plain; charset=utf-8";
      response.body = std::to_string(status) + " " + statusText(status) + ": " + why + "\n";
    }
    response.headers = {{"Connection", "close"}, {"Cache-Control", "no-store"}};
    bool sniffing = false;
    for (const auto& header : options.refusalHeaders) {
      response.headers.push_back(header);
      sniffing = sniffing || header.first == "X-Content-Type-Options";
    }
    if (!sniffing) response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (status == 405) response.headers.emplace_back("Allow", "GET, HEAD, POST");
    if (status == 503) response.headers.emplace_back("Retry-After", "5");
    return respond(connection, pending, response);
  }

  void logLine(MHD_Connection* connection, const Pending& pending) {
    if (!options.log) return;
    const MHD_ConnectionInfo* info =
        mhd->MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pending.start);
    options.log(utcNow() + " " + addressText(info ? info->client_addr : nullptr) +
                (pending.forwardedFor.empty() ? "" : " for " + pending.forwardedFor) + " " +
                shownName(pending.method) + " " + shownName(pending.path) + " " +
                (pending.status ? std::to_string(pending.status) : std::string("-")) + " " +
                std::to_string(ms.count()) + "ms");
  }

  MHD_Result onRequest(MHD_Connection* connection, const char* url, const char* method,
                       const char* uploadData, std::size_t* uploadSize, void** state) {
    auto* pending = static_cast<Pending*>(*state);
    if (pending == nullptr) {
      enter(connection, ConnectionGuard::Phase::kBody);
      pending = new Pending;
      *state = pending;
      pending->method = method ? method : "";
      pending->path = url ? url : "";
      const std::string m = pending->method;
      // PATCH changes an entitlement's terms or a user, on the API only.
      const bool patch = m == "PATCH" && pending->path.rfind("/api/", 0) == 0;
      if (m != "GET" && m != "HEAD" && m != "POST" && !patch) {
        return refuse(connection, *pending, 405, "bad-method", "only GET, HEAD and POST are served, and PATCH on the API");
      }
      if (hasControlCharacter(pending->path)) {
        return refuse(connection, *pending, 400, "bad-input", "the path holds a control character");
      }
      // A body framed two ways is read one way here and perhaps another by a proxy in front.
      Framing framing;
      mhd->MHD_get_connection_values(connection, MHD_HEADER_KIND, countFraming, &framing);
      if (framing.lengths > 1 || framing.encodings > 1 || (framing.lengths > 0 && framing.encodings > 0)) {
        return refuse(connection, *pending, 400, "bad-input",
                      "the body's length is given more than once or in two ways");
      }
      if (framing.badNames > 0 || framing.hosts > 1) {
        return refuse(connection, *pending, 400, "bad-input",
                      framing.hosts > 1 ? "the host is given more than once" : "a header's name is not a token");
      }
      const char* encoding = mhd->MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_TRANSFER_ENCODING);
      if (encoding != nullptr && strcasecmp(encoding, "chunked") != 0) {
        // libmicrohttpd would read such a body to the connection's end, and answer no sooner.
        return refuse(connection, *pending, 501, "bad-input", "the only transfer coding taken is chunked");
      }
      const char* length = mhd->MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                       MHD_HTTP_HEADER_CONTENT_LENGTH);
      if (length != nullptr) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long size = std::strtoull(length, &end, 10);
        if (errno != 0 || *end != '\0' || size > options.maxBody) {
          return refuse(connection, *pending, 413, "too-large", "the body is larger than this server takes");
        }
      }
      return MHD_YES;
    }
    if (pending->status != 0) {  // refused already: what still arrives is dropped
      *uploadSize = 0;
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      if (pending->body.size() + *uploadSize > options.maxBody) {
        // A chunked body that grows past the cap. libmicrohttpd takes no answer while a body
        // arrives, and reading on would let a body that never ends hold the connection: it is
        // closed here, unanswered.
        return MHD_NO;
      }
      pending->body.append(uploadData, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    if (pending->answer) return respond(connection, *pending, *pending->answer);
    if (pending->handed) return MHD_YES;
    enter(connection, ConnectionGuard::Phase::kAnswer);
    HttpRequest request;
    request.method = pending->method;
    request.path = pending->path;
    request.body = std::move(pending->body);
    request.tls = !options.tlsCertificate.empty();
    mhd->MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect, &request.query);
    mhd->MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &request.headers);
    const MHD_ConnectionInfo* info =
        mhd->MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    request.address = addressText(info ? info->client_addr : nullptr);
    {
      std::lock_guard<std::mutex> lock(jobsMutex);
      if (!stopping) {
        pending->handed = true;
        ++unanswered;
        mhd->MHD_suspend_connection(connection);  // before the job is seen: its end resumes it
        jobs.push_back(Job{connection, pending, std::move(request)});
      }
    }
    if (!pending->handed) return refuse(connection, *pending, 503, "stopping", "the server is stopping");
    jobsReady.notify_one();
    return MHD_YES;
  }
};

namespace {

MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char* uploadData, std::size_t* uploadSize, void** state) {
  return static_cast<HttpServer::Impl*>(cls)->onRequest(connection, url, method, uploadData,
                                                        uploadSize, state);
}

MHD_Result onAccept(void* cls, const sockaddr* address, socklen_t) {
  return static_cast<HttpServer::Impl*>(cls)->guard->admit(limitedAddress(addressText(address))) ? MHD_YES : MHD_NO;
}

void onConnection(void* cls, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code) {
  static_cast<HttpServer::Impl*>(cls)->notify(connection, context, code);
}

void onCompleted(void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
  auto* pending = static_cast<Pending*>(*state);
  if (pending == nullptr) return;
  // The next request on this connection has its head's time from now.
  static_cast<HttpServer::Impl*>(cls)->enter(connection, ConnectionGuard::Phase::kHead);
  static_cast<HttpServer::Impl*>(cls)->logLine(connection, *pending);
  static_cast<HttpServer::Impl*>(cls)->answered(*pending);
  delete pending;
  *state = nullptr;
}

// A socket bound to `listen` and listening; -1 with `error` set.
int listeningSocket(const ListenAddress& listen, std::uint16_t& port, std::string& error) {
  const int family = listen.address.ss_family;
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
      bind(fd, reinterpret_cast<const sockaddr*>(&listen.address), listen.length) != 0 ||
      ::listen(fd, 128) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    error = std::string("cannot listen there: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&bound)->sin_port
                                 : reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
  return fd;
}

}  // namespace

std::string limitedAddress(const std::string& address) {
  in6_addr in6{};
  if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), &in6) != 1) return address;
  if (IN6_IS_ADDR_V4MAPPED(&in6)) {  // an IPv4 client of a dual-stack socket is that IPv4 address
    char text[INET_ADDRSTRLEN] = "";
    return inet_ntop(AF_INET, in6.s6_addr + 12, text, sizeof text) != nullptr ? std::string(text) : address;
  }
  std::fill(in6.s6_addr + 8, in6.s6_addr + 16, 0);
  char text[INET6_ADDRSTRLEN] = "";
  return inet_ntop(AF_INET6, &in6, text, sizeof text) != nullptr ? std::string(text) + "/64" : address;
}

const std::string& HttpRequest::header(const std::string& lowerName) const {
  const auto it = headers.find(lowerName);
  return it == headers.end() ? kNone : it->second;
}

const std::string& HttpRequest::argument(const std::string& name) const {
  const auto it = query.find(name);
  return it == query.end() ? kNone : it->second;
}

bool parseListenAddress(const std::string& text, ListenAddress& out, std::string& error) {
  out = ListenAddress();
  const std::size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    host.clear();  // an IPv6 address needs its brackets
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long number = std::strtoul(port.c_str(), &end, 10);
  if (host.empty() || port.empty() || port[0] < '0' || port[0] > '9' || *end != '\0' ||
      errno != 0 || number > 65535) {
    error = shownString(text) + " is not HOST:PORT (an address, or [an IPv6 address], and a port)";
    return false;
  }
  if (host == "localhost") host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(number).c_str(), &hints, &found) != 0 || found == nullptr) {
    error = shownString(text) + ": " + shownString(host) + " is not an IP address";
    return false;
  }
  std::memcpy(&out.address, found->ai_addr, found->ai_addrlen);
  out.length = found->ai_addrlen;
  freeaddrinfo(found);
  out.loopback = isLoopback(out.address);
  return true;
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl, std::uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

HttpServer::~HttpServer() = default;

std::unique_ptr<HttpServer> HttpServer::start(const HttpServerOptions& options, HttpHandler handler,
                                              std::string& error) {
  if (!loadLibMhd(error)) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->guard = std::make_unique<ConnectionGuard>(options.connectionLimit, options.perAddressLimit,
                                                  options.timeoutSeconds);
  impl->handler = std::move(handler);
  std::uint16_t port = 0;
  const int fd = listeningSocket(options.listen, port, error);
  if (fd < 0) return nullptr;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME;
  const bool tls = !options.tlsCertificate.empty() && !options.tlsKey.empty();
  if (tls) flags |= MHD_USE_TLS;
  if (options.listen.address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  std::vector<MHD_OptionItem> items = {
      {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, options.threads, nullptr},
      // The guard keeps to connectionLimit; the room above it is for connections it shut down
      // that are still closing.
      {MHD_OPTION_CONNECTION_LIMIT, options.connectionLimit + 64, nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&onConnection), impl.get()},
      {MHD_OPTION_CONNECTION_TIMEOUT, options.timeoutSeconds, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 65536, nullptr},
      // Pedantic about what clients send: an HTTP/1.1 request without Host is refused (400).
      {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
      {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&unescapeKeepingLength), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted), impl.get()},
  };
  if (tls) {
    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(options.tlsCertificate.c_str())});
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(options.tlsKey.c_str())});
    // TLS 1.0 and 1.1 are retired: no browser a desk serves needs them. Under TLS 1.2 only
    // forward-secret key exchanges and AEAD ciphers: no static RSA, no CBC, no SHA-1 MAC.
    items.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0,
                     const_cast<char*>("NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-KX-ALL:+ECDHE-RSA:"
                                       "+ECDHE-ECDSA:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:"
                                       "+CHACHA20-POLY1305:-MAC-ALL:+AEAD")});
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});
  impl->daemon = mhd->MHD_start_daemon(flags, 0, &onAccept, impl.get(), &onRequest, impl.get(),
                                  MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    close(fd);
    error = tls ? "cannot start serving: the TLS certificate or key is not usable"
                : "cannot start serving";
    return nullptr;
  }
  for (int i = 0; i < options.threads; ++i) impl->handlers.emplace_back([raw = impl.get()] { raw->handle(); });
  // The key is in the TLS library's hands now; this copy is no longer needed.
  explicit_bzero(&impl->options.tlsKey[0], impl->options.tlsKey.size());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl), port));
}

std::string HttpServer::url() const {
  const ListenAddress& l = impl_->options.listen;
  char text[INET6_ADDRSTRLEN] = "";
  std::string host;
  if (l.address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&l.address)->sin_addr, text, sizeof text);
    host = text;
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&l.address)->sin6_addr, text, sizeof text);
    host = std::string("[") + text + "]";
  }
  return std::string(impl_->options.tlsCertificate.empty() ? "http" : "https") + "://" + host + ":" +
         std::to_string(port_) + "/";
}

const char* statusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}
