// SPDX-License-Identifier: Apache-2.0
#include "seal/base64.h"

#include <climits>
#include <cstring>

namespace {

const char base64digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the 4 characters of 1 to 3 input bytes, padding with "=" for a short group.
void encodeGroup(const unsigned char* in, std::size_t count, char* out) {
  unsigned bits = unsigned(in[0]) << 16;
  if (count > 1) bits |= unsigned(in[1]) << 8;
  if (count > 2) bits |= unsigned(in[2]);
  out[0] = base64digits[(bits >> 18) & 0x3F];
  out[1] = base64digits[(bits >> 12) & 0x3F];
  out[2] = count > 1 ? base64digits[(bits >> 6) & 0x3F] : '=';
  out[3] = count > 2 ? base64digits[bits & 0x3F] : '=';
}

}  // namespace

int base64_encode(char* out, const unsigned char* data, std::size_t length, std::size_t capacity) {
  if (out != nullptr && capacity > 0) {
    std::memset(out, 0, capacity);
  }
  if (out == nullptr || data == nullptr) {
    return kBase64MissingBuffer;
  }
  // Checked before anything is written, so a failure leaves no partial text behind.
  bool overflows = length / 3 >= INT_MAX / 4;
  if (overflows || (capacity > 0 && base64TextLength(length) >= capacity)) {
    out[0] = '\0';
    return kBase64NoRoom;
  }
  std::size_t written = 0;
  for (std::size_t i = 0; i < length; i += 3) {
    std::size_t count = length - i < 3 ? length - i : 3;
    encodeGroup(data + i, count, out + written);
    written += 4;
  }
  out[written] = '\0';
  return static_cast<int>(written);
}
