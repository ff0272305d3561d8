// SPDX-License-Identifier: Apache-2.0
// activation-desk csv: entitlements imported from a spreadsheet all at once or not at all, and the
// ledger's entitlements, seats and licenses written out as CSV.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/desk_support.h"

namespace {

class DeskCsv : public testing::Test, public DeskFixture {
 protected:
  void SetUp() override {
    const ProcessRun init = desk({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
  }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = dir().at(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::size_t lines(const std::string& text) const {
    std::size_t n = 0;
    for (const char c : text) n += c == '\n';
    return n;
  }
};

TEST_F(DeskCsv, OneRefusedRowAddsNothingAndEveryProblemIsNamed) {
  const std::string file = write("sold.csv",
                                 "licensee,seats,ends\n"
                                 "Acme,5,2099-01-01\n"
                                 "Beta,0,\n"
                                 "Gamma,2,yesterday\n");
  ProcessRun run = desk({"csv", "import", file});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("sold.csv: line 3: seats must be"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("sold.csv: line 4: ends"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("sold.csv: 2 problems; nothing was added"), std::string::npos) << run.err;
  EXPECT_EQ(jsonLines({"entitlement", "list"}), 0u);
  EXPECT_EQ(jsonLines({"log"}), 1u);  // the ledger's creation only
}

TEST_F(DeskCsv, ADryRunChecksAndAnImportAddsEveryRowInOneChange) {
  const std::string file = write("sold.csv",
                                 "licensee,seats,features\r\n"
                                 "Acme,5,pro\r\n"
                                 "\"Beta, Inc.\",1,\r\n"
                                 "=cmd|' /C calc'!A0,2,\r\n");
  ProcessRun run = desk({"csv", "import", "--dry-run", file});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("3 entitlements would be added; nothing was (--dry-run)"), std::string::npos) << run.out;
  EXPECT_EQ(jsonLines({"entitlement", "list"}), 0u);

  run = desk({"csv", "import", file});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lines(run.out), 3u) << run.out;
  EXPECT_EQ(jsonLines({"entitlement", "list"}), 3u);

  // Written out: a header and a row each, the licensee's comma quoted and the formula kept as
  // text.
  run = desk({"csv", "entitlements"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("code,licensee,seats,features,bind,match,ends,lease,moves,grace,contact,order,notes,state,held,created\r\n", 0),
            0u)
      << run.out;
  EXPECT_EQ(lines(run.out), 4u) << run.out;
  EXPECT_NE(run.out.find(",\"Beta, Inc.\",1,,device,,never,none,3/365d,7d,,,,active,0,"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(",'=cmd|' /C calc'!A0,2,"), std::string::npos) << run.out;

}

TEST_F(DeskCsv, SeatsAndLicensesAreWrittenOut) {
  const std::string code = addEntitlement(2);
  ASSERT_EQ(desk(grantArgs(code, writeRequest(1), "")).status, 0);
  ASSERT_EQ(desk(grantArgs(code, writeRequest(2), "")).status, 0);
  ProcessRun run = desk({"csv", "seats"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("seat,entitlement,licensee,state,address,first address,disk serial,disk model,device,first,"
                          "disk,taken,released,ended,licenses,live until\r\n",
                          0),
            0u)
      << run.out;
  EXPECT_EQ(lines(run.out), 3u) << run.out;
  // The machine as its request gave it, then its fingerprints.
  EXPECT_NE(run.out.find("\r\n1," + code + ",Example GmbH,held,00-1A-2B-00-01-5E,00-1A-2C-00-01-5F,     WD-1000001,"
                         "Example Disk 1TB,"),
            std::string::npos)
      << run.out;

  run = desk({"csv", "licenses"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lines(run.out), 3u) << run.out;
  EXPECT_EQ(run.out.find("BEGIN"), std::string::npos) << "no license's text: " << run.out;

  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{"csv"}, {"csv", "users"}, {"csv", "import"}, {"--json", "csv", "seats"},
        {"csv", "seats", "extra"}}) {
    EXPECT_EQ(desk(wrong).status, 2) << wrong.back();
  }
}

}  // namespace
