// SPDX-License-Identifier: Apache-2.0
#include "desk/csv.h"

#include <algorithm>
#include <map>
#include <optional>

#include "license/utc_time.h"
#include "signing/grant_terms.h"

namespace {

// Decimal text of `value`, used for seat counts, line numbers and other counts written to cells
// and messages.
std::string num(std::int64_t value) { return std::to_string(value); }

// The "line N: " prefix that every problem sentence starts with, N being the line a record starts
// on.
std::string lineOf(std::size_t line) { return "line " + num(static_cast<std::int64_t>(line)) + ": "; }

// The words of `text` separated by spaces.
std::vector<std::string> words(const std::string& text) {
  // Runs of spaces produce no empty words because a word is kept only when end > start: "a  b "
  // gives {"a", "b"}, and "" gives none.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string joinedBy(const std::vector<std::string>& words, const char* separator) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : separator) + word;
  return out;
}

// The desk's sentences name the command line's options ("--ends must ..."): a row's problem
// names its column instead.
std::string inColumnWords(std::string sentence) {
  // Only sentences starting with "--" change: "--expires must ..." becomes "ends must ...",
  // "--feature x" becomes "features x", and "--features ..." loses only its dashes.
  if (sentence.rfind("--", 0) != 0) return sentence;
  sentence.erase(0, 2);
  if (sentence.rfind("expires", 0) == 0) sentence.replace(0, 7, "ends");
  if (sentence.rfind("feature", 0) == 0 && sentence.rfind("features", 0) != 0) sentence.replace(0, 7, "features");
  return sentence;
}

// A cell a spreadsheet would read as a formula.
bool looksLikeFormula(const std::string& cell) {
  // A cell whose first character is =, +, -, @, a tab or a carriage return; an empty cell never
  // is.
  return !cell.empty() && std::string("=+-@\t\r").find(cell[0]) != std::string::npos;
}

// One row's cell of `column`, "" when the file has no such column; the apostrophe csvRecord
// writes before a formula is taken away again.
struct Row {
  // Held by reference, so a Row lives only while the record and column map it was built from do.
  const CsvRecord& record;
  const std::map<std::string, std::size_t>& columns;
  std::string operator[](const char* column) const {
    const auto at = columns.find(column);
    if (at == columns.end()) return "";
    const std::string& cell = record.cells[at->second];
    // The apostrophe is dropped only when what follows still looks like a formula: "'=SUM(A1)"
    // gives "=SUM(A1)", while "'abc" and a lone "'" stay as written.
    return cell.size() > 1 && cell[0] == '\'' && looksLikeFormula(cell.substr(1)) ? cell.substr(1) : cell;
  }
};

bool readSeats(const std::string& text, int& seats, std::string& error) {
  // At most 7 digits keeps std::stol far from overflow, and signs, spaces and empty text fail
  // before it is called. "0000001" reads as 1, and "0" fails the range.
  const bool digits = !text.empty() && text.size() <= 7 &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  const long value = digits ? std::stol(text) : 0;
  if (value < 1 || value > 1000000) {
    error = "seats must be a whole number from 1 to 1000000";
    return false;
  }
  seats = static_cast<int>(value);
  return true;
}

// The terms of one row; false with `error` the first problem, in the words of its column.
bool termsOfRow(const Row& row, std::int64_t now, EntitlementTerms& terms, std::string& error) {
  // Reset first, so no field of a previously used object survives into this row's terms.
  terms = EntitlementTerms();
  terms.licensee = row["licensee"];
  terms.notes = row["notes"];
  terms.contact = row["contact"];
  terms.orderRef = row["order"];
  terms.features = words(row["features"]);
  if (!readSeats(row["seats"], terms.seats, error)) return false;
  // A column that is absent or left empty keeps the default that EntitlementTerms() gave it.
  const auto given = [&](const char* column) { return !row[column].empty(); };
  // The && chain stops at the first parser that fails, so `error` holds that column's problem
  // alone. checkEntitlementTerms runs only once every given cell has parsed.
  bool ok = (!given("bind") || parseBind(row["bind"], terms.bind, error)) &&
            (!given("match") || parseMatch(row["match"], terms.match, error)) &&
            (!given("ends") || parseExpires(row["ends"], terms.ends, error)) &&
            (!given("lease") || parseLease(row["lease"], terms.lease, error)) &&
            (!given("moves") || parseMoves(row["moves"], terms, error)) &&
            (!given("grace") || parseGrace(row["grace"], terms.grace, error)) &&
            checkEntitlementTerms(terms, now, error);
  if (!ok) error = inColumnWords(error);
  return ok;
}

// The header's columns by name, each known and given once, licensee and seats among them.
bool readHeader(const CsvRecord& header, std::map<std::string, std::size_t>& columns,
                std::vector<std::string>& problems) {
  // `problems` may already hold sentences, so success means none were added here.
  const std::size_t before = problems.size();
  for (std::size_t i = 0; i < header.cells.size(); ++i) {
    const std::string& name = header.cells[i];
    const bool known = std::any_of(std::begin(kEntitlementCsvColumns), std::end(kEntitlementCsvColumns),
                                   [&](const char* column) { return name == column; });
    if (!known) {
      problems.push_back(lineOf(header.line) + "no column is named \"" + name + "\" (the columns: " +
                         joinedBy({std::begin(kEntitlementCsvColumns), std::end(kEntitlementCsvColumns)}, ", ") +
                         ")");
    } else if (!columns.emplace(name, i).second) {
      problems.push_back(lineOf(header.line) + "the column " + name + " is named twice");
    }
  }
  // These two are checked even after other header problems, so every problem with the header is
  // reported at once.
  for (const char* needed : {"licensee", "seats"}) {
    if (columns.count(needed) == 0) problems.push_back(lineOf(header.line) + "no column " + needed);
  }
  return problems.size() == before;
}

std::string optionalTime(const std::optional<std::int64_t>& at, const char* none) {
  return at ? formatUtcTime(*at) : none;
}

}  // namespace

