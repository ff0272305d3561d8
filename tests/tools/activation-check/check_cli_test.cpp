// SPDX-License-Identifier: Apache-2.0
// The installed activation-check: its usage, the vectors whose verdict comes before the machine
// is looked at, the clock with --at, and --json. The verdicts that depend on the machine are in
// check_netns_test.cpp, where the tests choose it.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "check/signed_license.h"
#include "support/param_name.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {

const std::string kVectors = std::string(LICENSE_TESTS_DIR) + "/vectors/";
const char kCheckTime[] = "2027-06-01T00:00:00Z";

ProcessRun checkTool(std::vector<std::string> args) {
  args.insert(args.begin(), INSTALLED_CHECK);
  return runProcess(onTarget(args), Stderr::kCapture);
}

// The installed tool with `args`, started by the words of `before` (a program of this machine).
ProcessRun checkToolAfter(std::vector<std::string> before, std::vector<std::string> args) {
  args.insert(args.begin(), INSTALLED_CHECK);
  for (const std::string& word : onTarget(args)) before.push_back(word);
  return runProcess(before, Stderr::kCapture);
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }
std::string secondLine(const std::string& text) { return firstLine(text.substr(text.find('\n') + 1)); }

// Whether the tests run in the machine's initial user namespace, by its uid_map, which maps every
// id to itself there: the name the tool gives it.
std::string userNamespaceHere() {
  std::istringstream map(readFile("/proc/self/uid_map"));
  std::string inside, outside, count, more;
  map >> inside >> outside >> count;
  return inside == "0" && outside == "0" && count == "4294967295" && !(map >> more) ? "initial"
                                                                                    : "other";
}

// The line the text report adds after the verdict when the check ran outside the initial user
// namespace.
std::string namespaceLineHere() {
  return userNamespaceHere() == "initial"
             ? ""
             : "namespace:  other (checked outside the machine's initial user namespace, where the "
               "machine's addresses can be chosen)\n";
}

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
void PrintTo(const UsageCase& value, std::ostream* os) { *os << value.title; }

class CheckCliUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(CheckCliUsage, ExitsTwoSayingWhy) {
  ProcessRun run = checkTool(GetParam().args);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("activation-check: " + GetParam().message + "\n", 0), 0u) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckCliUsage,
    testing::Values(UsageCase{"NoLicense", {}, "no license file given"},
                    UsageCase{"TwoLicenses", {"a", "b"}, "one license file only"},
                    UsageCase{"UnknownOption", {"--xml", "a"}, "unknown option '--xml'"},
                    UsageCase{"FlagGivenAValue", {"--json=1", "a"}, "option '--json' takes no argument"},
                    UsageCase{"HelpGivenAValue", {"--help=x"}, "option '--help' takes no argument"},
                    UsageCase{"AtTwice",
                              {"--at", "2027-01-01", "--at", "2027-06-01", "a"},
                              "--at is given more than once"},
                    UsageCase{"OptionAfterTheEndOfOptionsIsALicense",
                              {"--", "a", "--json"},
                              "one license file only"},
                    UsageCase{"AtWithoutTime", {"a", "--at"}, "--at needs a time"},
                    UsageCase{"AtNotATime",
                              {"--at", "2027-02-30", "a"},
                              "--at: not a time YYYY-MM-DDTHH:MM:SSZ or YYYY-MM-DD: 2027-02-30"},
                    UsageCase{"AtWithAnEscapeSequenceEchoedEscaped",
                              {"--at", "2027\x1b[31m", "a"},
                              "--at: not a time YYYY-MM-DDTHH:MM:SSZ or YYYY-MM-DD: "
                              "\"2027\\x1B[31m\""},
                    UsageCase{"UnknownOptionEchoedEscaped",
                              {"--x\x1b]0;t\x07", "a"},
                              "unknown option \"--x\\x1B]0;t\\x07\""}),
    TitleAsName());

