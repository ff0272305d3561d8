// SPDX-License-Identifier: Apache-2.0
// The check through its C++ core with a machine of the tests' own (the vectors are bound to
// made-up addresses), and through the C API for what does not depend on the machine.
#include "check/license_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "check/signed_license.h"
#include "license/utc_time.h"
#include "support/param_name.h"
#include "support/requests.h"
#include "support/temp_dir.h"

namespace {

const std::string kVectors = std::string(LICENSE_TESTS_DIR) + "/vectors/";
// vectors.tsv's time; valid.lic's and valid_all_components.lic's notBefore and expires.
const std::int64_t kCheckTime = *parseUtcTime("2027-06-01T00:00:00Z");
const std::int64_t kNotBefore = *parseUtcTime("2026-12-13T10:00:00Z");
const std::int64_t kExpires = *parseUtcTime("2027-12-31T23:59:59Z");

// The components the vectors bind, as make_vectors.py makes them.
const std::string kDevice = fingerprintOf("00-1A-2B-3C-4D-5E");
const std::string kFirst = fingerprintOf("00-1A-2B-3C-4D-5F");
const std::string kDisk = fingerprintOf("     WD-0123456789");
const std::string kOther = fingerprintOf("00-11-22-33-44-55");

MachineComponents machineOf(const std::string& device, const std::string& disk,
                            const std::string& first) {
  MachineComponents machine;
  machine[ACTIVATION_COMPONENT_DEVICE] = device;
  machine[ACTIVATION_COMPONENT_DISK] = disk;
  machine[ACTIVATION_COMPONENT_FIRST] = first;
  return machine;
}

int check(const std::string& name, std::int64_t at, const MachineComponents& machine,
          activation_check_result& result) {
  return checkLicenseText(
      readFile(kVectors + name + ".lic"), at, compiledTrustStore(), [&] { return machine; },
      result);
}

struct Row {
  std::string name, expected;
};

std::vector<Row> vectorTable() {
  std::vector<Row> rows;
  std::istringstream lines(readFile(kVectors + "vectors.tsv"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.find('\t');
    rows.push_back({line.substr(0, tab), line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1)});
  }
  return rows;
}

// Each vector gives the verdict its row names, on the machine the vectors are bound to. The
// table's time allows no clock drift; the check allows 5 minutes, so a license that becomes valid
// one second after that time is not yet valid from 5 minutes earlier on.
TEST(CheckVectors, EachGivesItsVerdict) {
  const std::vector<Row> rows = vectorTable();
  ASSERT_EQ(rows.size(), 23u);
  for (const Row& row : rows) {
    const std::int64_t at =
        row.expected == "not-yet-valid" ? kCheckTime - ACTIVATION_CHECK_CLOCK_DRIFT : kCheckTime;
    activation_check_result result;
    EXPECT_STREQ(activation_check_verdict_text(
                     check(row.name, at, machineOf(kDevice, kDisk, kFirst), result)),
                 row.expected.c_str())
        << row.name;
    EXPECT_EQ(result.checked_at, at);
  }
}

TEST(CheckVectors, NotYetValidVectorIsWithinTheDriftAtTheTablesTime) {
  activation_check_result result;
  EXPECT_EQ(check("not_yet_valid", kCheckTime, machineOf(kDevice, "", ""), result),
            ACTIVATION_CHECK_VALID);
}

// The payload's members reach the result once the signature verified, and not before.
TEST(CheckResult, CarriesThePayload) {
  activation_check_result result;
  ASSERT_EQ(check("valid", kCheckTime, machineOf(kDevice, "", ""), result), ACTIVATION_CHECK_VALID);
  EXPECT_STREQ(result.licensee, "Example GmbH");
  EXPECT_STREQ(result.serial, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(result.not_before, kNotBefore);
  EXPECT_EQ(result.issued, kNotBefore);
  EXPECT_TRUE(result.has_expiry);
  EXPECT_EQ(result.expires, kExpires);
  EXPECT_STREQ(result.features, "export pro");
  EXPECT_EQ(result.feature_count, 2u);
  EXPECT_TRUE(activation_check_grants(&result, "pro"));
  EXPECT_TRUE(activation_check_grants(&result, "export"));
  for (const char* absent : {"", "pr", "ex", "export pro", "pro "}) {
    EXPECT_FALSE(activation_check_grants(&result, absent)) << absent;
  }

  ASSERT_EQ(check("valid_never_expires", kCheckTime, machineOf(kDevice, "", ""), result),
            ACTIVATION_CHECK_VALID);
  EXPECT_FALSE(result.has_expiry);
  EXPECT_EQ(result.feature_count, 0u);
  EXPECT_STREQ(result.features, "");

  ASSERT_EQ(check("flipped_payload_byte", kCheckTime, machineOf(kDevice, "", ""), result),
            ACTIVATION_CHECK_BAD_SIGNATURE);
  EXPECT_STREQ(result.licensee, "");
  EXPECT_STREQ(result.serial, "");
  EXPECT_EQ(result.components[ACTIVATION_COMPONENT_DEVICE], ACTIVATION_COMPONENT_NOT_BOUND);
}

TEST(CheckResult, AFeatureIsGrantedOnlyByAValidLicense) {
  activation_check_result result;
  ASSERT_EQ(check("valid", kCheckTime, machineOf(kOther, "", ""), result),
            ACTIVATION_CHECK_OTHER_MACHINE);
  EXPECT_STREQ(result.features, "export pro");
  EXPECT_FALSE(activation_check_grants(&result, "pro"));
}

struct ClockCase {
  const char* title;
  std::int64_t at;
  int verdict;
};

void PrintTo(const ClockCase& value, std::ostream* os) { *os << value.title; }

class CheckClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(CheckClock, ValidFromNotBeforeLessTheDriftThroughExpires) {
  activation_check_result result;
  EXPECT_EQ(check("valid", GetParam().at, machineOf(kDevice, "", ""), result), GetParam().verdict);
  EXPECT_EQ(result.not_before, kNotBefore);  // read for the time verdicts too
}

INSTANTIATE_TEST_SUITE_P(
    Times, CheckClock,
    ::testing::Values(ClockCase{"DriftAndOneSecondBefore", kNotBefore - 301,
                                ACTIVATION_CHECK_NOT_YET_VALID},
                      ClockCase{"DriftBefore", kNotBefore - 300, ACTIVATION_CHECK_VALID},
                      ClockCase{"NotBefore", kNotBefore, ACTIVATION_CHECK_VALID},
                      ClockCase{"Expires", kExpires, ACTIVATION_CHECK_VALID},
                      ClockCase{"OneSecondAfterExpires", kExpires + 1, ACTIVATION_CHECK_EXPIRED}),
    TitleAsName());

// valid_all_components.lic binds device, disk and first, two of which must match.
struct MachineCase {
  const char* title;
  MachineComponents machine;
  int verdict;
  int matched;
  int device, disk, first;
};

void PrintTo(const MachineCase& value, std::ostream* os) { *os << value.title; }

class CheckMachine : public ::testing::TestWithParam<MachineCase> {};

TEST_P(CheckMachine, ReportsEachBoundComponent) {
  const MachineCase& param = GetParam();
  activation_check_result result;
  EXPECT_EQ(check("valid_all_components", kCheckTime, param.machine, result), param.verdict);
  EXPECT_EQ(result.match, 2);
  EXPECT_EQ(result.matched, param.matched);
  EXPECT_EQ(result.components[ACTIVATION_COMPONENT_DEVICE], param.device);
  EXPECT_EQ(result.components[ACTIVATION_COMPONENT_DISK], param.disk);
  EXPECT_EQ(result.components[ACTIVATION_COMPONENT_FIRST], param.first);
}

constexpr int kM = ACTIVATION_COMPONENT_MATCHES;
constexpr int kD = ACTIVATION_COMPONENT_DIFFERS;
constexpr int kN = ACTIVATION_COMPONENT_NOT_AVAILABLE;

INSTANTIATE_TEST_SUITE_P(
    Machines, CheckMachine,
    ::testing::Values(MachineCase{"AllMatch", machineOf(kDevice, kDisk, kFirst),
                                  ACTIVATION_CHECK_VALID, 3, kM, kM, kM},
                      MachineCase{"NoDiskHere", machineOf(kDevice, "", kFirst),
                                  ACTIVATION_CHECK_VALID, 2, kM, kN, kM},
                      MachineCase{"DeviceChanged", machineOf(kOther, kDisk, kFirst),
                                  ACTIVATION_CHECK_VALID, 2, kD, kM, kM},
                      MachineCase{"OnlyFirstMatches", machineOf(kOther, "", kFirst),
                                  ACTIVATION_CHECK_OTHER_MACHINE, 1, kD, kN, kM},
                      MachineCase{"NothingHere", machineOf("", "", ""),
                                  ACTIVATION_CHECK_OTHER_MACHINE, 0, kN, kN, kN}),
    TitleAsName());

// The time is checked before the machine, and the report is there for support all the same.
TEST(CheckMachine, ReportStandsWithATimeVerdict) {
  activation_check_result result;
  EXPECT_EQ(check("valid", kExpires + 1, machineOf(kOther, "", ""), result),
            ACTIVATION_CHECK_EXPIRED);
  EXPECT_EQ(result.components[ACTIVATION_COMPONENT_DEVICE], ACTIVATION_COMPONENT_DIFFERS);
}

TEST(CheckApi, RefusesWhatItCannotRead) {
  activation_check_result result;
  EXPECT_EQ(activation_check_file(nullptr, 0, &result), ACTIVATION_CHECK_INVALID_ARGUMENT);
  EXPECT_EQ(result.verdict, ACTIVATION_CHECK_INVALID_ARGUMENT);
  EXPECT_EQ(activation_check_file_sized("x", 0, nullptr, sizeof result),
            ACTIVATION_CHECK_INVALID_ARGUMENT);
  EXPECT_EQ(activation_check_text(nullptr, 1, 0, &result), ACTIVATION_CHECK_INVALID_ARGUMENT);
  EXPECT_EQ(activation_check_text(nullptr, 0, 0, &result), ACTIVATION_CHECK_NOT_A_LICENSE);

  TempDir dir;
  EXPECT_EQ(activation_check_file(dir.at("missing").c_str(), 0, &result),
            ACTIVATION_CHECK_UNREADABLE);
  EXPECT_EQ(activation_check_file(dir.path().c_str(), 0, &result), ACTIVATION_CHECK_UNREADABLE);
  // A valid license after a mebibyte of other text is too large to be read.
  dir.write("large", std::string(1 << 20, '\n') + readFile(kVectors + "valid.lic"));
  EXPECT_EQ(activation_check_file(dir.at("large").c_str(), kCheckTime, &result),
            ACTIVATION_CHECK_UNREADABLE);
  dir.write("fits", std::string((1 << 20) - 1024, '\n') + readFile(kVectors + "valid.lic"));
  EXPECT_NE(activation_check_file(dir.at("fits").c_str(), kCheckTime, &result),
            ACTIVATION_CHECK_UNREADABLE);
}

TEST(CheckApi, NamesAreStable) {
  const char* const verdicts[] = {
      "valid",         "unreadable",       "not-a-license", "unknown-key",
      "bad-signature", "bad-payload",      "not-yet-valid", "expired",
      "other-machine", "invalid-argument", "internal-error"};
  for (int code = 0; code < 11; ++code) {
    EXPECT_STREQ(activation_check_verdict_text(code), verdicts[code]) << code;
  }
  EXPECT_STREQ(activation_check_verdict_text(11), "unknown-verdict");
  EXPECT_STREQ(activation_check_verdict_text(-1), "unknown-verdict");
  EXPECT_STREQ(activation_check_component_name(ACTIVATION_COMPONENT_FIRST), "first");
  EXPECT_STREQ(activation_check_component_name(3), "");
  EXPECT_STREQ(activation_check_component_state_text(ACTIVATION_COMPONENT_NOT_AVAILABLE),
               "not-available");
}

// The C API from several threads at once, each with its own result: every call gives the verdict
// and licensee a single call gives.
TEST(CheckApi, ManyThreadsAtOnce) {
  const std::string valid = readFile(kVectors + "valid_never_expires.lic");
  const std::string flipped = readFile(kVectors + "flipped_signature_byte.lic");
  activation_check_result alone;
  const int expected = activation_check_text(valid.data(), valid.size(), kCheckTime, &alone);
  std::vector<std::thread> threads;
  std::vector<int> faults(8, 0);
  for (std::size_t t = 0; t < faults.size(); ++t) {
    threads.emplace_back([&, t] {
      activation_check_result result;
      for (int i = 0; i < 50; ++i) {
        const std::string& text = i % 2 ? flipped : valid;
        const int verdict = activation_check_text(text.data(), text.size(), kCheckTime, &result);
        const bool right =
            i % 2 ? verdict == ACTIVATION_CHECK_BAD_SIGNATURE
                  : verdict == expected && std::string(result.licensee) == alone.licensee;
        faults[t] += !right;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < faults.size(); ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
  EXPECT_NE(std::string(alone.licensee), "");
}

// What the machine's own uid_map says: the initial user namespace maps every id to itself.
int namespaceByUidMap() {
  std::istringstream map(readFile("/proc/self/uid_map"));
  std::string inside, outside, count, more;
  map >> inside >> outside >> count;
  const bool initial = inside == "0" && outside == "0" && count == "4294967295" && !(map >> more);
  return initial ? ACTIVATION_NAMESPACE_INITIAL : ACTIVATION_NAMESPACE_OTHER;
}

// activation_check_file on the FIFO `path`. Should the check block opening it, a writer opens it
// after a few seconds, so that the test fails rather than hangs.
int checkFifo(const std::string& path, activation_check_result& result) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 50 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    while (!done) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const int verdict = activation_check_file(path.c_str(), kCheckTime, &result);
  done = true;
  writer.join();
  return verdict;
}

// One refusal of the C API or the check, with the smallest input that shows it.
struct RefusalCase {
  const char* title;
  std::function<int(activation_check_result&, TempDir&)> run;
  int verdict;
};
void PrintTo(const RefusalCase& value, std::ostream* os) { *os << value.title; }

class CheckRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CheckRefusal, GivesItsVerdict) {
  TempDir dir;
  activation_check_result result;
  EXPECT_EQ(GetParam().run(result, dir), GetParam().verdict);
}

const std::int64_t kDay = 86400;

INSTANTIATE_TEST_SUITE_P(
    Inputs, CheckRefusal,
    ::testing::Values(
        // Only a regular file is read, opened without blocking.
        RefusalCase{"FifoIsUnreadableAtOnce",
                    [](activation_check_result& result, TempDir& dir) {
                      const std::string fifo = dir.at("license.lic");
                      EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
                      return checkFifo(fifo, result);
                    },
                    ACTIVATION_CHECK_UNREADABLE},
        RefusalCase{"DeviceIsUnreadable",
                    [](activation_check_result& result, TempDir&) {
                      return activation_check_file("/dev/null", kCheckTime, &result);
                    },
                    ACTIVATION_CHECK_UNREADABLE},
        RefusalCase{"DirectoryIsUnreadable",
                    [](activation_check_result& result, TempDir& dir) {
                      return activation_check_file(dir.path().c_str(), kCheckTime, &result);
                    },
                    ACTIVATION_CHECK_UNREADABLE},
        // A text has the file's limit and verdict.
        RefusalCase{"TextOverAMebibyteIsUnreadable",
                    [](activation_check_result& result, TempDir&) {
                      const std::string text = std::string(1 << 20, '\n') +
                                               readFile(kVectors + "valid.lic");
                      return activation_check_text(text.data(), text.size(), kCheckTime, &result);
                    },
                    ACTIVATION_CHECK_UNREADABLE},
        RefusalCase{"TextOfSizeMaxIsUnreadable",
                    [](activation_check_result& result, TempDir&) {
                      return activation_check_text("x", SIZE_MAX, kCheckTime, &result);
                    },
                    ACTIVATION_CHECK_UNREADABLE},
        RefusalCase{"TextOfAMebibyteIsRead",
                    [](activation_check_result& result, TempDir&) {
                      const std::string license = readFile(kVectors + "valid.lic");
                      const std::string text =
                          std::string((1 << 20) - license.size(), '\n') + license;
                      return activation_check_text(text.data(), text.size(), kNotBefore - kDay,
                                                   &result);
                    },
                    ACTIVATION_CHECK_NOT_YET_VALID},
        // The body's size is checked before its algorithm.
        RefusalCase{"WrongSizeBodyNotEdIsNotALicense",
                    [](activation_check_result& result, TempDir&) {
                      const std::string text = armourLicense("XY0123456789");
                      return activation_check_text(text.data(), text.size(), kCheckTime, &result);
                    },
                    ACTIVATION_CHECK_NOT_A_LICENSE},
        // A signed payload whose notBefore is after its expires can never be valid, not even
        // within the clock drift; a license valid for its one second is read.
        RefusalCase{"NotBeforeAfterExpiresIsBadPayload",
                    [](activation_check_result& result, TempDir&) {
                      return checkLicenseText(
                          developmentSignedLicense(payloadOf("Example GmbH",
                                                             "2027-01-01T00:04:00Z",
                                                             "2027-01-01T00:00:00Z")),
                          *parseUtcTime("2026-12-31T23:59:30Z"), compiledTrustStore(),
                          [] { return machineOf(kDevice, "", ""); }, result);
                    },
                    ACTIVATION_CHECK_BAD_PAYLOAD},
        RefusalCase{"NotBeforeAtExpiresIsRead",
                    [](activation_check_result& result, TempDir&) {
                      return checkLicenseText(
                          developmentSignedLicense(payloadOf("Example GmbH",
                                                             "2027-01-01T00:00:00Z",
                                                             "2027-01-01T00:00:00Z")),
                          *parseUtcTime("2027-01-01T00:00:00Z"), compiledTrustStore(),
                          [] { return machineOf(kDevice, "", ""); }, result);
                    },
                    ACTIVATION_CHECK_VALID},
        // The result's size: smaller than this version's is refused with nothing written; the
        // bytes of a newer header's larger struct are cleared and none past them written.
        RefusalCase{"ResultSmallerThanThisVersionIsUntouched",
                    [](activation_check_result& result, TempDir&) {
                      std::memset(&result, 0xAA, sizeof result);
                      const int verdict =
                          activation_check_text_sized("x", 1, 0, &result, sizeof result - 1);
                      const auto* bytes = reinterpret_cast<const unsigned char*>(&result);
                      std::size_t changed = 0;
                      for (std::size_t i = 0; i < sizeof result; ++i) changed += bytes[i] != 0xAA;
                      EXPECT_EQ(changed, 0u);
                      return verdict;
                    },
                    ACTIVATION_CHECK_INVALID_ARGUMENT},
        RefusalCase{"LargerResultClearedToItsSizeAndNoFurther",
                    [](activation_check_result&, TempDir&) {
                      std::vector<unsigned char> buffer(sizeof(activation_check_result) + 64,
                                                        0xAA);
                      auto* larger = reinterpret_cast<activation_check_result*>(buffer.data());
                      const std::size_t declared = sizeof *larger + 32;
                      const int verdict = activation_check_text_sized("x", 1, 0, larger, declared);
                      EXPECT_EQ(larger->size, sizeof *larger);
                      for (std::size_t i = sizeof *larger; i < buffer.size(); ++i) {
                        EXPECT_EQ(buffer[i], i < declared ? 0 : 0xAA) << i;
                      }
                      return verdict;
                    },
                    ACTIVATION_CHECK_NOT_A_LICENSE},
        // Whether the check ran outside the initial user namespace is told for every verdict
        // after the arguments, and changes none.
        RefusalCase{"UserNamespaceTold",
                    [](activation_check_result& result, TempDir& dir) {
                      const int verdict =
                          activation_check_file(dir.at("missing").c_str(), kCheckTime, &result);
                      EXPECT_EQ(result.user_namespace, namespaceByUidMap());
                      const std::string text = readFile(kVectors + "flipped_signature_byte.lic");
                      EXPECT_EQ(activation_check_text(text.data(), text.size(), kCheckTime,
                                                      &result),
                                ACTIVATION_CHECK_BAD_SIGNATURE);
                      EXPECT_EQ(result.user_namespace, namespaceByUidMap());
                      return verdict;
                    },
                    ACTIVATION_CHECK_UNREADABLE}),
    TitleAsName());

// The library's version names the version of its header and each key it trusts, and marks the
// development key; a build trusting it says so.
TEST(CheckApi, VersionNamesTheTrustedKeys) {
  const std::string version = activation_check_version();
  EXPECT_EQ(version.rfind(ACTIVATION_CHECK_VERSION " trusts key", 0), 0u) << version;
  const bool development = version.find(" (development key)") != std::string::npos;
  EXPECT_EQ(activation_check_trusts_development_key(), development ? 1 : 0);
  const TrustStore trust = compiledTrustStore();
  for (std::size_t i = 0; i < trust.count; ++i) {
    const std::string id = hexOf(std::string(reinterpret_cast<const char*>(trust.keys[i].id), 8));
    EXPECT_NE(version.find(id), std::string::npos) << id;
  }
  // The development key's id (the first 8 bytes of SHA-256 of its raw public key) is marked
  // wherever it is trusted, and nothing else is.
  const std::string developmentId = "1314963d6938df37";
  const bool trustsDevelopmentKey = version.find(developmentId) != std::string::npos;
  EXPECT_EQ(development, trustsDevelopmentKey) << version;
  if (trustsDevelopmentKey) {
    EXPECT_NE(version.find(developmentId + " (development key)"), std::string::npos) << version;
  }
}

}  // namespace
