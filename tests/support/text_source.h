// SPDX-License-Identifier: Apache-2.0
// Bytes in memory as the online library reads a connection: handed out a few at a time, then the
// end of the stream.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "online/http_answer.h"

class TextSource : public ByteSource {
 public:
  // Hands out `text`, at most `piece` bytes a read.
  TextSource(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
  long read(char* into, std::size_t room, Failure&) override {
    const std::size_t count = std::min({room, piece_, text_.size() - at_});
    std::memcpy(into, text_.data() + at_, count);
    at_ += count;
    return static_cast<long>(count);
  }

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t at_ = 0;
};
