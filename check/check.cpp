// The C API: each call checks with the compiled trust store and this machine, and keeps every
// exception inside.
#include "activation/check.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "check/license_check.h"
#include "check/machine.h"
#include "check/trusted_keys.h"

namespace {

constexpr std::size_t kMaxLicenseFile = 1 << 20;

const char* const kVerdicts[] = {
    "valid",         "unreadable",       "not-a-license", "unknown-key",
    "bad-signature", "bad-payload",      "not-yet-valid", "expired",
    "other-machine", "invalid-argument", "internal-error"};
const char* const kComponents[] = {"device", "disk", "first"};
const char* const kStates[] = {"not-bound", "matches", "differs", "not-available"};

template <std::size_t N>
const char* nameOf(const char* const (&names)[N], int index, const char* other) {
  return index >= 0 && static_cast<std::size_t>(index) < N ? names[index] : other;
}

int failed(activation_check_result* result, int code, std::int64_t now) {
  if (result != nullptr) {
    std::memset(result, 0, sizeof *result);
    result->verdict = code;
    result->checked_at = now;
  }
  return code;
}

// The file's bytes into `text`; false when it cannot be read or is larger than kMaxLicenseFile.
bool readLicenseFile(const char* path, std::string& text) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char buffer[8192];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0 &&
         text.size() <= kMaxLicenseFile) {
    text.append(buffer, count);
  }
  const bool read = std::ferror(file) == 0 && text.size() <= kMaxLicenseFile;
  std::fclose(file);
  return read;
}

int checkText(const std::string& text, std::int64_t now, activation_check_result* result) {
  if (sodium_init() < 0) return failed(result, ACTIVATION_CHECK_INTERNAL_ERROR, now);
  return checkLicenseText(text, now, compiledTrustStore(), thisMachine, *result);
}

}  // namespace

extern "C" int activation_check_text(const char* text, size_t length, int64_t now,
                                     activation_check_result* result) {
  if (result == nullptr || (text == nullptr && length > 0)) {
    return failed(result, ACTIVATION_CHECK_INVALID_ARGUMENT, now);
  }
  try {
    return checkText(length > 0 ? std::string(text, length) : std::string(), now, result);
  } catch (...) {
    return failed(result, ACTIVATION_CHECK_INTERNAL_ERROR, now);
  }
}

extern "C" int activation_check_file(const char* path, int64_t now,
                                     activation_check_result* result) {
  if (result == nullptr || path == nullptr) {
    return failed(result, ACTIVATION_CHECK_INVALID_ARGUMENT, now);
  }
  try {
    std::string text;
    if (!readLicenseFile(path, text)) return failed(result, ACTIVATION_CHECK_UNREADABLE, now);
    return checkText(text, now, result);
  } catch (...) {
    return failed(result, ACTIVATION_CHECK_INTERNAL_ERROR, now);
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
