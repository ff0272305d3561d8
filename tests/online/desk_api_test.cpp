// SPDX-License-Identifier: Apache-2.0
// What is sent to the desk's activation API, and what its answers are taken for.
#include "online/desk_api.h"

#include <gtest/gtest.h>

#include <string>

namespace {

HttpAnswer answerOf(int status, const std::string& body, const std::string& location = "") {
  HttpAnswer answer;
  answer.status = status;
  answer.reason = "Reason";
  answer.body = body;
  if (!location.empty()) answer.headers.emplace_back("location", location);
  return answer;
}

TEST(DeskApi, TheBodyIsJsonWhateverTheCodeHolds) {
  EXPECT_EQ(activationBody("NTYNK-9DY3M", "QUJD+/=="), "{\"code\":\"NTYNK-9DY3M\",\"request\":\"QUJD+/==\"}");
  EXPECT_EQ(activationBody("a\"b\\c\n", "x"), "{\"code\":\"a\\\"b\\\\c\\n\",\"request\":\"x\"}");
  EXPECT_EQ(activationsPath(""), "/api/v1/activations");
  EXPECT_EQ(activationsPath("/desk"), "/desk/api/v1/activations");
}

TEST(DeskApi, AGrantHoldsTheLicenseText) {
  DeskGrant grant;
  Failure failure;
  ASSERT_TRUE(readDeskAnswer(
      answerOf(200, "{\"outcome\":\"same\",\"serial\":\"ab\",\"seat\":1,\"expires\":null,"
                    "\"license\":\"-----BEGIN\\nX\\n\"}"),
      grant, failure))
      << failure.text;
  EXPECT_EQ(grant.outcome, "same");
  EXPECT_EQ(grant.license, "-----BEGIN\nX\n");
}

struct RefusedCase {
  std::string title;
  HttpAnswer answer;
  std::string error;  // a part of the failure
};

TEST(DeskApi, EveryOtherAnswerIsRefusedSayingWhatTheDeskSaid) {
  const RefusedCase cases[] = {
      {"the desk refused", answerOf(409, "{\"error\":\"no-free-seat\",\"message\":\"all seats are taken\"}"),
       "the desk refused: \"all seats are taken\" (no-free-seat, HTTP 409)"},
      {"refusal without a message", answerOf(404, "{\"error\":\"unknown-code\"}"),
       "the desk refused: (no message) (unknown-code, HTTP 404)"},
      {"hostile message", answerOf(403, "{\"error\":\"ended\",\"message\":\"\\u001b[2Jbye\\u202e\"}"),
       "\"\\x1B[2Jbye\\u202E\" (ended,"},
      {"long message", answerOf(403, "{\"error\":\"ended\",\"message\":\"" + std::string(5000, 'm') + "\"}"),
       std::string(300, 'm') + "...\""},
      {"a redirect", answerOf(302, "", "https://elsewhere.example/login"),
       "a redirect (HTTP 302) to \"https://elsewhere.example/login\", which is not followed"},
      {"a redirect nowhere", answerOf(301, ""), "a redirect (HTTP 301), which is not followed"},
      {"a proxy's page", answerOf(502, "<html>Bad Gateway</html>"),
       "answered HTTP 502 \"Reason\", not with the desk's JSON"},
      {"an error that is not the desk's", answerOf(500, "{\"error\":42}"), "not with the desk's JSON"},
      {"not JSON", answerOf(200, "<html></html>"), "the desk's answer is not a JSON object"},
      {"JSON with more after it", answerOf(200, "{\"license\":\"x\"} {}"), "not a JSON object"},
      {"a JSON array", answerOf(200, "[\"license\"]"), "not a JSON object"},
      {"no license", answerOf(200, "{\"outcome\":\"seated\"}"), "holds no license"},
      {"a license that is not text", answerOf(200, "{\"license\":12}"), "holds no license"},
      {"members twice", answerOf(200, "{\"license\":\"a\",\"license\":\"b\"}"), "not a JSON object"},
  };
  for (const RefusedCase& row : cases) {
    DeskGrant grant;
    Failure failure;
    EXPECT_FALSE(readDeskAnswer(row.answer, grant, failure)) << row.title;
    EXPECT_EQ(failure.kind, FailureKind::kAnswer) << row.title;
    EXPECT_NE(failure.text.find(row.error), std::string::npos) << row.title << ": " << failure.text;
    EXPECT_EQ(failure.text.find('\n'), std::string::npos) << row.title;
  }
}

}  // namespace
