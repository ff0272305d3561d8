// SPDX-License-Identifier: Apache-2.0
#include "seal/active_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// Constant-initialised, so it exists before any thread can lock it.
std::mutex mutex_t;

// The file at `path`, opened for writing without truncating it. `created` tells whether this call
// made it, which is when the path itself is a new file: a name that is a symbolic link, even one
// pointing nowhere, is written through as it is and never counts as created.
int openWithoutTruncating(const char* path, bool& created) {
  created = false;
  int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0 || errno != ENOENT) {
    return fd;
  }
  fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd >= 0) {
    created = true;
    return fd;
  }
  if (errno != EEXIST) {
    return -1;
  }
  // A dangling symbolic link (or a file made meanwhile): created through the link, as "wb" would.
  return open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
}

// Makes sure a regular file has room for `length` bytes before anything in it is overwritten.
// Fails only when the room is refused (no space, a quota, the file-size limit); a filesystem
// that cannot reserve space is written without a reservation.
bool reserveRoom(int fd, bool regular, std::size_t length) {
  if (!regular || length == 0) {
    return true;
  }
  const int error = posix_fallocate(fd, 0, static_cast<off_t>(length));
  return error != ENOSPC && error != EDQUOT && error != EFBIG;
}

bool writeAll(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, text, length);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    text += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

// A descriptor that cannot be synced (a pipe, a terminal, a character device) has nothing to
// sync; any other fsync failure means the text may not have reached the disk.
bool syncToDisk(int fd) { return fsync(fd) == 0 || errno == EINVAL || errno == EROFS; }

// Replaces the content of the open file with `text`, in place: reserve, write from the start, cut
// to the text's length, sync. Nothing is overwritten unless the whole text has room.
bool replaceContent(int fd, const char* text) {
  struct stat info;
  if (fstat(fd, &info) != 0) {
    return false;
  }
  const bool regular = S_ISREG(info.st_mode);
  const std::size_t length = std::strlen(text);
  return reserveRoom(fd, regular, length) && writeAll(fd, text, length) &&
         (!regular || ftruncate(fd, static_cast<off_t>(length)) == 0) && syncToDisk(fd);
}

}  // namespace

int WriteActiveFile(const char* text, const char* path) {
  if (text == nullptr || path == nullptr) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(mutex_t);
  bool created = false;
  const int fd = openWithoutTruncating(path, created);
  if (fd < 0) {
    return 0;
  }
  bool ok = replaceContent(fd, text);
  ok = close(fd) == 0 && ok;
  if (!ok && created) {
    unlink(path);  // no file was there before: none is left behind
  }
  return ok ? 1 : 0;
}
