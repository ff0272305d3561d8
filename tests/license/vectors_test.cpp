// SPDX-License-Identifier: Apache-2.0
// The committed license vectors: each one checks as its row of vectors.tsv says, and the script
// that made them makes the same bytes again.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "license/license_body.h"
#include "license/utc_time.h"
#include "support/license_check.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {

const std::string kVectors = std::string(LICENSE_TESTS_DIR) + "/vectors";

struct Row {
  std::string name, expected;
};

std::vector<Row> table() {
  std::vector<Row> rows;
  std::istringstream lines(readFile(kVectors + "/vectors.tsv"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.find('\t');
    rows.push_back({line.substr(0, tab), line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1)});
  }
  return rows;
}

TEST(LicenseVectors, EachChecksAsTheTableSays) {
  const std::vector<std::string> trusted = {
      rawPublicKey(std::string(LICENSE_TESTS_DIR) + "/keys/development_signing_public_key.pem")};
  const std::int64_t now = *parseUtcTime("2027-06-01T00:00:00Z");
  const std::vector<Row> rows = table();
  ASSERT_EQ(rows.size(), 23u);
  std::size_t valid = 0;
  for (const Row& row : rows) {
    LicensePayload payload;
    EXPECT_EQ(checkLicense(readFile(kVectors + "/" + row.name + ".lic"), trusted, now, payload),
              row.expected)
        << row.name;
    valid += row.expected == "valid";
  }
  EXPECT_EQ(valid, 6u);
}

// A valid vector's payload is what the format library writes for the members it holds: the
// script and the issuer agree on the bytes.
TEST(LicenseVectors, PayloadIsTheIssuersRendering) {
  for (const char* name : {"valid", "valid_never_expires", "valid_all_components"}) {
    std::string body, problem;
    ASSERT_TRUE(unarmourLicense(readFile(kVectors + "/" + name + ".lic"), body, problem));
    LicensePayload payload;
    ASSERT_TRUE(parseLicensePayload(body.substr(kLicensePayloadOffset), payload, problem))
        << problem;
    EXPECT_EQ(renderLicensePayload(payload), body.substr(kLicensePayloadOffset)) << name;
  }
}

TEST(LicenseVectors, TheScriptMakesTheSameBytes) {
  for (const char* program : {"python3", "openssl"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  TempDir dir;
  ProcessRun run = runProcess(
      {"python3", std::string(LICENSE_TESTS_DIR) + "/make_vectors.py", dir.path()}, Stderr::kMerge);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(readFile(dir.at("vectors.tsv")), readFile(kVectors + "/vectors.tsv"));
  for (const Row& row : table()) {
    EXPECT_EQ(readFile(dir.at(row.name + ".lic")), readFile(kVectors + "/" + row.name + ".lic"))
        << row.name;
  }
}

}  // namespace