// This order also fixes the columns entitlementsCsv writes after "code", so an export can be read
// back by the import.
const char* const kEntitlementCsvColumns[12] = {"licensee", "seats", "features", "bind",    "match", "ends",
                                                "lease",    "moves", "grace",    "contact", "order", "notes"};

bool parseCsv(const std::string& text, std::vector<CsvRecord>& records, std::string& error) {
  records.clear();
  // A UTF-8 byte order mark at the very start is skipped; one anywhere else stays in the cell.
  std::size_t at = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  // `line` counts every newline, those inside quoted cells too, so each record's line is the one
  // it starts on.
  std::size_t line = 1;
  while (at < text.size()) {
    CsvRecord record;
    record.line = line;
    std::string cell;
    bool ended = false;
    while (!ended) {
      if (at < text.size() && text[at] == '"') {
        // An unclosed quote is reported at the line where it opened, not at the end of the text.
        const std::size_t opened = line;
        for (++at;; ++at) {
          if (at >= text.size()) {
            error = lineOf(opened) + "a quoted cell is never closed";
            return false;
          }
          if (text[at] == '"') {
            // Inside quotes, a doubled quote stands for one quote character and does not close the
            // cell.
            if (at + 1 < text.size() && text[at + 1] == '"') {
              cell += '"';
              ++at;
              continue;
            }
            ++at;
            break;
          }
          if (text[at] == '\n') ++line;
          cell += text[at];
        }
        // After the closing quote only a comma, LF, CRLF or the end of the text may follow: "ab"c
        // is refused.
        if (at < text.size() && text[at] != ',' && text[at] != '\n' && text.compare(at, 2, "\r\n") != 0) {
          error = lineOf(line) + "a quoted cell is followed by more than a comma or the end of the line";
          return false;
        }
      } else {
        // An unquoted cell runs up to the next comma, LF or quote; a quote opens a cell only as
        // its first character, so ` "b"` is refused.
        const std::size_t end = std::min(text.find_first_of(",\n\"", at), text.size());
        cell.append(text, at, end - at);
        at = end;
        if (at < text.size() && text[at] == '"') {
          error = lineOf(line) + "a quote inside a cell that does not start with one";
          return false;
        }
        // The CR of a CRLF ends up at the end of the last unquoted cell and is removed. A CR
        // followed by anything else stays in the cell.
        if (!cell.empty() && cell.back() == '\r' && (at >= text.size() || text[at] == '\n')) cell.pop_back();
      }
      if (at < text.size() && text[at] == '\r') ++at;  // of a CRLF after a quoted cell
      record.cells.push_back(std::move(cell));
      cell.clear();
      // A record ends at an LF or at the end of the text. A trailing comma, as in "a,", still
      // yields an empty last cell.
      if (at >= text.size() || text[at] == '\n') {
        ended = true;
        if (at < text.size()) ++line;
      }
      // Steps past the comma or LF. At the end of the text it moves past its size, which ends both
      // loops.
      ++at;
    }
    // A blank line, or one holding only "", reads as a single empty cell and is skipped.
    const bool empty = record.cells.size() == 1 && record.cells[0].empty();
    if (!empty) records.push_back(std::move(record));
  }
  return true;
}