// --version names the keys trusted, and warns when one is the development key (its id,
// 1314963d6938df37, is the first 8 bytes of SHA-256 of its raw public key).
TEST(CheckCli, HelpAndVersion) {
  ProcessRun help = checkTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: activation-check [--json] [--at TIME] LICENSE\n", 0), 0u);
  ProcessRun version = checkTool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("activation-check " PROJECT_VERSION_TEXT " trusts key", 0), 0u)
      << version.out;
  const bool development =
      version.out.find("1314963d6938df37 (development key)") != std::string::npos;
  const bool warned =
      version.out.find("\nwarning: this build trusts the development signing key") !=
      std::string::npos;
  EXPECT_EQ(development, warned) << version.out;
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), development ? 2 : 1);
}

// Every vector whose verdict comes before the machine is compared gives it, in one line and as
// the first line of the report, then a sentence that names the file, with exit status 1.
TEST(CheckCli, VectorsRefusedBeforeTheMachineIsCompared) {
  std::istringstream lines(readFile(kVectors + "vectors.tsv"));
  int refused = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::string name = line.substr(0, line.find('\t'));
    const std::string expected =
        line.substr(name.size() + 1, line.find('\t', name.size() + 1) - name.size() - 1);
    if (expected == "valid" || expected == "not-yet-valid" || expected == "expired") continue;
    ProcessRun run = checkTool({"--at", kCheckTime, kVectors + name + ".lic"});
    const std::string sentence = secondLine(run.out);
    EXPECT_EQ(run.out, expected + "\n" + sentence + "\n" + namespaceLineHere()) << name;
    EXPECT_EQ(sentence.rfind(kVectors + name + ".lic", 0), 0u) << sentence;
    EXPECT_EQ(sentence.back(), '.') << sentence;
    EXPECT_EQ(run.status, 1) << name;
    ProcessRun json = checkTool({"--json", "--at", kCheckTime, kVectors + name + ".lic"});
    EXPECT_EQ(json.out, "{\"verdict\":\"" + expected + "\",\"checkedAt\":\"" + kCheckTime +
                            "\",\"userNamespace\":\"" + userNamespaceHere() + "\"}\n")
        << name;
    ++refused;
  }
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
  ProcessRun run = checkTool({"--at", GetParam().at, kVectors + "valid.lic"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(firstLine(run.out), GetParam().line);
  EXPECT_NE(run.out.find("\nlicensee:   \"Example GmbH\"\n"), std::string::npos) << run.out;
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
  EXPECT_EQ(root["userNamespace"].asString(), userNamespaceHere());
  EXPECT_EQ(root["expires"].asString(), "2027-12-31T23:59:59Z");
  EXPECT_EQ(root["serial"].asString().size(), 32u);
  EXPECT_EQ(root["match"].asInt(), 2);
  EXPECT_EQ(root["components"].getMemberNames(),
            (std::vector<std::string>{"device", "disk", "first"}));
  for (const char* name : {"device", "disk", "first"}) {
    const std::string state = root["components"][name].asString();
    EXPECT_TRUE(state == "matches" || state == "differs" || state == "not-available") << state;
  }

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
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "unreadable\n" + dir.at("missing.lic") +
                         " cannot be read: No such file or directory.\n" + namespaceLineHere());
}

// Each verdict's sentence, the second line of the report: it names the file, and the key once
// the license names one, and says what the verdict means for it. FILE stands for the file's
// path, TRUSTED for the keys this build trusts. Valid, which needs the license's machine, is in
// check_netns_test.cpp.
struct SentenceCase {
  const char* title;
  std::string file;  // a vector's name, or MISSING, DIRECTORY or LARGE
  std::string at;
  std::string verdict;
  std::string sentence;
};
void PrintTo(const SentenceCase& value, std::ostream* os) { *os << value.title; }

class CheckCliSentence : public testing::TestWithParam<SentenceCase> {};

