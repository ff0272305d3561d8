// SPDX-License-Identifier: Apache-2.0
// Reading arbitrary text as a license never crashes and ends read or refused with a reason. What
// is read back is exactly what was armoured, and a payload that parses renders to bytes that
// parse to the same members.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "license/license_body.h"
#include "license/license_payload.h"

namespace {

void checkPayload(const std::string& bytes) {
  LicensePayload payload;
  std::string problem;
  if (!parseLicensePayload(bytes, payload, problem)) {
    FUZZ_CHECK(!problem.empty());
    return;
  }
  FUZZ_CHECK(!payload.expires || *payload.expires >= payload.notBefore);  // never always invalid
  const std::string rendered = renderLicensePayload(payload);
  LicensePayload again;
  FUZZ_CHECK(parseLicensePayload(rendered, again, problem));
  FUZZ_CHECK(renderLicensePayload(again) == rendered);
}

void checkText(const std::string& text) {
  std::string body, problem;
  if (!unarmourLicense(text, body, problem)) {
    FUZZ_CHECK(!problem.empty());
    return;
  }
  std::string again;
  FUZZ_CHECK(unarmourLicense(armourLicense(body), again, problem) && again == body);
  LicenseBody parts;
  if (!splitLicenseBody(body, parts, problem)) {
    FUZZ_CHECK(!problem.empty());
    return;
  }
  FUZZ_CHECK(joinLicenseBody(parts) == body);
  checkPayload(parts.payload);
}

}  // namespace

// The first byte chooses: odd, the rest is a payload; even, the text of a license file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    checkPayload(rest);
  } else {
    checkText(rest);
  }
  return 0;
}
