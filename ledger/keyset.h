// SPDX-License-Identifier: Apache-2.0
// A page of a list read by a row's key (PageSpec), the same way for every list the desk shows:
// the rows after (or before) that row in the list's order, read from an index in that order
// with a LIMIT, never the whole table.
#pragma once

#include <string>
#include <vector>

#include "ledger/backend.h"
#include "ledger/ledger.h"

struct KeysetList {
  std::string columns;          // what each row is read as
  std::string from;             // the table, with its alias
  std::string where;            // the list's filter ("" for none), with `params` its values
  std::vector<DbValue> params;
  std::string order;            // the expression the list is sorted by; "" for its rows' own key alone
  bool orderNumeric = true;
  std::string id;               // the rows' own key, which orders rows of one sorted value
  bool idNumeric = true;
  bool descending = true;
};

// Whether `text` is a whole number a BIGINT holds, in decimal: what a numeric key must be.
bool isKeyNumber(const std::string& text);

// Reads the page `page` of `list`: `rows` hold the list's columns only. A key with no value is
// placed by its row's value now (none when no row has that key: an empty page). False for a
// fault, and for a key that is not a number where the list's is.
bool readKeysetPage(LedgerBackend& backend, const KeysetList& list, const PageSpec& page, DbRows& rows,
                    PageBounds& bounds, std::string& error);