std::string csvRecord(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // The apostrophe goes on before the quoting test, so "=1,2" is written as "'=1,2" in quotes.
    const std::string cell = looksLikeFormula(cells[i]) ? "'" + cells[i] : cells[i];
    if (i > 0) out += ',';
    if (cell.find_first_of(",\"\r\n") == std::string::npos) {
      out += cell;
      continue;
    }
    out += '"';
    for (const char c : cell) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    out += '"';
  }
  return out + "\r\n";
}

void entitlementsFromCsv(const std::string& text, std::int64_t now, std::vector<EntitlementTerms>& terms,
                         std::vector<std::string>& problems) {
  terms.clear();
  problems.clear();
  std::vector<CsvRecord> records;
  std::string error;
  if (!parseCsv(text, records, error)) {
    problems.push_back(error);
    return;
  }
  if (records.empty()) {
    problems.push_back("no header: the first line names the columns (licensee,seats,...)");
    return;
  }
  std::map<std::string, std::size_t> columns;
  if (!readHeader(records[0], columns, problems)) return;
  // A header with no rows is a problem; the loop below then does nothing.
  if (records.size() == 1) problems.push_back("no entitlement: the file holds only its header");
  for (std::size_t i = 1; i < records.size(); ++i) {
    const CsvRecord& record = records[i];
    if (record.cells.size() != records[0].cells.size()) {
      const std::size_t cells = record.cells.size();
      problems.push_back(lineOf(record.line) + num(static_cast<std::int64_t>(cells)) + (cells == 1 ? " cell" : " cells") +
                         " where the header names " + num(static_cast<std::int64_t>(records[0].cells.size())) +
                         " columns");
      continue;
    }
    EntitlementTerms row;
    if (!termsOfRow({record, columns}, now, row, error)) {
      problems.push_back(lineOf(record.line) + error);
      continue;
    }
    terms.push_back(std::move(row));
  }
  // All or nothing: every row's problems are gathered, and one problem anywhere empties `terms`,
  // so nothing is added.
  if (!problems.empty()) terms.clear();
}

std::string entitlementsCsv(const std::vector<Entitlement>& entitlements, std::int64_t now) {
  // The 16 header cells: code, the twelve import columns, then state, held and created. Each row
  // below must list its cells in this same order.
  std::vector<std::string> header = {"code"};
  header.insert(header.end(), std::begin(kEntitlementCsvColumns), std::end(kEntitlementCsvColumns));
  for (const char* more : {"state", "held", "created"}) header.push_back(more);
  std::string out = csvRecord(header);
  for (const Entitlement& e : entitlements) {
    const EntitlementTerms& t = e.terms;
    // match is left empty when it is not positive, and an entitlement with no end is written as
    // "never".
    out += csvRecord({e.code, t.licensee, num(t.seats), joinedBy(t.features, " "), joinedBy(t.bind, ","),
                      t.match > 0 ? num(t.match) : "", optionalTime(t.ends, "never"), leaseText(t.lease),
                      formatMoves(t), formatGrace(t.grace), t.contact, t.orderRef, t.notes,
                      entitlementState(e, now), num(e.held),
                      formatUtcTime(e.created)});
  }
  return out;
}

std::string seatsCsv(const std::vector<SeatsOf>& seats, std::int64_t now) {
  std::string out = csvRecord({"seat", "entitlement", "licensee", "state", "address", "first address", "disk serial",
                               "disk model", "device", "first", "disk", "taken", "released", "ended", "licenses",
                               "live until"});
  for (const SeatsOf& of : seats) {
    for (const Seat& seat : of.seats) {
      const auto component = [&](const char* name) {
        const auto found = seat.components.find(name);
        return found == seat.components.end() ? std::string() : found->second;
      };
      // A seat with no machine gets empty machine cells from a default SeatMachine.
      const SeatMachine machine = seat.machine.value_or(SeatMachine());
      // "live until" is empty for a seat with no licenses, and "never" for one whose licenses have
      // no end.
      out += csvRecord({num(seat.number), seat.entitlement, of.entitlement->terms.licensee,
                        seatState(seat, of.entitlement->terms.grace, now), machine.mac, machine.firstMac, machine.disk,
                        machine.diskModel, component("device"), component("first"),
                        component("disk"), formatUtcTime(seat.taken), optionalTime(seat.released, ""),
                        seat.releaseKind, num(seat.licenses),
                        seat.licenses == 0 ? "" : optionalTime(seat.liveUntil, "never")});
    }
  }
  return out;
}

std::string licensesCsv(const std::vector<LicenseRecord>& licenses) {
  std::string out = csvRecord({"serial", "entitlement", "seat", "issued", "expires", "operator", "request sha256"});
  for (const LicenseRecord& l : licenses) {
    out += csvRecord({l.serial, l.entitlement, num(l.seatNumber), formatUtcTime(l.issued), optionalTime(l.expires, "never"),
                      l.operatorName, l.requestSha256});
  }
  return out;
}
