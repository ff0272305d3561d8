// The installed activation-check: its usage, the vectors whose verdict comes before the machine
// is looked at, the clock with --at, and --json. The verdicts that depend on the machine are in
// check_netns_test.cpp, where the tests choose it.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/param_name.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {

const std::string kVectors = std::string(LICENSE_TESTS_DIR) + "/vectors/";
const char kCheckTime[] = "2027-06-01T00:00:00Z";

// Prepends INSTALLED_CHECK as the program and keeps stderr apart from stdout (Stderr::kCapture),
// so the usage tests can require an empty stdout while reading the message from run.err; args is
// taken by value, so the insert leaves the caller's vector alone.
ProcessRun checkTool(std::vector<std::string> args) {
  args.insert(args.begin(), INSTALLED_CHECK);
  return runProcess(onTarget(args), Stderr::kCapture);
}

// With no newline, find returns npos and substr yields the whole text.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Strict mode makes the tool's output pass only as standard JSON; a failed parse is a non-fatal
// failure that prints the text and returns a null root, so the caller's later checks fail instead
// of stopping the test.
Json::Value parsedJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
  return root;
}

struct UsageCase {
  const char* title;
  std::vector<std::string> args;
  std::string message;
};
// Prints only the title, so gtest shows it in place of the struct's bytes.
void PrintTo(const UsageCase& value, std::ostream* os) { *os << value.title; }

class CheckCliUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(CheckCliUsage, ExitsTwoSayingWhy) {
  ProcessRun run = checkTool(GetParam().args);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  // rfind(..., 0) == 0 is a prefix test: the message must open stderr, but more lines may follow
  // it.
  EXPECT_EQ(run.err.rfind("activation-check: " + GetParam().message + "\n", 0), 0u) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckCliUsage,
    testing::Values(UsageCase{"NoLicense", {}, "no license file given"},
                    UsageCase{"TwoLicenses", {"a", "b"}, "one license file only"},
                    UsageCase{"UnknownOption", {"--xml", "a"}, "unknown option --xml"},
                    UsageCase{"AtWithoutTime", {"a", "--at"}, "--at needs a time"},
                    UsageCase{"AtNotATime",
                              {"--at", "2027-02-30", "a"},
                              "--at: not a time YYYY-MM-DDTHH:MM:SSZ: 2027-02-30"}),
    TitleAsName());

TEST(CheckCli, HelpAndVersion) {
  ProcessRun help = checkTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: activation-check [--json] [--at TIME] LICENSE\n", 0), 0u);
  ProcessRun version = checkTool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "activation-check " PROJECT_VERSION_TEXT "\n");
}

// Every vector whose verdict comes before the machine is compared gives it, in one line and as
// the first line of the report, with exit status 1.
TEST(CheckCli, VectorsRefusedBeforeTheMachineIsCompared) {
  std::istringstream lines(readFile(kVectors + "vectors.tsv"));
  int refused = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::string name = line.substr(0, line.find('\t'));
    // For a row "abc\tbad-signature\t…", name is "abc" (size 3), the verdict starts at index 4 and
    // runs to the next tab; with no further tab, find gives npos and substr runs to the end of the
    // row.
    const std::string expected =
        line.substr(name.size() + 1, line.find('\t', name.size() + 1) - name.size() - 1);
    // Only verdicts reached before the clock and the machine are checked here; the three time
    // verdicts depend on --at and the machine.
    if (expected == "valid" || expected == "not-yet-valid" || expected == "expired") continue;
    ProcessRun run = checkTool({"--at", kCheckTime, kVectors + name + ".lic"});
    EXPECT_EQ(run.out, expected + "\n") << name;
    EXPECT_EQ(run.status, 1) << name;
    ProcessRun json = checkTool({"--json", "--at", kCheckTime, kVectors + name + ".lic"});
    // A refused license's JSON holds just the verdict and the check time, in this order, with
    // checkedAt echoing kCheckTime unchanged.
    EXPECT_EQ(json.out, "{\"verdict\":\"" + expected + "\",\"checkedAt\":\"" + kCheckTime + "\"}\n")
        << name;
    ++refused;
  }
  // Pins the number of refused rows, so a row dropped from vectors.tsv, or one whose verdict
  // changes to a time verdict, fails the test.
  EXPECT_EQ(refused, 15);
}

// The time is checked before the machine: these hold on any machine.
struct ClockCase {
  const char* title;
  std::string at;
  std::string line;
};
void PrintTo(const ClockCase& value, std::ostream* os) { *os << value.title; }

