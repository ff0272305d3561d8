// SPDX-License-Identifier: Apache-2.0
// The C API: each call checks with the compiled trust store and this machine, and keeps every
// exception inside.
#include "activation/check.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "check/license_check.h"
#include "check/machine.h"
#include "check/trusted_keys.h"
#include "check/user_namespace.h"

namespace {

const char* const kVerdicts[] = {
    "valid",         "unreadable",       "not-a-license", "unknown-key",
    "bad-signature", "bad-payload",      "not-yet-valid", "expired",
    "other-machine", "invalid-argument", "internal-error"};
const char* const kComponents[] = {"device", "disk", "first"};
const char* const kStates[] = {"not-bound", "matches", "differs", "not-available"};
const char* const kNamespaces[] = {"unknown", "initial", "other"};

template <std::size_t N>
const char* nameOf(const char* const (&names)[N], int index, const char* other) {
  return index >= 0 && static_cast<std::size_t>(index) < N ? names[index] : other;
}

// Whether the caller's struct, `size` bytes as its header declares it, holds this version's.
bool usable(const activation_check_result* result, std::size_t size) {
  return result != nullptr && size >= sizeof *result;
}

// Clears the caller's `size` bytes (members a newer header knows and this library does not read
// as zero) and states how many this library fills.
void clear(activation_check_result* result, std::size_t size) {
  std::memset(static_cast<void*>(result), 0, size);
  result->size = sizeof *result;
}

int failed(activation_check_result* result, std::size_t size, int code, std::int64_t now) {
  if (usable(result, size)) {
    clear(result, size);
    result->verdict = code;
    result->checked_at = now;
  }
  return code;
}

// Closes a descriptor on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// What `status` is when it is not a regular file.
const char* notRegular(const struct stat& status) {
  return S_ISDIR(status.st_mode)    ? "it is a directory"
         : S_ISFIFO(status.st_mode) ? "it is a FIFO"
         : S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ? "it is a device"
         : S_ISSOCK(status.st_mode) ? "it is a socket"
                                    : "it is not a regular file";
}

bool unreadable(LicenseFileFault& fault, int error, const char* what = nullptr) {
  fault.error = error;
  fault.what = what;
  return false;
}

}  // namespace

// Anything but a regular file is refused before it is opened, so that opening a device has no
// effect; the file is opened without blocking and checked again, so that one replaced by a FIFO
// in between never holds the caller.
bool readLicenseFile(const char* path, std::string& text, LicenseFileFault& fault) {
  struct stat named;
  if (::stat(path, &named) != 0) return unreadable(fault, errno);
  if (!S_ISREG(named.st_mode)) return unreadable(fault, 0, notRegular(named));
  const Descriptor file{::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  struct stat status;
  if (file.fd < 0 || ::fstat(file.fd, &status) != 0) return unreadable(fault, errno);
  if (!S_ISREG(status.st_mode)) return unreadable(fault, 0, notRegular(status));
  const char* const tooLarge = "it is larger than 1 MiB";
  if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > kMaxLicenseText) {
    return unreadable(fault, 0, tooLarge);
  }
  char buffer[8192];
  for (;;) {
    const ssize_t count = ::read(file.fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return unreadable(fault, errno);
    if (count == 0) return true;
    text.append(buffer, static_cast<std::size_t>(count));
    if (text.size() > kMaxLicenseText) return unreadable(fault, 0, tooLarge);  // it grew meanwhile
  }
}

namespace {

int checkText(const std::string& text, std::int64_t now, activation_check_result* result,
              std::size_t size) {
  if (sodium_init() < 0) return failed(result, size, ACTIVATION_CHECK_INTERNAL_ERROR, now);
  clear(result, size);
  const int verdict = checkLicenseText(text, now, compiledTrustStore(), thisMachine, *result);
  result->size = sizeof *result;
  result->user_namespace = userNamespace();
  return verdict;
}

// The verdict of a check that stopped before the license was read, with the namespace found.
int refused(activation_check_result* result, std::size_t size, int code, std::int64_t now) {
  failed(result, size, code, now);
  result->user_namespace = userNamespace();
  return code;
}

}  // namespace

extern "C" int activation_check_text_sized(const char* text, size_t length, int64_t now,
                                           activation_check_result* result, size_t result_size) {
  if (!usable(result, result_size) || (text == nullptr && length > 0)) {
    return failed(result, result_size, ACTIVATION_CHECK_INVALID_ARGUMENT, now);
  }
  try {
    if (length > kMaxLicenseText) {
      return refused(result, result_size, ACTIVATION_CHECK_UNREADABLE, now);
    }
    return checkText(length > 0 ? std::string(text, length) : std::string(), now, result,
                     result_size);
  } catch (...) {
    return failed(result, result_size, ACTIVATION_CHECK_INTERNAL_ERROR, now);
  }
}

extern "C" int activation_check_file_sized(const char* path, int64_t now,
                                           activation_check_result* result, size_t result_size) {
  if (!usable(result, result_size) || path == nullptr) {
    return failed(result, result_size, ACTIVATION_CHECK_INVALID_ARGUMENT, now);
  }
  try {
    std::string text;
    LicenseFileFault fault;
    if (!readLicenseFile(path, text, fault)) {
      return refused(result, result_size, ACTIVATION_CHECK_UNREADABLE, now);
    }
    return checkText(text, now, result, result_size);
  } catch (...) {
    return failed(result, result_size, ACTIVATION_CHECK_INTERNAL_ERROR, now);
  }
}

extern "C" int activation_check_grants(const activation_check_result* result, const char* feature) {
  if (result == nullptr || feature == nullptr || result->verdict != ACTIVATION_CHECK_VALID) {
    return 0;
  }
  const std::size_t size = std::strlen(feature);
  if (size == 0) return 0;
  for (const char* at = result->features; *at != '\0';) {
    const char* end = std::strchr(at, ' ');
    const std::size_t length = end ? static_cast<std::size_t>(end - at) : std::strlen(at);
    if (length == size && std::memcmp(at, feature, size) == 0) return 1;
    if (end == nullptr) break;
    at = end + 1;
  }
  return 0;
}

extern "C" const char* activation_check_verdict_text(int verdict) {
  return nameOf(kVerdicts, verdict, "unknown-verdict");
}

extern "C" const char* activation_check_component_name(int component) {
  return nameOf(kComponents, component, "");
}

extern "C" const char* activation_check_component_state_text(int state) {
  return nameOf(kStates, state, "");
}

extern "C" const char* activation_check_namespace_text(int user_namespace) {
  return nameOf(kNamespaces, user_namespace, "");
}

extern "C" const char* activation_check_version(void) { return compiledVersionText(); }

extern "C" int activation_check_trusts_development_key(void) {
  return compiledTrustStore().development ? 1 : 0;
}
