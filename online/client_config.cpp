// SPDX-License-Identifier: Apache-2.0
#include "online/client_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "online/words.h"
#include "text/text_escape.h"

namespace {

// A configuration file is a few lines: anything larger is not one.
constexpr off_t kMaxConfigSize = 64 * 1024;

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Whom the file may be read by and who owns it; "" when it passes.
std::string refusal(const struct stat& info, uid_t owner) {
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (info.st_uid != owner) {
    return "owned by user " + std::to_string(info.st_uid) + ", not by " +
           (owner == 0 ? std::string("root") : "user " + std::to_string(owner));
  }
  if ((info.st_mode & 066) != 0) {
    return "its group or others may read or write it (mode " + octalMode(info.st_mode) +
           "): it names the entitlement code; make it 0600";
  }
  if (info.st_size > kMaxConfigSize) return "larger than 64 KiB";
  return "";
}

bool readAll(int fd, std::string& text) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > static_cast<std::size_t>(kMaxConfigSize)) return (errno = EFBIG), false;
  }
}

std::string* settingNamed(const std::string& name, ClientSettings& settings) {
  if (name == "desk") return &settings.desk;
  if (name == "code") return &settings.code;
  if (name == "license") return &settings.license;
  if (name == "desk-ca") return &settings.deskCa;
  return nullptr;
}

bool hasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// Reads one line (`number` counts from 1); "" when it is fine, else what is wrong with it.
std::string readLine(std::string line, int number, ClientSettings& settings,
                     std::map<std::string, int>& seen) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::string content = trimmed(line);
  if (content.empty() || content.front() == '#') return "";
  const std::string where = "line " + std::to_string(number) + ": ";
  if (hasControlCharacter(content)) return where + "a control character";
  const std::size_t equals = content.find('=');
  if (equals == std::string::npos) return where + "not \"name = value\"";
  const std::string name = trimmed(content.substr(0, equals));
  const std::string value = trimmed(content.substr(equals + 1));
  std::string* setting = settingNamed(name, settings);
  if (setting == nullptr) {
    // Not repeated: a file named by mistake may hold anything.
    return where + "not a setting this tool knows (desk, code, license, desk-ca)";
  }
  if (value.empty()) return where + name + " has no value";
  const auto [earlier, first] = seen.emplace(name, number);
  if (!first) return where + name + " is set again (first on line " + std::to_string(earlier->second) + ")";
  *setting = value;
  return "";
}

}  // namespace

bool readClientConfig(const std::string& path, uid_t owner, ClientSettings& settings,
                      std::string& error) {
  const std::string name = shownName(path);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return (error = name + ": " + std::strerror(errno)), false;
  struct stat info;
  std::string text, why;
  if (fstat(fd, &info) != 0) {
    why = std::strerror(errno);
  } else if ((why = refusal(info, owner)).empty() && !readAll(fd, text)) {
    why = errno == EFBIG ? "larger than 64 KiB" : std::strerror(errno);
  }
  close(fd);
  ClientSettings read = settings;
  std::map<std::string, int> seen;
  int number = 0;
  for (std::size_t start = 0; why.empty() && start < text.size(); ++number) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    why = readLine(text.substr(start, end - start), number + 1, read, seen);
    start = end + 1;
  }
  if (!why.empty()) return (error = name + ": " + why), false;
  settings = read;
  return true;
}