class CheckCliClock : public testing::TestWithParam<ClockCase> {};

TEST_P(CheckCliClock, VerdictLineNamesTheDates) {
  // Both times give exit 1, and the report still goes on to the licensee and a component line
  // after the verdict line.
  ProcessRun run = checkTool({"--at", GetParam().at, kVectors + "valid.lic"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(firstLine(run.out), GetParam().line);
  EXPECT_NE(run.out.find("\nlicensee:   Example GmbH\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n  device   "), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Times, CheckCliClock,
    testing::Values(ClockCase{"NotBeforeLessDriftAndOneSecond", "2026-12-13T09:54:59Z",
                              "not-yet-valid: valid from 2026-12-13T10:00:00Z (checked at "
                              "2026-12-13T09:54:59Z)"},
                    ClockCase{"DayAfterExpires", "2028-01-01",
                              "expired: expired after 2027-12-31T23:59:59Z (checked at "
                              "2028-01-01T00:00:00Z)"}),
    TitleAsName());

TEST(CheckCli, JsonCarriesThePayloadAndTheReport) {
  ProcessRun run =
      checkTool({"--json", "--at", "2028-01-01", kVectors + "valid_all_components.lic"});
  EXPECT_EQ(run.status, 1);
  const Json::Value root = parsedJson(run.out);
  EXPECT_EQ(root["verdict"].asString(), "expired");
  EXPECT_EQ(root["checkedAt"].asString(), "2028-01-01T00:00:00Z");
  EXPECT_EQ(root["expires"].asString(), "2027-12-31T23:59:59Z");
  EXPECT_EQ(root["serial"].asString().size(), 32u);
  // The component states depend on the machine running the test, so any of the three is accepted;
  // only the member names, which jsoncpp lists sorted, are fixed.
  EXPECT_EQ(root["match"].asInt(), 2);
  EXPECT_EQ(root["components"].getMemberNames(),
            (std::vector<std::string>{"device", "disk", "first"}));
  for (const char* name : {"device", "disk", "first"}) {
    const std::string state = root["components"][name].asString();
    EXPECT_TRUE(state == "matches" || state == "differs" || state == "not-available") << state;
  }

  // A license without an expiry gives a null expires and an empty features array; its licensee
  // holds a double quote, so a successful strict parse shows it was escaped.
  ProcessRun never =
      checkTool({"--json", "--at", "1970-01-01", kVectors + "valid_never_expires.lic"});
  const Json::Value payload = parsedJson(never.out);
  EXPECT_EQ(payload["verdict"].asString(), "not-yet-valid");
  EXPECT_TRUE(payload["expires"].isNull());
  EXPECT_TRUE(payload["features"].isArray() && payload["features"].empty());
  const std::string licensee = payload["licensee"].asString();
  EXPECT_NE(licensee.find('"'), std::string::npos) << licensee;  // escaped and read back
}

TEST(CheckCli, UnreadableFile) {
  TempDir dir;
  ProcessRun run = checkTool({dir.at("missing.lic")});
  // A missing file is a verdict with exit 1, not a usage error with exit 2.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "unreadable\n");
}

TEST(CheckManPage, RendersCleanlyAndNamesEveryOptionAndVerdict) {
  for (const char* program : {"gzip", "groff"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  const std::string page = std::string(STAGE_DIR) + "/share/man/man1/activation-check.1.gz";
  // The first gzip renders the page with every warning on and output discarded (-z), merging
  // groff's stderr; after that succeeds, the second prints the raw roff source, so run.out holds
  // any warnings followed by the source.
  ProcessRun run =
      runProcess({"sh", "-c", "gzip -dc \"$1\" | groff -man -Tutf8 -ww -z 2>&1 && gzip -dc \"$1\"",
                  "sh", page},
                 Stderr::kMerge);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("warning"), std::string::npos) << run.out;
  // The words are spelled as in roff source, where a hyphen is written \-, because they are looked
  // for in the raw page.
  for (const char* word : {"\\-\\-json", "\\-\\-at", "valid", "unreadable", "not\\-a\\-license",
                           "unknown\\-key", "bad\\-signature", "bad\\-payload", "not\\-yet\\-valid",
                           "expired", "other\\-machine", "device", "disk", "first"}) {
    EXPECT_NE(run.out.find(word), std::string::npos) << word;
  }
}

}  // namespace
