// SPDX-License-Identifier: Apache-2.0
#include "opening/report.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "support/keyholder_support.h"
#include "text/text_escape.h"
#include "support/requests.h"

namespace {

// The document comes from requestDocument, and checkRequestDocument then parses it into
// opening.members; the EXPECT makes a fixture that fails its own check fail the test that uses it.
Opening verifiedOpening(const StringMembers& device) {
  Opening opening;
  opening.document = requestDocument(device);
  std::string problem;
  EXPECT_EQ(checkRequestDocument(opening.document, opening.members, problem), Fault::kNone)
      << problem;
  return opening;
}

TEST(JsonReport, VerifiedRequestIsOneLineOfItsMembers) {
  const StringMembers device = sampleDevice();
  const Opening opening = verifiedOpening(device);
  const std::string line = jsonReport("in/a.dat", opening);
  ASSERT_EQ(line.back(), '\n');
  // The only newline is the last character, so each report is exactly one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const Json::Value value = parseStrictJson(line);
  EXPECT_EQ(value["file"].asString(), "in/a.dat");
  EXPECT_EQ(value["ok"], Json::Value(true));
  // jsoncpp lists member names sorted, so this pins the exact set: a verified report has no error
  // or fault member.
  EXPECT_EQ(value.getMemberNames(), (std::vector<std::string>{"file", "ok", "request"}));
  const Json::Value& request = value["request"];
  EXPECT_EQ(request.size(), 6u);
  for (const auto& [name, text] : opening.members.outer) {
    // deviceInfo is skipped here because the report shows it as a nested object, not as the string
    // the request carries.
    if (name != "deviceInfo") {
      EXPECT_EQ(request[name].asString(), text) << name;
    }
  }
  ASSERT_TRUE(request["deviceInfo"].isObject());
  // Eight inner members, each matching the device values the request was built from.
  EXPECT_EQ(request["deviceInfo"].size(), 8u);
  for (const auto& [name, text] : device) {
    EXPECT_EQ(request["deviceInfo"][name].asString(), text) << name;
  }
}

TEST(JsonReport, FaultCarriesCodeAndSentence) {
  Opening opening;
  // An opening that never parsed has no members, so its report carries fault and error in place of
  // request, with ok false.
  opening.fault = Fault::kBadLength;
  opening.sentence = "x.dat: decodes to 127 bytes";
  const Json::Value value = parseStrictJson(jsonReport("x.dat", opening));
  EXPECT_EQ(value.getMemberNames(), (std::vector<std::string>{"error", "fault", "file", "ok"}));
  EXPECT_EQ(value["ok"], Json::Value(false));
  EXPECT_EQ(value["fault"].asString(), "bad-length");
  EXPECT_EQ(value["error"].asString(), opening.sentence);
}

// Bytes that are not UTF-8, in a value or a file name, still give valid UTF-8 JSON.
TEST(JsonReport, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  StringMembers device = sampleDevice();
  // A lone 0xE9 lacks its continuation bytes and 0xFF never occurs in UTF-8; each bad byte becomes
  // U+FFFD, encoded as EF BF BD.
  device["hdModel"] = "caf\xE9";
  const Json::Value value = parseStrictJson(jsonReport("r\xFF.dat", verifiedOpening(device)));
  EXPECT_EQ(value["file"].asString(), "r\xEF\xBF\xBD.dat");
  EXPECT_EQ(value["request"]["deviceInfo"]["hdModel"].asString(), "caf\xEF\xBF\xBD");
}

TEST(TextReport, VerifiedRequestShowsEveryMemberEscaped) {
  StringMembers device = sampleDevice();
  device["hdModel"] = "Disk\x1B[31m";
  const std::string text = textReport("a.dat", verifiedOpening(device));
  EXPECT_EQ(text.rfind("a.dat: verified\n", 0), 0u) << text;
  // Outer members are indented two spaces and deviceInfo members four, with names padded so the
  // quoted values line up; a newline in a value is shown as \n.
  EXPECT_NE(text.find("  platform            \"linux\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    osVersion         \"Linux version 6.1.0-28-amd64 "
                      "(debian-kernel@lists.debian.org)\\n\"\n"),
            std::string::npos)
      << text;
  // The escape byte is written as \x1B, so no terminal control sequence reaches the output; the
  // next check confirms no raw 0x1B remains anywhere.
  EXPECT_NE(text.find("    hdModel           \"Disk\\x1B[31m\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1B'), std::string::npos);
  // deviceInfo is a heading line of its own, with its members listed beneath it.
  EXPECT_NE(text.find("\n  deviceInfo\n"), std::string::npos) << text;
  for (const char* name :
       {"sdkType", "assistantVersion", "deviceFingerPrint", "firstDeviceFinger", "macAddress",
        "firstMacAddress", "cpuModel", "cpuCores", "memoryInfo", "diskInfo"}) {
    EXPECT_NE(text.find(std::string(" ") + name + " "), std::string::npos) << name;
  }
}

// Neither a value nor a file name can reorder or hide what the terminal shows: a name with a
// right-to-left override cannot make a failing line end in "verified".
TEST(TextReport, NoCharacterThatReordersOrHidesTextIsShownRaw) {
  StringMembers device = sampleDevice();
  device["hdModel"] =
      "\xE2\x80\xAE"
      "Disk\xE2\x81\xA6\xEF\xBB\xBF";
  const std::string verified = textReport("a.dat", verifiedOpening(device));
  EXPECT_NE(verified.find("    hdModel           \"\\u202EDisk\\u2066\\uFEFF\"\n"),
            std::string::npos)
      << verified;
  Opening failed;
  failed.fault = Fault::kBadLength;
  // A name that needs escapes is quoted wherever it appears: in the header line and, because the
  // sentence was built with shownName, in the sentence too.
  const std::string name =
      "x\xE2\x80\xAE"
      "deifirev :tad.y";
  failed.sentence = shownName(name) + ": decodes to 3 bytes";
  const std::string text = textReport(name, failed);
  // A failed entry is the name and the fault code, the sentence indented two spaces, and a blank
  // line ending the entry.
  EXPECT_EQ(text,
            "\"x\\u202Edeifirev :tad.y\": bad-length\n  \"x\\u202Edeifirev :tad.y\": decodes "
            "to 3 bytes\n\n");
}

TEST(TextReport, FaultShowsCodeAndSentenceAndMembersWhenParsed) {
  Opening opening = verifiedOpening(sampleDevice());
  opening.fault = Fault::kFingerprintMismatch;
  opening.sentence = "b.dat: deviceFingerPrint is not the MD5 of macAddress";
  const std::string text = textReport("-", opening);
  // The name "-" is shown as "standard input", and a fault set on a parsed opening still lists its
  // members after the sentence.
  EXPECT_EQ(text.rfind("standard input: fingerprint-mismatch\n  b.dat: deviceFingerPrint", 0), 0u)
      << text;
  EXPECT_NE(text.find("macAddress"), std::string::npos);

  Opening unread;
  unread.fault = Fault::kUnreadable;
  unread.sentence = "c.dat: cannot be read: Permission denied";
  // With no parsed members, the report is just the header, the sentence and the blank line.
  EXPECT_EQ(textReport("c.dat", unread),
            "c.dat: unreadable\n  c.dat: cannot be read: Permission denied\n\n");
}

}  // namespace
