// SPDX-License-Identifier: Apache-2.0
// Entitlements, seats and licenses as CSV (RFC 4180: cells separated by commas, records by CRLF,
// a cell quoted when it holds a comma, a quote or a line break), for spreadsheets and order
// systems: entitlements read from a file of them, checked row by row before any is added, and
// the ledger's entitlements, seats and licenses written out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ledger/ledger.h"

// A CSV record as read, with the line of the file it starts on.
struct CsvRecord {
  std::size_t line = 0;
  std::vector<std::string> cells;
};

// Splits `text` into records (a UTF-8 byte order mark first is skipped, and so are empty lines);
// false with `error` a sentence naming the line on a quote out of place or never closed.
bool parseCsv(const std::string& text, std::vector<CsvRecord>& records, std::string& error);

// One record, each cell quoted when it needs to be, ended by CRLF. A cell that a spreadsheet
// would take for a formula (one starting with =, +, -, @, a tab or a carriage return) is written
// after an apostrophe, which spreadsheets show as text: the ledger's text is its customers'.
std::string csvRecord(const std::vector<std::string>& cells);

// The columns an import reads: licensee and seats are needed, the others may be left out or
// empty for their defaults; each in the syntax of the command line's option of its name
// (features are separated by spaces, the bound components by commas). An apostrophe before a
// formula, as csvRecord writes it, is taken away.
extern const char* const kEntitlementCsvColumns[12];

// The entitlements of a CSV file of a header and one row each, every row checked as a new
// entitlement's terms are at `now`. `problems` gets a sentence for each column that is unknown,
// missing or named twice and for each row that cannot be added, its line first ("line 7: ...");
// `terms` the rows' terms, in order, when there is none.
void entitlementsFromCsv(const std::string& text, std::int64_t now, std::vector<EntitlementTerms>& terms,
                         std::vector<std::string>& problems);

// The header and a row for each: entitlements with the columns an import reads after their code
// and before their state at `now`, seats held and creation; seats with their state at `now`
// under their entitlement's grace; licenses without their text.
std::string entitlementsCsv(const std::vector<Entitlement>& entitlements, std::int64_t now);
struct SeatsOf {
  const Entitlement* entitlement;
  std::vector<Seat> seats;
};
std::string seatsCsv(const std::vector<SeatsOf>& seats, std::int64_t now);
std::string licensesCsv(const std::vector<LicenseRecord>& licenses);
