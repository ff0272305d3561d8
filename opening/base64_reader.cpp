// SPDX-License-Identifier: Apache-2.0
#include "opening/base64_reader.h"

#include <array>

namespace {

constexpr signed char kWhiteSpace = -2;
constexpr signed char kNotBase64 = -1;

// The value of each base64 character; kWhiteSpace or kNotBase64 for the other bytes ("=" too).
constexpr std::array<signed char, 256> makeValues() {
  std::array<signed char, 256> values{};
  for (signed char& value : values) value = kNotBase64;
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i)
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  for (unsigned char space : {' ', '\t', '\r', '\n'}) values[space] = kWhiteSpace;
  return values;
}

constexpr std::array<signed char, 256> kValues = makeValues();

}  // namespace

bool Base64Reader::refuse(unsigned char byte, const char* problem) {
  badOffset_ = offset_;
  badByte_ = byte;
  problem_ = problem;
  return false;
}

void Base64Reader::emit(unsigned char byte) {
  if (bytes_.size() < keep_) bytes_.push_back(static_cast<char>(byte));
  ++decoded_;
}

// The whole bytes of the current group: 2 characters give 1 byte, 3 give 2, 4 give 3.
void Base64Reader::emitGroup() {
  const std::uint32_t bits = bits_ << (6 * (4 - characters_));
  for (int i = 0; i < characters_ - 1; ++i) emit(static_cast<unsigned char>(bits >> (16 - 8 * i)));
  bits_ = 0;
}

// "=" completes a group of 2 or 3 characters to 4; more than that is out of place.
bool Base64Reader::takePadding(unsigned char byte) {
  if (padding_ == 0) {
    if (characters_ < 2) return refuse(byte, "is padding where no group needs it");
    emitGroup();
  } else if (characters_ + padding_ >= 4) {
    return refuse(byte, "is padding where no group needs it");
  }
  ++padding_;
  return true;
}

bool Base64Reader::feed(const char* data, std::size_t size) {
  if (problem_ != nullptr) return false;
  for (std::size_t i = 0; i < size; ++i, ++offset_) {
    const unsigned char byte = static_cast<unsigned char>(data[i]);
    const signed char value = kValues[byte];
    if (value == kWhiteSpace) continue;
    if (byte == '=') {
      if (!takePadding(byte)) return false;
      continue;
    }
    if (value == kNotBase64) return refuse(byte, "is not a base64 character");
    if (padding_ > 0) return refuse(byte, "follows the final padding");
    bits_ = (bits_ << 6) | static_cast<std::uint32_t>(value);
    lastCharacter_ = offset_;
    lastByte_ = byte;
    if (++characters_ == 4) {
      emitGroup();
      characters_ = 0;
    }
  }
  return true;
}

bool Base64Reader::finish() {
  if (problem_ != nullptr) return false;
  if (padding_ > 0 || characters_ == 0) return true;
  if (characters_ == 1) {
    offset_ = lastCharacter_;
    return refuse(lastByte_, "is a lone final character that completes no byte");
  }
  emitGroup();  // the final "=" padding is missing: the group is complete all the same
  characters_ = 0;
  return true;
}
