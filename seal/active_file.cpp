#include "seal/active_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Constant-initialised, so it exists before any thread can lock it.
std::mutex mutex_t;

// A descriptor that cannot be synced (a pipe, a terminal, a character device) has nothing to
// sync; any other fsync failure means the text may not have reached the disk.
bool syncToDisk(std::FILE* file) {
  return fsync(fileno(file)) == 0 || errno == EINVAL || errno == EROFS;
}

int writeAndClose(std::FILE* file, const char* text) {
  const std::size_t length = std::strlen(text);
  bool ok = std::fwrite(text, 1, length, file) == length;
  ok = std::fflush(file) == 0 && ok;
  ok = ok && syncToDisk(file);
  ok = std::fclose(file) == 0 && ok;
  return ok ? 1 : 0;
}

}  // namespace

int WriteActiveFile(const char* text, const char* path) {
  if (text == nullptr || path == nullptr) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(mutex_t);
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    return 0;
  }
  return writeAndClose(file, text);
}
