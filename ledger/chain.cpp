// SPDX-License-Identifier: Apache-2.0
#include "ledger/chain.h"

#include <openssl/evp.h>

#include "license/license_body.h"  // hexOf

namespace {

// Writes a line such as "kind 5:grant" for kind "grant": the byte count before the colon keeps a
// value that holds spaces, newlines or colons from running into the next field.
void text(std::string& out, const char* name, const std::string& value) {
  out += name;
  out += ' ';
  out += std::to_string(value.size());
  out += ':';
  out += value;
  out += '\n';
}

// An absent value becomes "name -", with no count, so it stays distinct from a present empty one,
// which is written "name 0:".
void optionalText(std::string& out, const char* name, const std::optional<std::string>& value) {
  if (value) return text(out, name, *value);
  out += name;
  out += " -\n";
}

void number(std::string& out, const char* name, std::int64_t value) {
  out += name;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

}  // namespace

std::string canonicalEvent(const LedgerEvent& event) {
  std::string out = "activation-desk event 1\n";
  number(out, "seq", event.seq);
  number(out, "at", event.at);
  text(out, "operator", event.operatorName);
  text(out, "kind", event.kind);
  optionalText(out, "entitlement", event.entitlement);
  // A missing seat gets the same "-" form as a missing text.
  if (event.seat) {
    number(out, "seat", *event.seat);
  } else {
    out += "seat -\n";
  }
  optionalText(out, "serial", event.serial);
  text(out, "details", event.details);
  text(out, "prev", event.prev);
  return out;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // An empty result never equals a stored 64-digit hash, so a failed digest cannot pass as a
  // match.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1 ||
      size != 32) {
    return "";
  }
  return hexOf(std::string(reinterpret_cast<const char*>(digest), size));
}
