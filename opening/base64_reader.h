// SPDX-License-Identifier: Apache-2.0
// Base64 as request files arrive after travelling through mail clients and editors: white space
// (space, tab, CR, LF) anywhere is ignored, and so is missing final "=" padding. The text is fed
// in pieces, so a file of any size is read in bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Base64Reader {
 public:
  // Keeps the first `keep` decoded bytes; every decoded byte is counted.
  explicit Base64Reader(std::size_t keep) : keep_(keep) {}

  // Decodes the next `size` bytes of the text. Returns false at the first byte that cannot stand
  // where it is; it is described by badOffset(), badByte() and problem(), and nothing more is
  // decoded.
  bool feed(const char* data, std::size_t size);
  // Ends the text. Returns false when it stops after a lone character of a group, which completes
  // no byte.
  bool finish();

  const std::string& bytes() const { return bytes_; }
  std::uint64_t decodedLength() const { return decoded_; }
  std::uint64_t badOffset() const { return badOffset_; }
  unsigned char badByte() const { return badByte_; }
  // What is wrong at badOffset(), as a phrase ("is not a base64 character", ...).
  const char* problem() const { return problem_; }

 private:
  bool refuse(unsigned char byte, const char* problem);
  bool takePadding(unsigned char byte);
  void emit(unsigned char byte);
  void emitGroup();

  std::size_t keep_;
  std::string bytes_;
  std::uint64_t decoded_ = 0;
  std::uint64_t offset_ = 0;         // of the next byte fed
  std::uint32_t bits_ = 0;           // the current group's characters, six bits each
  int characters_ = 0;               // in the current group, before any padding
  int padding_ = 0;                  // "=" seen after the last group
  std::uint64_t lastCharacter_ = 0;  // offset of the last alphabet character
  unsigned char lastByte_ = 0;       // and the character
  std::uint64_t badOffset_ = 0;
  unsigned char badByte_ = 0;
  const char* problem_ = nullptr;
};
