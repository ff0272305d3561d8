// SPDX-License-Identifier: Apache-2.0
#include "check/user_namespace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "activation/check.h"

namespace {

constexpr long kNsfsMagic = 0x6e736673;           // NSFS_MAGIC
constexpr ino_t kInitialUserNamespace = 0xEFFFFFFDU;  // PROC_USER_INIT_INO, fixed since Linux 3.8

}  // namespace

int userNamespace() {
  const int fd = ::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return ACTIVATION_NAMESPACE_UNKNOWN;
  struct statfs filesystem;
  struct stat status;
  const bool onNsfs = ::fstatfs(fd, &filesystem) == 0 &&
                      static_cast<long>(filesystem.f_type) == kNsfsMagic &&
                      ::fstat(fd, &status) == 0;
  ::close(fd);
  if (!onNsfs) return ACTIVATION_NAMESPACE_UNKNOWN;
  return status.st_ino == kInitialUserNamespace ? ACTIVATION_NAMESPACE_INITIAL
                                                : ACTIVATION_NAMESPACE_OTHER;
}
