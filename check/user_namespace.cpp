// SPDX-License-Identifier: Apache-2.0
#include "check/user_namespace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "activation/check.h"

namespace {

constexpr long kProcMagic = 0x9fa0;               // PROC_SUPER_MAGIC
constexpr long kNsfsMagic = 0x6e736673;           // NSFS_MAGIC
constexpr ino_t kInitialUserNamespace = 0xEFFFFFFDU;  // PROC_USER_INIT_INO, fixed since Linux 3.8

}  // namespace

// The namespace directory must be procfs's own: an ordinary user in a user and mount namespace
// can mount a directory of their own over /proc whose ns/user leads, through a descriptor kept
// open, to the initial namespace's file.
int userNamespace() {
  const int directory = ::open("/proc/self/ns", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (directory < 0) return ACTIVATION_NAMESPACE_UNKNOWN;
  struct statfs procfs;
  const bool onProcfs =
      ::fstatfs(directory, &procfs) == 0 && static_cast<long>(procfs.f_type) == kProcMagic;
  const int fd = onProcfs ? ::openat(directory, "user", O_RDONLY | O_CLOEXEC | O_NOCTTY) : -1;
  ::close(directory);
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