TEST_P(CheckCliSentence, NamesTheFileAndTheKey) {
  const SentenceCase& row = GetParam();
  TempDir dir;
  std::string file = kVectors + row.file + ".lic";
  if (row.file == "MISSING") file = dir.at("missing.lic");
  if (row.file == "DIRECTORY") file = dir.path();
  if (row.file == "LARGE") {
    // A license with text around it, past the size any license file has.
    dir.write("large.lic", readFile(kVectors + "valid.lic") + std::string((1 << 20) + 1, '\n'));
    file = dir.at("large.lic");
  }
  std::string sentence = row.sentence;
  sentence.replace(sentence.find("FILE"), 4, file);
  if (const std::size_t at = sentence.find("TRUSTED"); at != std::string::npos) {
    // The keys this build trusts, as --version names them ("key ID (development key)").
    const std::string version = firstLine(checkTool({"--version"}).out);
    sentence.replace(at, 7, version.substr(version.find(" trusts ") + 8));
  }
  const ProcessRun run = checkTool({"--at", row.at, file});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(firstLine(run.out).substr(0, firstLine(run.out).find(':')), row.verdict) << run.out;
  EXPECT_EQ(secondLine(run.out), sentence);
  // The JSON report stays as it was: the verdict's name, never a sentence.
  const ProcessRun json = checkTool({"--json", "--at", row.at, file});
  EXPECT_EQ(parsedJson(json.out)["verdict"].asString(), row.verdict);
  EXPECT_EQ(json.out.find(file), std::string::npos) << json.out;
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, CheckCliSentence,
    testing::Values(
        SentenceCase{"Missing", "MISSING", kCheckTime, "unreadable",
                     "FILE cannot be read: No such file or directory."},
        SentenceCase{"Directory", "DIRECTORY", kCheckTime, "unreadable",
                     "FILE cannot be read: it is a directory."},
        SentenceCase{"LargerThanAnyLicense", "LARGE", kCheckTime, "unreadable",
                     "FILE cannot be read: it is larger than 1 MiB."},
        SentenceCase{"NoEndLine", "no_end_line", kCheckTime, "not-a-license",
                     "FILE holds no activation license: the armoured block has no "
                     "\"-----END ACTIVATION LICENSE-----\" line."},
        SentenceCase{"KeyNotTrusted", "unknown_key", kCheckTime, "unknown-key",
                     "FILE is signed by key 1f468dd0e1085ef1, which this build does not trust; it "
                     "trusts TRUSTED."},
        SentenceCase{"AnotherAlgorithm", "algorithm_other", kCheckTime, "unknown-key",
                     "FILE is not signed the way a license is: the algorithm is not \"Ed\" (bytes "
                     "0x5253)."},
        SentenceCase{"ChangedAfterSigning", "flipped_payload_byte", kCheckTime, "bad-signature",
                     "FILE names key 1314963d6938df37, but its signature does not verify: it was "
                     "changed after it was signed, or signed with another key."},
        SentenceCase{"PayloadOfAnotherFormat", "format_2", kCheckTime, "bad-payload",
                     "FILE, signed by key 1314963d6938df37, holds no license this check can read: "
                     "\"format\" is not the number 1."},
        SentenceCase{"NotYetValid", "valid", "2026-12-13T09:54:59Z", "not-yet-valid",
                     "FILE, signed by key 1314963d6938df37, is not valid yet: it is valid from "
                     "2026-12-13T10:00:00Z, 5 minutes earlier allowing for the clock's drift."},
        SentenceCase{"Expired", "valid", "2028-01-01", "expired",
                     "FILE, signed by key 1314963d6938df37, has expired: it was valid until "
                     "2027-12-31T23:59:59Z."},
        SentenceCase{"AnotherMachine", "valid", kCheckTime, "other-machine",
                     "FILE, signed by key 1314963d6938df37, is for another machine: 0 of the "
                     "components it is bound to match here, and 1 must."}),
    TitleAsName());

// What reaches the terminal, what the tool opens and how it ends: each row with the smallest
// fixture that shows it.
struct ToolCase {
  const char* title;
  const char* needs;  // a program the row runs beside the tool, or nullptr
  std::function<ProcessRun(const TempDir&)> run;
  int status;
  std::string out;  // what standard output holds, somewhere
  std::string err;  // what standard error holds, somewhere
};
void PrintTo(const ToolCase& value, std::ostream* os) { *os << value.title; }

class CheckCliTool : public testing::TestWithParam<ToolCase> {};

