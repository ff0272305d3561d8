// SPDX-License-Identifier: Apache-2.0
// Preloaded into activation-grant by its tests to make the system calls of writing a license
// fail or be interrupted where no real filesystem can be made to, chosen by the environment
// variable ACTIVATION_WRITE_FAULT, a list of these separated by commas:
//   folder-sync          fsync of a folder fails with EIO
//   no-unnamed-files     openat with O_TMPFILE fails with EOPNOTSUPP, as on a filesystem
//                        without unnamed files
//   no-proc              linkat from /proc/self/fd fails with ENOENT, as without /proc, and so
//                        does linkat of a descriptor, as without the privilege before Linux 6.10
//   interrupt-at-sync    SIGINT is raised as the license file is synced
//   interrupt-at-rename  SIGINT is raised as a name is moved into place
//   swap-at-exchange     another regular file is put at the name just before it is exchanged
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool fault(const char* name) {
  const char* chosen = std::getenv("ACTIVATION_WRITE_FAULT");
  const std::size_t length = std::strlen(name);
  for (const char* at = chosen; at != nullptr && *at != '\0';) {
    const char* comma = std::strchr(at, ',');
    const std::size_t size =
        comma != nullptr ? static_cast<std::size_t>(comma - at) : std::strlen(at);
    if (size == length && std::strncmp(at, name, length) == 0) return true;
    at = comma != nullptr ? comma + 1 : nullptr;
  }
  return false;
}

template <typename Function>
Function real(const char* symbol) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
}

int openAt(const char* symbol, int folder, const char* path, int flags, va_list args) {
  using Open = int (*)(int, const char*, int, ...);
  const mode_t mode =
      (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
  if ((flags & O_TMPFILE) == O_TMPFILE && fault("no-unnamed-files")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real<Open>(symbol)(folder, path, flags, mode);
}

}  // namespace

extern "C" {

int fsync(int fd) {
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && fault("folder-sync")) {
    errno = EIO;
    return -1;
  }
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && fault("interrupt-at-sync")) raise(SIGINT);
  return real<int (*)(int)>("fsync")(fd);
}

int openat(int folder, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openAt("openat", folder, path, flags, args);
  va_end(args);
  return fd;
}

int openat64(int folder, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openAt("openat64", folder, path, flags, args);
  va_end(args);
  return fd;
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to,
              unsigned int flags) noexcept {
  using Rename = int (*)(int, const char*, int, const char*, unsigned int);
  if (fault("interrupt-at-rename")) raise(SIGINT);
  // The file replaced is held open, so that the new one cannot be given its inode number again.
  if ((flags & RENAME_EXCHANGE) != 0 && fault("swap-at-exchange") &&
      openat(to_folder, to, O_RDONLY | O_CLOEXEC) >= 0 && unlinkat(to_folder, to, 0) == 0) {
    const int fd = openat(to_folder, to, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0 && write(fd, "earlier\n", 8) == 8) close(fd);
  }
  return real<Rename>("renameat2")(from_folder, from, to_folder, to, flags);
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) noexcept {
  if (fault("no-proc") && (std::strncmp(from, "/proc/", 6) == 0 || (flags & AT_EMPTY_PATH) != 0)) {
    errno = ENOENT;
    return -1;
  }
  return real<int (*)(int, const char*, int, const char*, int)>("linkat")(from_folder, from,
                                                                         to_folder, to, flags);
}

int renameat(int from_folder, const char* from, int to_folder, const char* to) noexcept {
  return renameat2(from_folder, from, to_folder, to, 0);
}

}  // extern "C"
