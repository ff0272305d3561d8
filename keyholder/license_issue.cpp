/*
 * Signs a license payload into a body and writes the license file so that the target path is only
 * ever seen whole or not at all. signLicense renders the payload, signs the message built from the
 * algorithm, the key's id and those bytes, and joins the parts. writeLicenseFile writes into an
 * exclusively created temporary beside the target, syncs it, moves it into place, and then syncs
 * the folder. On any failure after the temporary exists, the temporary is unlinked.
 */
#include "keyholder/license_issue.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "license/license_body.h"

namespace {

// "a/b" gives "a", "/x" gives "/", and "x" gives ".", so the folder that is synced is the one that
// holds the file.
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A name beside `path` that no one else picks: a dot, the file's name and 16 random hex digits.
std::string temporaryName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // The folder part keeps its slash, so the temporary lands in the target's own folder, where a
  // rename stays on one filesystem.
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string random(8, '\0');
  // A short or failed read of random bytes falls back to the process id. The caller's O_EXCL still
  // refuses a name that is already taken.
  if (getrandom(&random[0], random.size(), GRND_NONBLOCK) != static_cast<ssize_t>(random.size())) {
    random = std::to_string(getpid());
  }
  return folder + "." + path.substr(slash + 1) + "." + hexOf(random) + ".tmp";
}

bool writeAll(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t count = write(fd, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure rather than looping. errno may then be unset, which
    // the caller turns into EIO.
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

// Moves `from` to `to`, refusing (EEXIST) to replace an existing `to` unless `replace`. Where the
// filesystem has no rename that refuses, a hard link does the same.
int moveIntoPlace(const std::string& from, const std::string& to, bool replace) {
  if (replace) return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only EINVAL and ENOSYS mean the no-replace rename is unsupported. Any other error, EEXIST
  // included, is returned as it is.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // link refuses an existing `to` with EEXIST, giving the same refusal as the rename.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  unlink(from.c_str());
  return 0;
}

// 0, or the error number of opening or syncing `folder`.
int syncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // errno is taken before close so that close cannot overwrite it.
  const int failure = fd >= 0 && fsync(fd) == 0 ? 0 : errno;
  if (fd >= 0) close(fd);
  return failure;
}

}  // namespace

std::string signLicense(const SigningKey& key, const LicensePayload& payload) {
  LicenseBody body;
  body.algorithm = kLicenseAlgorithm;
  body.keyId = key.keyId();
  body.payload = renderLicensePayload(payload);
  body.signature = key.sign(licenseMessage(body.algorithm, body.keyId, body.payload));
  if (body.signature.empty()) return "";
  return joinLicenseBody(body);
}

bool writeLicenseFile(const std::string& path, const std::string& text, bool replace, bool& exists,
                      std::string& error) {
  exists = false;
  const std::string temporary = temporaryName(path);
  // O_EXCL and O_NOFOLLOW refuse a temporary name that already exists or is a symbolic link.
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = path + ": cannot be written: " + std::strerror(errno);
    return false;
  }
  errno = 0;
  // errno is zeroed so that a failure which sets no errno is reported as EIO.
  int failure = writeAll(fd, text) && fsync(fd) == 0 ? 0 : errno != 0 ? errno : EIO;
  // A close error counts only when nothing failed before it.
  if (close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0) failure = moveIntoPlace(temporary, path, replace);
  if (failure != 0) {
    unlink(temporary.c_str());
    // EEXIST can come only from the move refusing to replace, so only then is `exists` set.
    exists = failure == EEXIST;
    error = exists ? path + ": exists already (--force replaces it)"
                   : path + ": cannot be written: " + std::strerror(failure);
    return false;
  }
  // The file is already in place here; a failed folder sync leaves the rename's durability
  // unassured.
  if (const int unsynced = syncFolder(folderOf(path)); unsynced != 0) {
    error = path + ": was written, but its folder cannot be synced: " + std::strerror(unsynced);
    return false;
  }
  return true;
}