TEST_P(CheckCliTool, Behaves) {
  const ToolCase& param = GetParam();
  if (param.needs != nullptr && !programInPath(param.needs)) {
    GTEST_SKIP() << "no `" << param.needs << "` in PATH";
  }
  if (param.needs != nullptr && std::string(param.needs) == "strace" && !targetEmulator().empty()) {
    GTEST_SKIP() << "strace would see the emulator's calls, not the tool's";
  }
  if (std::string(param.title) == "UserNamespaceBehindAFakeProc" && !targetEmulator().empty()) {
    GTEST_SKIP() << "the emulator itself reads the /proc that the row replaces";
  }
  if (param.needs != nullptr && std::string(param.needs) == "unshare" &&
      runProcess({"unshare", "-Ur", "true"}, Stderr::kMerge).status != 0) {
    GTEST_SKIP() << "no user namespace can be made here";
  }
  TempDir dir;
  ProcessRun run = param.run(dir);
  EXPECT_EQ(run.status, param.status) << run.out << run.err;
  EXPECT_NE(run.out.find(param.out), std::string::npos) << run.out;
  EXPECT_NE(run.err.find(param.err), std::string::npos) << run.err;
}

// A license signed with the development key for `licensee`, valid through 2027.
std::string writeLicense(const TempDir& dir, const std::string& licensee) {
  dir.write("license.lic", developmentSignedLicense(payloadOf(licensee, "2026-12-13T10:00:00Z",
                                                              "2027-12-31T23:59:59Z")));
  return dir.at("license.lic");
}

