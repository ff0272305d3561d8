// SPDX-License-Identifier: Apache-2.0
#include "online/desk_api.h"

#include "license/strict_json.h"
#include "text/text_escape.h"

namespace {

// At most this much of what the desk says is shown.
constexpr std::size_t kShownLength = 300;

std::string shownPart(const std::string& text) {
  return shownString(text.size() > kShownLength ? text.substr(0, kShownLength) + "..." : text);
}

const std::string* stringMember(const JsonValue& object, const std::string& name) {
  const JsonValue* member = object.member(name);
  return member != nullptr && member->type == JsonValue::Type::kString ? &member->text : nullptr;
}

std::string statusText(const HttpAnswer& answer) {
  return "HTTP " + std::to_string(answer.status);
}

bool refusal(const HttpAnswer& answer, Failure& failure) {
  if (answer.status >= 300 && answer.status < 400) {
    const std::string* location = answer.header("location");
    return fail(failure, FailureKind::kAnswer,
                "the desk answered with a redirect (" + statusText(answer) + ")" +
                    (location != nullptr ? " to " + shownPart(*location) : "") +
                    ", which is not followed: give the desk's own address");
  }
  JsonValue root;
  std::string problem;
  const std::string* code = nullptr;
  const std::string* message = nullptr;
  if (parseStrictJson(answer.body, root, problem) && root.type == JsonValue::Type::kObject) {
    code = stringMember(root, "error");
    message = stringMember(root, "message");
  }
  if (code == nullptr) {
    return fail(failure, FailureKind::kAnswer,
                "the desk's address answered " + statusText(answer) + " " +
                    shownPart(answer.reason) + ", not with the desk's JSON: is it the desk?");
  }
  return fail(failure, FailureKind::kAnswer,
              "the desk refused: " + (message != nullptr ? shownPart(*message) : "(no message)") +
                  " (" + shownName(code->substr(0, kShownLength)) + ", " + statusText(answer) + ")");
}

}  // namespace

std::string activationsPath(const std::string& deskPath) { return deskPath + "/api/v1/activations"; }

std::string activationBody(const std::string& code, const std::string& request) {
  return "{\"code\":" + jsonString(code) + ",\"request\":" + jsonString(request) + "}";
}

bool readDeskAnswer(const HttpAnswer& answer, DeskGrant& grant, Failure& failure) {
  if (answer.status != 200) return refusal(answer, failure);
  JsonValue root;
  std::string problem;
  if (!parseStrictJson(answer.body, root, problem) || root.type != JsonValue::Type::kObject) {
    return fail(failure, FailureKind::kAnswer,
                "the desk's answer is not a JSON object" + (problem.empty() ? "" : " (" + problem + ")"));
  }
  const std::string* license = stringMember(root, "license");
  if (license == nullptr) return fail(failure, FailureKind::kAnswer, "the desk's answer holds no license");
  const std::string* outcome = stringMember(root, "outcome");
  grant.outcome = outcome != nullptr ? *outcome : "";
  grant.license = *license;
  return true;
}
