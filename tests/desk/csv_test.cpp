// SPDX-License-Identifier: Apache-2.0
// CSV read and written as spreadsheets do, and entitlements read from it row by row.
#include "desk/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A fixed clock, passed to every reading and writing of entitlements, so that whether an end date
// lies in the past does not depend on when the tests run.
constexpr std::int64_t kNow = 1700000000;  // 2023-11-14

using Cells = std::vector<std::vector<std::string>>;

// Keeps only each record's cells, so that a parse can be compared with a plain table; line numbers
// are checked on their own.
Cells cellsOf(const std::vector<CsvRecord>& records) {
  Cells out;
  for (const CsvRecord& r : records) out.push_back(r.cells);
  return out;
}

TEST(Csv, ReadsWhatSpreadsheetsWrite) {
  const struct {
    const char* text;
    Cells cells;
    std::vector<std::size_t> lines;
  } kCases[] = {
      {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}, {1, 2}},
      {"a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}, {1, 2}},
      {"\xEF\xBB\xBF" "a,b\n1,2", {{"a", "b"}, {"1", "2"}}, {1, 2}},
      {"a,b\n\n\r\n1,\n", {{"a", "b"}, {"1", ""}}, {1, 4}},
      {"\"x, y\",\"say \"\"hi\"\"\"\r\n2,3", {{"x, y", "say \"hi\""}, {"2", "3"}}, {1, 2}},
      {"\"two\nlines\",b\nc,d\n", {{"two\nlines", "b"}, {"c", "d"}}, {1, 3}},
      {",,\n", {{"", "", ""}}, {1}},
      {"\"\",x", {{"", "x"}}, {1}},
  };
  for (const auto& c : kCases) {
    std::vector<CsvRecord> records;
    std::string error;
    // An ASSERT inside the loop ends the whole test, so the cases after a failed parse are not
    // run.
    ASSERT_TRUE(parseCsv(c.text, records, error)) << c.text << ": " << error;
    EXPECT_EQ(cellsOf(records), c.cells) << c.text;
    std::vector<std::size_t> lines;
    for (const CsvRecord& r : records) lines.push_back(r.line);
    EXPECT_EQ(lines, c.lines) << c.text;
  }
}

