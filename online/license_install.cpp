// SPDX-License-Identifier: Apache-2.0
#include "online/license_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "text/text_escape.h"

namespace {

std::string reason(const std::string& path, const std::string& doing, int error) {
  return shownName(path) + ": " + doing + ": " + std::strerror(error);
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether no one but root and this user can change what is in `folder`: it is theirs, and
// neither its group nor others may write it. Anyone else could put a link of theirs where the
// license goes (and have it replace any file), or swap the new license before it is renamed.
bool trustedFolder(const std::string& folder, std::string& error) {
  struct stat info;
  if (stat(folder.c_str(), &info) != 0) return (error = reason(folder, "the license's folder", errno)), false;
  if (!S_ISDIR(info.st_mode)) return (error = shownName(folder) + ": the license's folder is not a folder"), false;
  if ((info.st_uid != 0 && info.st_uid != geteuid()) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = shownName(folder) + ": the license's folder may be changed by others (it is another user's, or its "
                                "group or others may write it); refused";
    return false;
  }
  return true;
}

// The file the license replaces: `path`, or the file a symbolic link there leads to (a link of
// root's or this user's, in a folder only they change). It must be a regular file, or not be
// there yet.
bool installTarget(const std::string& path, std::string& target, std::string& error) {
  target = path;
  struct stat info;
  if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    if (info.st_uid != 0 && info.st_uid != geteuid()) {
      return (error = shownName(path) + ": a symbolic link of another user's; refused"), false;
    }
    if (!trustedFolder(folderOf(path), error)) return false;
    const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return (error = reason(path, "following the symbolic link", errno)), false;
    target = resolved.get();
  }
  if (stat(target.c_str(), &info) == 0) {
    if (S_ISREG(info.st_mode)) return true;
    error = shownName(target) + ": not a regular file";
    return false;
  }
  if (errno == ENOENT) return true;
  return (error = reason(target, "cannot see it", errno)), false;
}

// Writes `text` to the new file `fd` with the license's mode and syncs it; errno tells why not.
bool writeNewFile(int fd, const std::string& text) {
  if (fchmod(fd, 0644) != 0) return false;
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return (errno = n == 0 ? EIO : errno), false;
    written += static_cast<std::size_t>(n);
  }
  return fsync(fd) == 0;
}

// The rename reaches the disk with its folder; a folder that cannot be synced (some filesystems
// refuse it) leaves the license in place all the same.
void syncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

bool canInstallLicense(const std::string& path, std::string& error) {
  std::string target;
  if (!installTarget(path, target, error)) return false;
  const std::string folder = folderOf(target);
  if (!trustedFolder(folder, error)) return false;
  if (access(folder.c_str(), W_OK) != 0) return (error = reason(folder, "the license's folder", errno)), false;
  return true;
}

bool installLicense(const std::string& path, const std::string& text, std::string& error) {
  std::string target;
  if (!installTarget(path, target, error)) return false;
  const std::string folder = folderOf(target);
  if (!trustedFolder(folder, error)) return false;
  const std::string name = target.substr(target.rfind('/') + 1);
  std::string temporary = folder + "/." + name + ".XXXXXX";
  const int fd = mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0) return (error = reason(folder, "cannot make the new license's file there", errno)), false;
  bool written = writeNewFile(fd, text);
  int why = errno;
  if (close(fd) != 0 && written) {
    written = false;
    why = errno;
  }
  if (!written || rename(temporary.c_str(), target.c_str()) != 0) {
    if (written) why = errno;
    unlink(temporary.c_str());
    error = reason(target, written ? "cannot put the new license in its place" : "cannot write the new license", why);
    return false;
  }
  syncFolder(folder);
  return true;
}
