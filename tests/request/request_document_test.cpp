// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "request/request_document.h"
#include "support/temp_dir.h"

namespace {

// Facts are written under a temporary root. cpuinfo lists two processors and meminfo two lines, so
// the expected text shows which lines are picked: the first "model name" and "cpu cores" lines,
// and only MemTotal.
void layOutFacts(const TempDir& root) {
  root.write("proc/version", "Linux version 6.1.0-13-amd64 (gcc \"12\") #1 SMP\n");
  root.write("proc/cpuinfo",
             "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) \xe9\xbe\x99\ncpu cores\t: 4\n\n"
             "processor\t: 1\nmodel name\t: second\ncpu cores\t: 8\n");
  root.write("proc/meminfo", "MemTotal:       16315412 kB\nMemFree:         1 kB\n");
}

// The addresses and fingerprints are passed in rather than read; the first fingerprint is the MD5
// of the upper-case address, as the AddressTexts row in md5_test shows. The root argument points
// every fact read at the given directory.
std::string document(const std::string& root) {
  return splitJsonReqData("linux", "Quorvex", "00-1A-2B-3C-4D-5E",
                          "3542869c3b6ec293a0013a9484664e4d", "02-FC-00-00-00-01",
                          "c8d84ad509da16ea8a25e7556903084a", root);
}

// The whole text: member order, escapes of the inner rendering doubled in the outer one, raw
// bytes of 0x80 and above, and the disk facts empty where "/dev/sda" does not answer.
TEST(RequestDocument, ExactText) {
  TempDir root;
  layOutFacts(root);
  const std::string expected =
      "{\n"
      "   \"assistantVersion\" : \"1.0\",\n"
      "   \"deviceFingerPrint\" : \"3542869c3b6ec293a0013a9484664e4d\",\n"
      "   \"deviceInfo\" : \"{\\n"
      "   \\\"cpuCores\\\" : \\\"cpu cores\\\\t: 4\\\\n\\\",\\n"
      "   \\\"cpuModel\\\" : \\\"model name\\\\t: Intel(R) Xeon(R) \xe9\xbe\x99\\\\n\\\",\\n"
      "   \\\"diskInfo\\\" : \\\"\\\",\\n"
      "   \\\"firstMacAddress\\\" : \\\"02-FC-00-00-00-01\\\",\\n"
      "   \\\"hdModel\\\" : \\\"\\\",\\n"
      "   \\\"macAddress\\\" : \\\"00-1A-2B-3C-4D-5E\\\",\\n"
      "   \\\"memoryInfo\\\" : \\\"MemTotal:       16315412 kB\\\\n\\\",\\n"
      "   \\\"osVersion\\\" : \\\"Linux version 6.1.0-13-amd64 (gcc \\\\\\\"12\\\\\\\") #1 SMP\\\\n\\\"\\n"
      "}\\n\",\n"
      "   \"firstDeviceFinger\" : \"c8d84ad509da16ea8a25e7556903084a\",\n"
      "   \"platform\" : \"linux\",\n"
      "   \"sdkType\" : \"Quorvex\"\n"
      "}\n";
  // Each fact keeps its whole matched line, label and trailing newline included, so a change in
  // which line is picked or how it is trimmed changes this text.
  EXPECT_EQ(document(root.path()), expected);
}

// A parse failure is reported but the empty value is still returned, so the member checks that
// follow fail on their own.
Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(text, value)) << reader.getFormattedErrorMessages();
  return value;
}

TEST(RequestDocument, MissingFactsAreEmptyMembers) {
  TempDir root;  // no procfs, no disk
  Json::Value outer = parse(document(root.path()));
  // With no facts at all, all six outer and all eight inner members are still present, so the
  // document's shape does not depend on the machine.
  EXPECT_EQ(outer.getMemberNames(),
            (std::vector<std::string>{"assistantVersion", "deviceFingerPrint", "deviceInfo",
                                      "firstDeviceFinger", "platform", "sdkType"}));
  Json::Value inner = parse(outer["deviceInfo"].asString());
  EXPECT_EQ(inner.getMemberNames(),
            (std::vector<std::string>{"cpuCores", "cpuModel", "diskInfo", "firstMacAddress",
                                      "hdModel", "macAddress", "memoryInfo", "osVersion"}));
  for (const char* fact : {"cpuCores", "cpuModel", "diskInfo", "hdModel", "memoryInfo", "osVersion"}) {
    EXPECT_EQ(inner[fact].asString(), "") << fact;
  }
  // The address members come from the arguments, not from the root, so they keep their values when
  // nothing can be read.
  EXPECT_EQ(inner["macAddress"].asString(), "00-1A-2B-3C-4D-5E");
  EXPECT_EQ(inner["firstMacAddress"].asString(), "02-FC-00-00-00-01");
}

}  // namespace
