// SPDX-License-Identifier: Apache-2.0
#include "signing/license_issue.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>  // renameat2
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "license/license_body.h"
#include "text/text_escape.h"

namespace {

// Holds back the signals that end a run from a terminal or a service manager while a named
// temporary file exists; they are delivered when it is gone.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, signal);
    active_ = sigprocmask(SIG_BLOCK, &held, &previous_) == 0;
  }
  ~SignalsHeld() {
    if (active_) sigprocmask(SIG_SETMASK, &previous_, nullptr);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
  bool active_ = false;
};

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes it, returning 0 or close's error number.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 && close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

// A hidden name beside the license that no one else picks and that fits any folder: 26 bytes.
std::string temporaryName() {
  std::string random(8, '\0');
  if (getrandom(&random[0], random.size(), GRND_NONBLOCK) != static_cast<ssize_t>(random.size())) {
    random = std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
  }
  return ".license-" + hexOf(random) + ".tmp";
}

bool writeAll(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t count = write(fd, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

// 0, or the error number of writing, syncing or closing `fd`.
int writeSyncClose(Descriptor& fd, const std::string& text) {
  errno = 0;
  int failure = writeAll(fd.get(), text) && fsync(fd.get()) == 0 ? 0 : errno != 0 ? errno : EIO;
  const int closed = fd.release();
  return failure != 0 ? failure : closed;
}

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

struct Target {
  int folder;             // the license's folder, opened O_PATH
  std::string name;       // the license's name in it
  std::string shown;      // the path as sentences show it
  bool present = false;   // something is at the name
  struct stat existing {};  // what, when present
};

bool refuse(WriteFault what, const std::string& sentence, WriteFault& fault, std::string& error) {
  fault = what;
  error = sentence;
  return false;
}

bool systemFailure(const Target& target, int number, WriteFault& fault, std::string& error) {
  return refuse(WriteFault::kFailed, target.shown + ": cannot be written: " + std::strerror(number),
                fault, error);
}

// Looks at what is at the name now, without following a symbolic link. True when the license
// may be written there: nothing is there, or a regular file that is no input and may be replaced.
bool vet(Target& target, const LicenseOutput& output, WriteFault& fault, std::string& error) {
  if (fstatat(target.folder, target.name.c_str(), &target.existing, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return systemFailure(target, errno, fault, error);
    target.present = false;
    return true;
  }
  target.present = true;
  if (!S_ISREG(target.existing.st_mode)) {
    return refuse(WriteFault::kNotAFile,
                  target.shown + ": is " + kindOf(target.existing.st_mode) +
                      ", not a license file; it is never replaced",
                  fault, error);
  }
  for (const InputFile& input : output.inputs) {
    if (input.device == target.existing.st_dev && input.inode == target.existing.st_ino) {
      return refuse(WriteFault::kInput,
                    target.shown + ": is " + input.role + "; it is never replaced", fault, error);
    }
  }
  if (!output.replace) {
    return refuse(WriteFault::kExists, target.shown + ": exists already (--force replaces it)",
                  fault, error);
  }
  return true;
}

// Puts the file named `temporary` in the folder at the license's name: a new name when nothing
// was there, or in place of the file vetted. The file at the name is exchanged for the new one
// atomically and checked to be the one vetted; when it is not, the exchange is undone. Returns 0
// when placed, an error number (EEXIST when something appeared at a name that was free), or -1
// with `fault` and `error` set when the exchange was undone.
int moveIntoPlace(const Target& target, const std::string& temporary, WriteFault& fault,
                  std::string& error) {
  const int folder = target.folder;
  const char* from = temporary.c_str();
  const char* to = target.name.c_str();
  if (!target.present) {
    if (renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (linkat(folder, from, folder, to, 0) != 0) return errno;  // refuses an existing name too
    unlinkat(folder, from, 0);
    return 0;
  }
  if (renameat2(folder, from, folder, to, RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return errno;
    return renameat(folder, from, folder, to) == 0 ? 0 : errno;  // no exchange on this filesystem
  }
  struct stat replaced {};
  if (fstatat(folder, from, &replaced, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(replaced.st_mode) &&
      replaced.st_dev == target.existing.st_dev && replaced.st_ino == target.existing.st_ino) {
    unlinkat(folder, from, 0);  // the earlier license
    return 0;
  }
  // Another file was put there meanwhile: it goes back, and the new license is not placed. Should
  // even that fail, the new license stays in place and the other file keeps the hidden name.
  if (renameat2(folder, from, folder, to, RENAME_EXCHANGE) != 0) return 0;
  fault = WriteFault::kFailed;
  error = target.shown + ": changed while it was being replaced; it is left as it was";
  return -1;
}

// Links the unnamed file `fd` into the folder under `name`. 0, or an error number: EOPNOTSUPP
// when it cannot be linked here at all.
int linkUnnamed(int fd, int folder, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;  // ENOENT: no /proc; linking by descriptor needs privilege
  if (linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno == ENOENT ? EOPNOTSUPP : errno;  // without the privilege (before Linux 6.10)
}

// The license written through an unnamed file: 1 when it is in place, 0 when it is not (`fault`
// and `error` set), -1 when the filesystem has no unnamed files or one cannot be linked in (no
// /proc, and no privilege to link a descriptor).
int writeUnnamed(Target& target, const std::string& text, const LicenseOutput& output,
                 WriteFault& fault, std::string& error) {
  const auto failed = [&](int number) {
    if (number == EOPNOTSUPP) return -1;  // not linked: a named file is written in its place
    systemFailure(target, number, fault, error);
    return 0;
  };
  Descriptor fd(openat(target.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? -1 : failed(errno);
  }
  errno = 0;
  if (!writeAll(fd.get(), text) || fsync(fd.get()) != 0) return failed(errno != 0 ? errno : EIO);
  if (!target.present) {
    const int linked = linkUnnamed(fd.get(), target.folder, target.name);
    if (linked == 0) return 1;
    if (linked != EEXIST) return failed(linked);
    if (!vet(target, output, fault, error)) return 0;  // something appeared there meanwhile
  }
  // Replacing: the file needs a name of its own for the exchange, for as long as it takes.
  SignalsHeld held;
  const std::string temporary = temporaryName();
  if (const int linked = linkUnnamed(fd.get(), target.folder, temporary); linked != 0) {
    return failed(linked);
  }
  const int moved = moveIntoPlace(target, temporary, fault, error);
  if (moved != 0) unlinkat(target.folder, temporary.c_str(), 0);
  if (moved > 0) systemFailure(target, moved, fault, error);
  return moved == 0 ? 1 : 0;
}

// The license written through a short hidden name of its own, where there are no unnamed files.
bool writeNamed(Target& target, const std::string& text, const LicenseOutput& output,
                WriteFault& fault, std::string& error) {
  SignalsHeld held;
  const std::string temporary = temporaryName();
  Descriptor fd(openat(target.folder, temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return systemFailure(target, errno, fault, error);
  int moved = writeSyncClose(fd, text);
  if (moved == 0) moved = moveIntoPlace(target, temporary, fault, error);
  if (moved == EEXIST && !target.present && vet(target, output, fault, error)) {
    moved = moveIntoPlace(target, temporary, fault, error);  // a file appeared, and may go
  } else if (moved == EEXIST) {
    moved = -1;  // vet said why
  }
  if (moved != 0) unlinkat(target.folder, temporary.c_str(), 0);
  if (moved > 0) systemFailure(target, moved, fault, error);
  return moved == 0;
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

bool writeLicenseFile(const std::string& path, const std::string& text, const LicenseOutput& output,
                      WriteFault& fault, std::string& error, std::string& warning) {
  fault = WriteFault::kNone;
  warning.clear();
  Target target;
  target.shown = shownName(path);
  const std::size_t slash = path.rfind('/');
  const std::string folderPath =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  target.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (target.name.empty() || target.name == "." || target.name == "..") {
    return refuse(WriteFault::kNotAFile,
                  target.shown + ": names a folder, not a license file; it is never replaced",
                  fault, error);
  }
  Descriptor folder(open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  target.folder = folder.get();
  if (target.folder < 0) return systemFailure(target, errno, fault, error);
  if (!vet(target, output, fault, error)) return false;

  const int unnamed = writeUnnamed(target, text, output, fault, error);
  if (unnamed == 0 || (unnamed < 0 && !writeNamed(target, text, output, fault, error))) {
    return false;
  }
  Descriptor sync(openat(target.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int unsynced = sync.get() >= 0 && fsync(sync.get()) == 0 ? 0 : errno;
  if (unsynced != 0) {
    warning = target.shown + ": the license is in place, but its folder " +
              shownName(folderPath) + " cannot be synced (" + std::strerror(unsynced) +
              "): a crash soon after may lose it";
  }
  return true;
}
