// SPDX-License-Identifier: Apache-2.0
#include "online/http_answer.h"

#include <algorithm>
#include <cctype>

#include "online/words.h"
#include "text/text_escape.h"

namespace {

constexpr std::size_t kReadPiece = 4096;
constexpr std::size_t kMaxChunkLine = 1024;
constexpr std::size_t kMaxTrailers = 4096;

const char kHexDigits[] = "0123456789abcdefABCDEF";

// What BufferedReader's failure says at the end of the stream, for its callers to reword.
const char kStreamEnded[] = "the stream ended";

std::string sizeText(std::size_t bytes) {
  return bytes % 1024 == 0 ? std::to_string(bytes / 1024) + " KiB" : std::to_string(bytes) + " bytes";
}

bool isTokenCharacter(unsigned char c) {
  return std::isalnum(c) || std::string("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string::npos;
}

bool isFieldName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isTokenCharacter(static_cast<unsigned char>(c));
  });
}

bool isFieldValue(const std::string& value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.x NNN[ reason]"
bool readStatusLine(const std::string& line, HttpAnswer& answer) {
  if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || !isDigit(line[7]) ||
      line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11]) ||
      (line.size() > 12 && line[12] != ' ')) {
    return false;
  }
  answer.status = std::stoi(line.substr(9, 3));
  answer.reason = line.size() > 13 ? line.substr(13) : "";
  return answer.status >= 100;
}

// The framing fields may not be given twice with different values.
bool addHeader(HttpAnswer& answer, const std::string& name, const std::string& value) {
  if (name == "content-length" || name == "transfer-encoding") {
    const std::string* earlier = answer.header(name);
    if (earlier != nullptr) return *earlier == value;
  }
  answer.headers.emplace_back(name, value);
  return true;
}

// The failure of a line of the head, reworded for the head.
bool headFailure(Failure& failure, const std::string& what, bool started) {
  if (failure.kind == FailureKind::kAnswer) {
    failure.text = what + "'s answer has a head larger than allowed";
  } else if (failure.text == kStreamEnded) {
    failure.text = started ? what + "'s answer was cut short"
                           : what + " closed the connection without answering";
  }
  return false;
}

bool readChunkSize(const std::string& line, std::size_t& size) {
  const std::size_t digitsEnd = std::min(line.find_first_not_of(kHexDigits), line.size());
  const std::string after = trimmed(line.substr(digitsEnd));
  if (digitsEnd == 0 || digitsEnd > 8 || !(after.empty() || after.front() == ';')) return false;
  size = std::stoul(line.substr(0, digitsEnd), nullptr, 16);
  return true;
}

bool readChunked(BufferedReader& in, std::size_t limit, const std::string& what, std::string& body,
                 Failure& failure) {
  const std::string malformed = what + "'s answer has malformed chunks";
  std::string line;
  // A line of the chunks' framing: one too long is a malformed one.
  const auto frameLine = [&](std::size_t most) {
    return in.line(line, most, failure) ||
           (failure.kind == FailureKind::kAnswer && fail(failure, FailureKind::kAnswer, malformed));
  };
  for (;;) {
    std::size_t size = 0;
    if (!frameLine(kMaxChunkLine)) return false;
    if (!readChunkSize(line, size)) return fail(failure, FailureKind::kAnswer, malformed);
    if (size == 0) break;
    if (size > limit - body.size()) {
      return fail(failure, FailureKind::kAnswer, what + "'s answer is larger than " + sizeText(limit));
    }
    if (!in.bytes(size, body, failure) || !frameLine(2)) return false;
    if (!line.empty()) return fail(failure, FailureKind::kAnswer, malformed);
  }
  const std::size_t start = in.consumed();
  do {
    if (!frameLine(kMaxTrailers)) return false;
    if (in.consumed() - start > kMaxTrailers) return fail(failure, FailureKind::kAnswer, malformed);
  } while (!line.empty());
  return true;
}

bool readLengthBody(BufferedReader& in, const std::string& length, std::size_t limit,
                    const std::string& what, std::string& body, Failure& failure) {
  if (length.empty() || length.size() > 18 || !std::all_of(length.begin(), length.end(), isDigit)) {
    return fail(failure, FailureKind::kAnswer, what + "'s answer has a malformed Content-Length");
  }
  const unsigned long long size = std::stoull(length);
  if (size > limit) {
    return fail(failure, FailureKind::kAnswer, what + "'s answer is larger than " + sizeText(limit));
  }
  return in.bytes(static_cast<std::size_t>(size), body, failure);
}

