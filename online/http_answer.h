// SPDX-License-Identifier: Apache-2.0
// Reading an HTTP/1.1 answer from a stream of bytes, with limits: its head (the status line and
// the header fields) and its body, framed by Content-Length, by chunks, or by the end of the
// stream. Redirects and statuses are the caller's to judge.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "online/failure.h"

// Where the answer's bytes come from: a TLS session, a socket, or text in the tests.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most `room` bytes into `into`: the number read, 0 at the end of the stream, or -1
  // with `failure` set.
  virtual long read(char* into, std::size_t room, Failure& failure) = 0;
};

// Reads a ByteSource in pieces and hands them out as lines and runs of bytes.
class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source) : source_(source) {}

  // The next line, without its line end (CRLF, or a bare LF); at most `limit` bytes with its line
  // end. False with `failure` at the end of the stream, on a read's failure, or past the limit.
  bool line(std::string& text, std::size_t limit, Failure& failure);
  // Appends the next `count` bytes to `into`.
  bool bytes(std::size_t count, std::string& into, Failure& failure);
  // Appends everything up to the end of the stream to `into`, failing once `into` would pass `limit`.
  bool rest(std::string& into, std::size_t limit, Failure& failure);
  // Bytes read from the source and not handed out yet.
  std::size_t buffered() const { return buffer_.size() - next_; }
  // Bytes handed out so far.
  std::size_t consumed() const { return consumed_; }

 private:
  // Reads more into the buffer; false at the end of the stream (`failure` then says so) or on a
  // read's failure.
  bool fill(Failure& failure);

  ByteSource& source_;
  std::string buffer_;
  std::size_t next_ = 0;
  std::size_t consumed_ = 0;
  bool ended_ = false;
};

struct HttpAnswer {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The value of the header field `lowerName`, or nullptr.
  const std::string* header(const std::string& lowerName) const;
};

struct AnswerLimits {
  std::size_t head = 16 * 1024;   // the status line and header fields, 1xx heads included
  std::size_t body = 256 * 1024;  // the body, once decoded from its chunks
};

// Reads one answer's head: the status line and the header fields up to the empty line. A cut
// stream and a failed read are kNetwork failures; a malformed or oversized head is kAnswer.
// `what` names the speaker in sentences ("the desk", "the proxy").
bool readHttpHead(BufferedReader& in, std::size_t limit, const std::string& what,
                  HttpAnswer& answer, Failure& failure);

// Reads a whole answer: heads of 1xx statuses are passed over, then the final head and its body.
// Transfer codings other than chunked, a Content-Length beside chunks, two different
// Content-Lengths and a body larger than the limit are kAnswer failures.
bool readHttpAnswer(ByteSource& source, const AnswerLimits& limits, const std::string& what,
                    HttpAnswer& answer, Failure& failure);
