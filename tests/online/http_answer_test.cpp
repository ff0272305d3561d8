// SPDX-License-Identifier: Apache-2.0
// Reading HTTP answers as hostile desks and proxies might send them: framing, limits, cuts.
#include "online/http_answer.h"

#include <gtest/gtest.h>

#include <string>

#include "support/text_source.h"

namespace {

struct AnswerCase {
  std::string title;
  std::string bytes;
  int status;             // 0 when refused
  std::string body;       // when read
  FailureKind kind = FailureKind::kAnswer;
  std::string error = "";  // a part of the failure
};

const AnswerLimits kLimits{128, 32};

std::string head(const std::string& fields) { return "HTTP/1.1 200 OK\r\n" + fields + "\r\n"; }

TEST(HttpAnswer, ReadsEachFramingAndRefusesWhatALimitOrTheSyntaxForbids) {
  const AnswerCase cases[] = {
      {"content length", head("Content-Length: 5\r\n") + "hello", 200, "hello"},
      {"bare line ends", "HTTP/1.0 404 Not Found\nContent-Length: 2\n\nno", 404, "no"},
      {"chunks with extensions and trailers",
       head("Transfer-Encoding: chunked\r\n") + "5;x=1\r\nhello\r\n6\r\n world\r\n0\r\nT: 1\r\n\r\n", 200,
       "hello world"},
      {"until the end of the stream", head("") + "until the end", 200, "until the end"},
      {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\nignored", 204, ""},
      {"1xx heads passed over", "HTTP/1.1 100 Continue\r\n\r\n" + head("Content-Length: 2\r\n") + "ok", 200, "ok"},
      {"same length twice", head("Content-Length: 2\r\nContent-Length: 2\r\n") + "ok", 200, "ok"},
      {"content length over the limit", head("Content-Length: 33\r\n") + std::string(33, 'x'), 0, "",
       FailureKind::kAnswer, "larger than 32 bytes"},
      {"content length of many digits", head("Content-Length: 99999999999999999999\r\n"), 0, "",
       FailureKind::kAnswer, "malformed Content-Length"},
      {"negative content length", head("Content-Length: -1\r\n"), 0, "", FailureKind::kAnswer,
       "malformed Content-Length"},
      {"two lengths", head("Content-Length: 2\r\nContent-Length: 3\r\n") + "ok", 0, "",
       FailureKind::kAnswer, "malformed header field"},
      {"stream over the limit", head("") + std::string(33, 'x'), 0, "", FailureKind::kAnswer, "larger than"},
      {"chunks over the limit", head("Transfer-Encoding: chunked\r\n") + "20\r\n" + std::string(32, 'x') + "\r\n1\r\nx\r\n0\r\n\r\n",
       0, "", FailureKind::kAnswer, "larger than"},
      {"chunk size of many digits", head("Transfer-Encoding: chunked\r\n") + "fffffffffffffffff\r\n", 0, "",
       FailureKind::kAnswer, "malformed chunks"},
      {"chunk size not hexadecimal", head("Transfer-Encoding: chunked\r\n") + "zz\r\nab\r\n0\r\n\r\n", 0, "",
       FailureKind::kAnswer, "malformed chunks"},
      {"chunk longer than its size", head("Transfer-Encoding: chunked\r\n") + "2\r\nabc\r\n0\r\n\r\n", 0, "",
       FailureKind::kAnswer, "malformed chunks"},
      {"chunks and a length", head("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n") + "0\r\n\r\n", 0, "",
       FailureKind::kAnswer, "both a Content-Length and a Transfer-Encoding"},
      {"another transfer coding", head("Transfer-Encoding: gzip, chunked\r\n"), 0, "", FailureKind::kAnswer,
       "transfer coding \"gzip, chunked\""},
      {"head over the limit", head("X: " + std::string(128, 'x') + "\r\n"), 0, "", FailureKind::kAnswer,
       "head larger than allowed"},
      {"1xx heads over the limit", std::string(), 0, "", FailureKind::kAnswer, "head larger than allowed"},
      {"folded header", head("X: a\r\n b\r\n"), 0, "", FailureKind::kAnswer, "malformed header field"},
      {"header without a colon", head("X\r\n"), 0, "", FailureKind::kAnswer, "malformed header field"},
      {"control character in a field", head("X: a\x01\r\n"), 0, "", FailureKind::kAnswer, "malformed header field"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, "", FailureKind::kAnswer, "did not answer in HTTP/1.x: \"SSH-2.0-OpenSSH\""},
      {"HTTP/2", "HTTP/2 200\r\n\r\n", 0, "", FailureKind::kAnswer, "did not answer in HTTP/1.x"},
      {"nothing at all", "", 0, "", FailureKind::kNetwork, "the desk closed the connection without answering"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", 0, "", FailureKind::kNetwork, "the desk's answer was cut short"},
      {"body cut short", head("Content-Length: 9\r\n") + "hello", 0, "", FailureKind::kNetwork, "the desk's answer was cut short"},
      {"chunks cut short", head("Transfer-Encoding: chunked\r\n") + "5\r\nhel", 0, "", FailureKind::kNetwork,
       "cut short"},
  };
  for (const AnswerCase& row : cases) {
    std::string bytes = row.bytes;
    if (row.title == "1xx heads over the limit") {
      for (int i = 0; i < 4; ++i) bytes += "HTTP/1.1 100 Continue\r\n\r\n";
      bytes += head("Content-Length: 0\r\n");
    }
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      TextSource source(bytes, piece);
      HttpAnswer answer;
      Failure failure;
      const bool read = readHttpAnswer(source, kLimits, "the desk", answer, failure);
      EXPECT_EQ(read, row.status != 0) << row.title << " (" << piece << "): " << failure.text;
      if (read) {
        EXPECT_EQ(answer.status, row.status) << row.title;
        EXPECT_EQ(answer.body, row.body) << row.title;
      } else {
        EXPECT_EQ(failure.kind, row.kind) << row.title << ": " << failure.text;
        EXPECT_NE(failure.text.find(row.error), std::string::npos) << row.title << ": " << failure.text;
      }
    }
  }
}

TEST(HttpAnswer, HeaderNamesAreReadWhateverTheirCase) {
  TextSource source("HTTP/1.1 301 Moved\r\nLOCATION:  https://elsewhere.example/ \r\nContent-Length: 0\r\n\r\n", 7);
  HttpAnswer answer;
  Failure failure;
  ASSERT_TRUE(readHttpAnswer(source, AnswerLimits{}, "the desk", answer, failure)) << failure.text;
  EXPECT_EQ(answer.reason, "Moved");
  ASSERT_NE(answer.header("location"), nullptr);
  EXPECT_EQ(*answer.header("location"), "https://elsewhere.example/");
  EXPECT_EQ(answer.header("set-cookie"), nullptr);
}

}  // namespace