TEST(Csv, QuotesOutOfPlaceNameTheirLine) {
  const struct {
    const char* text;
    const char* error;
  } kCases[] = {
      {"a,b\n1,\"open\n2,3\n", "line 2: a quoted cell is never closed"},
      {"a,b\n\"x\"y,2\n", "line 2: a quoted cell is followed by more than a comma or the end of the line"},
      {"a,b\n\"two\nlines\" ,2\n", "line 3: a quoted cell is followed by more than a comma or the end of the line"},
      {"a,b\nx\"y,2\n", "line 2: a quote inside a cell that does not start with one"},
  };
  for (const auto& c : kCases) {
    std::vector<CsvRecord> records;
    std::string error;
    EXPECT_FALSE(parseCsv(c.text, records, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(Csv, WrittenCellsReadBackAndFormulasStayText) {
  // Each cell needs quoting or care: it is empty, or holds a comma, a quote, a line break or
  // non-ASCII text.
  const std::vector<std::string> plain = {"", "a,b", "say \"hi\"", "two\r\nlines", "Acme GmbH", "李"};
  std::vector<CsvRecord> records;
  std::string error;
  // Joining two written records shows that each one ends with its own line break.
  ASSERT_TRUE(parseCsv(csvRecord(plain) + csvRecord(plain), records, error)) << error;
  EXPECT_EQ(cellsOf(records), (Cells{plain, plain}));

  // A cell starting with =, + or @ gets a leading apostrophe, and so does the one starting with -.
  // "a=b" stays as it is, since the sign is not first. The prefixed HYPERLINK cell is then quoted
  // because it holds quotes.
  EXPECT_EQ(csvRecord({"=HYPERLINK(\"http://x\")", "+1", "-2", "@SUM(A1)", "a=b"}),
            "\"'=HYPERLINK(\"\"http://x\"\")\",'+1,'-2,'@SUM(A1),a=b\r\n");
  // A leading tab is prefixed the same way.
  EXPECT_EQ(csvRecord({"\tx"}), "'\tx\r\n");
}

TEST(EntitlementsCsv, RowsReadWithTheirDefaultsAndTheOptionsSyntax) {
  // Features are split on spaces and come back sorted, so "pro export" gives export, pro. Several
  // bind values share one quoted cell, split on commas.
  const std::string text =
      "licensee,seats,features,bind,match,ends,lease,moves,grace\n"
      "Acme,5,pro export,\"device,disk\",1,2030-01-31,30d,2/90d,3d\n"
      "\"Beta, Inc.\",1,,,,,,,\n";
  std::vector<EntitlementTerms> terms;
  std::vector<std::string> problems;
  entitlementsFromCsv(text, kNow, terms, problems);
  ASSERT_TRUE(problems.empty()) << problems[0];
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[0].licensee, "Acme");
  EXPECT_EQ(terms[0].seats, 5);
  EXPECT_EQ(terms[0].features, (std::vector<std::string>{"export", "pro"}));
  EXPECT_EQ(terms[0].bind, (std::vector<std::string>{"device", "disk"}));
  EXPECT_EQ(terms[0].match, 1);
  EXPECT_EQ(terms[0].ends, 1896134399);  // 2030-01-31T23:59:59Z
  // "30d" counts days: 30 × 86400 = 2592000 seconds.
  EXPECT_EQ(terms[0].lease, 30 * 86400);
  EXPECT_EQ(terms[0].moves, 2);
  // "2/90d" reads as 2 moves per period of 90 days, 7776000 seconds.
  EXPECT_EQ(terms[0].movesPeriod, 90 * 86400);
  EXPECT_EQ(terms[0].grace, 3 * 86400);
  // A default-built EntitlementTerms holds the values that empty cells fall back to.
  const EntitlementTerms defaults;
  EXPECT_EQ(terms[1].licensee, "Beta, Inc.");
  EXPECT_EQ(terms[1].bind, defaults.bind);
  // Empty ends and lease cells leave these optionals unset.
  EXPECT_FALSE(terms[1].ends);
  EXPECT_FALSE(terms[1].lease);
  EXPECT_EQ(terms[1].moves, defaults.moves);
  EXPECT_EQ(terms[1].grace, defaults.grace);

  // Only the two needed columns, in another order.
  entitlementsFromCsv("seats,licensee\n2,Gamma\n", kNow, terms, problems);
  ASSERT_TRUE(problems.empty()) << problems[0];
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(terms[0].licensee, "Gamma");
  EXPECT_EQ(terms[0].seats, 2);
}

// Every problem of a file is found at once, each on its line, and then no terms are given.
TEST(EntitlementsCsv, EveryRefusedRowIsNamedAndNoneIsKept) {
  // Every row but the two Good ones has exactly one fault, and the Short row has too few cells.
  const std::string text =
      "licensee,seats,bind,ends,lease\n"
      "Good,1,,,\n"
      "NoSeats,0,,,\n"
      "Huge,1000001,,,\n"
      "BadBind,1,\"device,cpu\",,\n"
      "Past,1,,2020-01-01,\n"
      "BadLease,1,,,30\n"
      ",1,,,\n"
      "Short,1\n"
      "Good too,2,,,\n";
  std::vector<EntitlementTerms> terms;
  std::vector<std::string> problems;
  entitlementsFromCsv(text, kNow, terms, problems);
  // One refused row drops every row, the good ones included.
  EXPECT_TRUE(terms.empty());
  ASSERT_EQ(problems.size(), 7u);
  const char* const kLines[] = {"line 3: seats", "line 4: seats", "line 5: bind", "line 6: ends",
                                "line 7: lease", "line 8: licensee", "line 9: 2 cells where the header names 5 columns"};
  for (std::size_t i = 0; i < problems.size(); ++i) {
    // rfind from position 0 returns 0 only when the problem starts with the expected text.
    EXPECT_EQ(problems[i].rfind(kLines[i], 0), 0u) << problems[i];
    EXPECT_EQ(problems[i].find("--"), std::string::npos) << problems[i];
  }
}

// An empty text, a header with no rows, a missing, repeated or unknown column, and a CSV fault
// each give exactly one problem and no terms.
TEST(EntitlementsCsv, HeadersThatCannotBeReadAreRefused) {
  const struct {
    const char* text;
    std::vector<std::string> problems;
  } kCases[] = {
      {"", {"no header: the first line names the columns (licensee,seats,...)"}},
      {"licensee,seats\n", {"no entitlement: the file holds only its header"}},
      {"licensee\nAcme\n", {"line 1: no column seats"}},
      {"licensee,seats,seats\nA,1,1\n", {"line 1: the column seats is named twice"}},
      {"licensee,seats,code\nA,1,X\n",
       {"line 1: no column is named \"code\" (the columns: licensee, seats, features, bind, match, ends, lease, "
        "moves, grace, contact, order, notes)"}},
      {"licensee,seats\n\"A,1\n", {"line 2: a quoted cell is never closed"}},
  };
  for (const auto& c : kCases) {
    std::vector<EntitlementTerms> terms;
    std::vector<std::string> problems;
    entitlementsFromCsv(c.text, kNow, terms, problems);
    EXPECT_EQ(problems, c.problems) << c.text;
    EXPECT_TRUE(terms.empty()) << c.text;
  }
}

TEST(EntitlementsCsv, AnExportReadsBackAsTheTermsItWasMadeOf) {
  EntitlementTerms t;
  t.licensee = "=Acme, \"the\" GmbH";  // written as text, read back as it was
  t.seats = 7;
  t.features = {"export", "pro"};
  t.bind = {"device", "first"};
  t.match = 1;
  t.ends = 1896134399;
  t.lease = 14 * 86400;
  t.moves = 1;
  t.movesPeriod = 30 * 86400;
  t.grace = 0;
  t.contact = "buyer@example.com";
  // The leading '-' is prefixed by the export like a formula sign, and the import is expected to
  // give it back unchanged.
  t.orderRef = "-PO 7";
  t.notes = "Paid, \"in full\".\nRenew in March.";
  Entitlement e;
  e.code = "ABCD-EFGH";
  e.terms = t;
  std::vector<CsvRecord> records;
  std::string error;
  ASSERT_TRUE(parseCsv(entitlementsCsv({e}, kNow), records, error)) << error;
  ASSERT_EQ(records.size(), 2u);
  // The columns an import reads are the export's, after its code.
  const auto importable = [](const CsvRecord& r) {
    // Drops the export's first cell, the code, and keeps the next twelve; each record must hold at
    // least 13 cells.
    return csvRecord(std::vector<std::string>(r.cells.begin() + 1, r.cells.begin() + 13));
  };
  std::vector<EntitlementTerms> terms;
  std::vector<std::string> problems;
  // The header record and the one entitlement, joined back into a file that the import reads.
  entitlementsFromCsv(importable(records[0]) + importable(records[1]), kNow, terms, problems);
  ASSERT_TRUE(problems.empty()) << problems[0];
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(terms[0].licensee, t.licensee);
  EXPECT_EQ(terms[0].seats, t.seats);
  EXPECT_EQ(terms[0].features, t.features);
  EXPECT_EQ(terms[0].bind, t.bind);
  EXPECT_EQ(terms[0].match, t.match);
  EXPECT_EQ(terms[0].ends, t.ends);
  EXPECT_EQ(terms[0].lease, t.lease);
  EXPECT_EQ(terms[0].moves, t.moves);
  EXPECT_EQ(terms[0].movesPeriod, t.movesPeriod);
  EXPECT_EQ(terms[0].grace, t.grace);
  EXPECT_EQ(terms[0].contact, t.contact);
  EXPECT_EQ(terms[0].orderRef, t.orderRef);
  EXPECT_EQ(terms[0].notes, t.notes);
}

}  // namespace
