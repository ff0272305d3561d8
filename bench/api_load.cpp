// SPDX-License-Identifier: Apache-2.0
// bench_api_load PORT CODE FOLDER FIRST CLIENTS PER-CLIENT
// bench_api_load PORT --idle COUNT SECONDS
// Activations through the desk's API at 127.0.0.1:PORT: CLIENTS threads, each on one kept-alive
// connection, each sending PER-CLIENT requests POST /api/v1/activations under entitlement CODE,
// client t the request files FOLDER/rNNNNN.dat from FIRST + t * PER-CLIENT on, one after the
// other. Prints the activations per second, and the median and 99th-percentile time of one
// activation in milliseconds. Every answer must be 200. With --idle, holds COUNT connections that
// send nothing for SECONDS. Never installed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` on `fd` and reads one answer; its status, 0 when the connection failed, with
// `closing` set when the server said it closes the connection.
int exchange(int fd, const std::string& request, bool& closing) {
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return 0;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  std::size_t headersEnd = std::string::npos, length = 0;
  char buffer[16384];
  for (;;) {
    if (headersEnd == std::string::npos) {
      headersEnd = answer.find("\r\n\r\n");
      if (headersEnd != std::string::npos) {
        std::string head = answer.substr(0, headersEnd);
        for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        const std::size_t at = head.find("\r\ncontent-length:");
        if (at == std::string::npos) return 0;
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        closing = head.find("\r\nconnection: close") != std::string::npos;
      }
    }
    if (headersEnd != std::string::npos && answer.size() >= headersEnd + 4 + length) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return 0;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Holds `count` idle connections to the desk, from 127.0.0.2 on (a new source address every 50,
// under the desk's limit per address), for `seconds`; prints how many it opened.
int holdIdle(int port, int count, int seconds) {
  std::vector<int> open;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{}, address{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + static_cast<std::uint32_t>(i / 50));
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) close(fd);
      break;
    }
    open.push_back(fd);
  }
  std::printf("%zu\n", open.size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (const int fd : open) close(fd);
  return open.size() == static_cast<std::size_t>(count) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[2]) == "--idle") {
    return holdIdle(std::atoi(argv[1]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (argc != 7) {
    std::fputs("usage: bench_api_load PORT CODE FOLDER FIRST CLIENTS PER-CLIENT\n", stderr);
    return 2;
  }
  const int port = std::atoi(argv[1]), first = std::atoi(argv[4]), clients = std::atoi(argv[5]),
            perClient = std::atoi(argv[6]);
  if (clients < 1 || perClient < 1) {
    std::fputs("bench_api_load: CLIENTS and PER-CLIENT must be at least 1\n", stderr);
    return 2;
  }
  // Every request is made before the clock starts.
  std::vector<std::string> requests;
  for (int i = 0; i < clients * perClient; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/r%05d.dat", first + i);
    const std::string text = fileText(std::string(argv[3]) + name);
    if (text.empty()) {
      std::fprintf(stderr, "bench_api_load: %s%s: missing or empty\n", argv[3], name);
      return 1;
    }
    const std::string body = "{\"code\":" + jsonString(argv[2]) + ",\"request\":" + jsonString(text) + "}";
    requests.push_back("POST /api/v1/activations HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
  std::atomic<int> failures{0}, lastStatus{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      int fd = connectTo(port);
      for (int k = 0; k < perClient; ++k) {
        const auto begun = std::chrono::steady_clock::now();
        bool closing = false;
        int status = fd < 0 ? 0 : exchange(fd, requests[static_cast<std::size_t>(t * perClient + k)], closing);
        if (status == 0) {  // the connection was closed: once more on a new one
          if (fd >= 0) close(fd);
          fd = connectTo(port);
          status = fd < 0 ? 0 : exchange(fd, requests[static_cast<std::size_t>(t * perClient + k)], closing);
        }
        times[static_cast<std::size_t>(t)].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
        if (status != 200) {
          ++failures;
          lastStatus = status;
        }
        if (closing && fd >= 0) {
          close(fd);
          fd = connectTo(port);
        }
      }
      if (fd >= 0) close(fd);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures > 0) {
    std::fprintf(stderr, "bench_api_load: %d of %d activations failed (the last with status %d)\n",
                 failures.load(), clients * perClient, lastStatus.load());
    return 1;
  }
  std::vector<double> all;
  for (const auto& some : times) all.insert(all.end(), some.begin(), some.end());
  std::printf("%.1f %.2f %.2f\n", all.size() / seconds, percentile(all, 0.5), percentile(all, 0.99));
  return 0;
}