bool readBody(BufferedReader& in, const AnswerLimits& limits, const std::string& what,
              HttpAnswer& answer, Failure& failure) {
  const std::string* encoding = answer.header("transfer-encoding");
  const std::string* length = answer.header("content-length");
  if (encoding != nullptr) {
    if (length != nullptr) {
      return fail(failure, FailureKind::kAnswer,
                  what + "'s answer has both a Content-Length and a Transfer-Encoding");
    }
    if (lowerCase(*encoding) != "chunked") {
      return fail(failure, FailureKind::kAnswer,
                  what + "'s answer uses the transfer coding " + shownString(*encoding) +
                      ", which is not supported");
    }
    return readChunked(in, limits.body, what, answer.body, failure);
  }
  if (answer.status == 204 || answer.status == 304) return true;
  if (length != nullptr) return readLengthBody(in, *length, limits.body, what, answer.body, failure);
  if (in.rest(answer.body, limits.body, failure)) return true;
  if (failure.kind == FailureKind::kAnswer) failure.text = what + "'s answer is larger than " + sizeText(limits.body);
  return false;
}

}  // namespace

bool BufferedReader::fill(Failure& failure) {
  if (next_ > 0) {
    buffer_.erase(0, next_);
    next_ = 0;
  }
  char piece[kReadPiece];
  const long got = source_.read(piece, sizeof piece, failure);
  if (got < 0) return false;
  if (got == 0) {
    ended_ = true;
    return fail(failure, FailureKind::kNetwork, kStreamEnded);
  }
  buffer_.append(piece, static_cast<std::size_t>(got));
  return true;
}

bool BufferedReader::line(std::string& text, std::size_t limit, Failure& failure) {
  std::size_t searched = 0;
  for (;;) {
    const std::size_t end = buffer_.find('\n', next_ + searched);
    if (end != std::string::npos && end - next_ < limit) {
      text = buffer_.substr(next_, end - next_);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      consumed_ += end + 1 - next_;
      next_ = end + 1;
      return true;
    }
    if (buffered() >= limit) {
      return fail(failure, FailureKind::kAnswer, "a line longer than " + std::to_string(limit) + " bytes");
    }
    searched = buffered();
    if (!fill(failure)) return false;
  }
}

bool BufferedReader::bytes(std::size_t count, std::string& into, Failure& failure) {
  for (;;) {
    const std::size_t take = std::min(count, buffered());
    into.append(buffer_, next_, take);
    next_ += take;
    consumed_ += take;
    count -= take;
    if (count == 0) return true;
    if (!fill(failure)) return false;
  }
}

bool BufferedReader::rest(std::string& into, std::size_t limit, Failure& failure) {
  for (;;) {
    if (into.size() + buffered() > limit) {
      return fail(failure, FailureKind::kAnswer, "more than " + std::to_string(limit) + " bytes");
    }
    into.append(buffer_, next_, std::string::npos);
    consumed_ += buffered();
    next_ = buffer_.size();
    if (!fill(failure)) return ended_;
  }
}

const std::string* HttpAnswer::header(const std::string& lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return &value;
  }
  return nullptr;
}

bool readHttpHead(BufferedReader& in, std::size_t limit, const std::string& what,
                  HttpAnswer& answer, Failure& failure) {
  answer = HttpAnswer{};
  const std::size_t start = in.consumed();
  std::string line;
  if (!in.line(line, limit, failure)) return headFailure(failure, what, false);
  if (!readStatusLine(line, answer)) {
    return fail(failure, FailureKind::kAnswer,
                what + " did not answer in HTTP/1.x: " + shownString(line.substr(0, 60)));
  }
  for (;;) {
    if (!in.line(line, limit - std::min(limit, in.consumed() - start), failure)) {
      return headFailure(failure, what, true);
    }
    if (line.empty()) return true;
    const std::size_t colon = line.find(':');
    const std::string name = lowerCase(line.substr(0, std::min(colon, line.size())));
    const std::string value = colon == std::string::npos ? "" : trimmed(line.substr(colon + 1));
    if (colon == std::string::npos || !isFieldName(name) || !isFieldValue(value) ||
        !addHeader(answer, name, value)) {
      return fail(failure, FailureKind::kAnswer, what + "'s answer has a malformed header field");
    }
  }
}

bool readHttpAnswer(ByteSource& source, const AnswerLimits& limits, const std::string& what,
                    HttpAnswer& answer, Failure& failure) {
  BufferedReader in(source);
  do {
    if (in.consumed() >= limits.head) {
      return fail(failure, FailureKind::kAnswer, what + "'s answer has a head larger than allowed");
    }
    if (!readHttpHead(in, limits.head - in.consumed(), what, answer, failure)) return false;
  } while (answer.status < 200);
  if (readBody(in, limits, what, answer, failure)) return true;
  if (failure.text == kStreamEnded) failure.text = what + "'s answer was cut short";
  return false;
}