// The paths of the files the library opens: the license, procfs, sysfs and the disk (and not
// what a sanitizer's runtime opens).
bool libraryPath(const std::string& line, const std::string& license) {
  for (const std::string& prefix :
       {license, std::string("/proc/net/"), std::string("/proc/self/ns/"), std::string("/sys/"),
        std::string("/dev/sda")}) {
    if (line.find("(AT_FDCWD, \"" + prefix) != std::string::npos ||
        line.find("open(\"" + prefix) != std::string::npos) {
      return true;
    }
  }
  return false;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CheckCliTool,
    testing::Values(
        // A licensee is shown quoted, with the characters that reorder or hide text escaped.
        ToolCase{"LicenseeWithBidiOverrideEscaped", nullptr,
                 [](const TempDir& dir) {
                   return checkTool(
                       {"--at", "2027-06-01", writeLicense(dir, "Evil Corp \u202eHbmG elpmaxE")});
                 },
                 1, "\nlicensee:   \"Evil Corp \\u202EHbmG elpmaxE\"\n", ""},
        // A FIFO is refused at once, not waited on.
        ToolCase{"FifoUnreadableAtOnce", "timeout",
                 [](const TempDir& dir) {
                   ::mkfifo(dir.at("license.lic").c_str(), 0600);
                   return checkToolAfter({"timeout", "20"}, {dir.at("license.lic")});
                 },
                 1, "unreadable\n", ""},
        // A report that cannot be written is a fault, whatever the verdict.
        ToolCase{"ReportThatCannotBeWrittenExitsOne", nullptr,
                 [](const TempDir&) {
                   return checkToolAfter({"sh", "-c", "exec \"$@\" >/dev/full", "sh"},
                                         {"--json", "--at", kCheckTime, kVectors + "valid.lic"});
                 },
                 1, "",
                 "activation-check: cannot write to standard output: No space left on device\n"},
        ToolCase{
            "VersionThatCannotBeWrittenExitsOne", nullptr,
            [](const TempDir&) {
              return checkToolAfter({"sh", "-c", "exec \"$@\" >/dev/full", "sh"}, {"--version"});
            },
            1, "", "cannot write to standard output"},
        ToolCase{
            "HelpThatCannotBeWrittenExitsOne", nullptr,
            [](const TempDir&) {
              return checkToolAfter({"sh", "-c", "exec \"$@\" >/dev/full", "sh"},
                                    {"--json", "--help", "a"});
            },
            1, "", "cannot write to standard output"},
        // Options anywhere, as GNU tools take them; after "--" a word is a license file.
        ToolCase{"HelpAmongOtherWords", nullptr,
                 [](const TempDir&) { return checkTool({"a", "--json", "--help"}); }, 0,
                 "Usage: activation-check [--json] [--at TIME] LICENSE\n", ""},
        ToolCase{"OptionsAfterTheLicenseAndADashNamedFile", nullptr,
                 [](const TempDir& dir) {
                   dir.write("-x", "");
                   return checkToolAfter({"sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path()},
                                         {"--at", kCheckTime, "--", "-x"});
                 },
                 1, "not-a-license\n", ""},
        // In a user namespace the machine's addresses can be chosen: the report says where it
        // ran, and the verdict stays what it is.
        ToolCase{"UserNamespaceReported", "unshare",
                 [](const TempDir&) {
                   return checkToolAfter(
                       {"unshare", "-Ur"},
                       {"--at", kCheckTime, kVectors + "flipped_signature_byte.lic"});
                 },
                 1, "bad-signature\n" + kVectors +
                        "flipped_signature_byte.lic names key 1314963d6938df37, but its signature "
                        "does not verify: it was changed after it was signed, or signed with "
                        "another key.\nnamespace:  other (checked outside",
                 ""},
        ToolCase{"UserNamespaceInJson", "unshare",
                 [](const TempDir&) {
                   return checkToolAfter(
                       {"unshare", "-Ur"},
                       {"--json", "--at", kCheckTime, kVectors + "flipped_signature_byte.lic"});
                 },
                 1,
                 "\"verdict\":\"bad-signature\",\"checkedAt\":\"2027-06-01T00:00:00Z\","
                 "\"userNamespace\":\"other\"}",
                 ""},
        // A directory mounted over /proc whose self/ns/user leads, through a descriptor opened
        // before the namespace was made, to the initial namespace's file is not taken for procfs.
        ToolCase{"UserNamespaceBehindAFakeProc", "unshare",
                 [](const TempDir& dir) {
                   return checkToolAfter(
                       {"sh", "-c",
                        "exec 3</proc/self/ns/user; exec unshare -Urm sh -c '"
                        "set -e; mkdir -p \"$0/fake/self/ns\" \"$0/old\"; "
                        "mount --rbind /proc \"$0/old\"; "
                        "ln -s \"$0/old/self/fd/3\" \"$0/fake/self/ns/user\"; "
                        "mount --bind \"$0/fake\" /proc; exec \"$@\"' \"$0\" \"$@\"",
                        dir.path()},
                       {"--json", "--at", kCheckTime, kVectors + "flipped_signature_byte.lic"});
                 },
                 1, "\"verdict\":\"bad-signature\",\"checkedAt\":\"2027-06-01T00:00:00Z\","
                 "\"userNamespace\":\"unknown\"}",
                 ""},
        // Every file the library opens (the license, procfs, sysfs, the disk) is close-on-exec.
        ToolCase{"EveryFileOpenedCloseOnExec", "strace",
                 [](const TempDir& dir) {
                   const std::string license = writeLicense(dir, "Example GmbH");
                   ProcessRun traced = runProcess({"strace", "-f", "-qq", "-e", "trace=open,openat",
                                                   "-o", dir.at("trace"), INSTALLED_CHECK, license},
                                                  Stderr::kCapture);
                   std::istringstream lines(readFile(dir.at("trace")));
                   int opened = 0;
                   std::string leaks;
                   for (std::string line; std::getline(lines, line);) {
                     if (!libraryPath(line, license)) continue;
                     ++opened;
                     if (line.find("O_CLOEXEC") == std::string::npos) leaks += line + "\n";
                   }
                   traced.out = leaks.empty() && opened > 2
                                    ? "all " + std::to_string(opened) + " close-on-exec\n"
                                    : "opened " + std::to_string(opened) + ", leaking:\n" + leaks;
                   return traced;
                 },
                 1, " close-on-exec\n", ""}),
    TitleAsName());

TEST(CheckManPage, RendersCleanlyAndNamesEveryOptionAndVerdict) {
  for (const char* program : {"gzip", "groff"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  const std::string page = std::string(STAGE_DIR) + "/share/man/man1/activation-check.1.gz";
  ProcessRun run =
      runProcess({"sh", "-c", "gzip -dc \"$1\" | groff -man -Tutf8 -ww -z 2>&1 && gzip -dc \"$1\"",
                  "sh", page},
                 Stderr::kMerge);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("warning"), std::string::npos) << run.out;
  for (const char* word : {"\\-\\-json", "\\-\\-at", "valid", "unreadable", "not\\-a\\-license",
                           "unknown\\-key", "bad\\-signature", "bad\\-payload", "not\\-yet\\-valid",
                           "expired", "other\\-machine", "device", "disk", "first",
                           "signed by key"}) {
    EXPECT_NE(run.out.find(word), std::string::npos) << word;
  }
}

}  // namespace
