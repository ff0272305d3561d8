// SPDX-License-Identifier: Apache-2.0
// The desk's lists shown a page at a time: where a page starts as its links carry it, the size
// of a page, and the links to the pages before and after it, which keep the list's filters.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "ledger/ledger.h"

namespace deskweb {

// A page's place in a list, in one query argument: "a" (the rows after a row) or "b" (before
// it), the row's value in the list's order in hex, and the row's own key: "a.31373030.ABCDE-...".
std::string cursorText(const PageKey& key, bool before);
// Reads `text` into `page` ("" leaves it the first page); false for text no link of the desk makes,
// and for a value or key that is not a whole number where the list's are (`numericValue`,
// `numericId`).
bool readCursor(const std::string& text, PageSpec& page, bool numericValue, bool numericId);
// Rows a page: `text` "" gives `fallback`, a number above `most` gives `most`; false for text
// that is not a whole number from 1.
bool readPageSize(const std::string& text, std::size_t fallback, std::size_t most, std::size_t& size);

using QueryArguments = std::vector<std::pair<std::string, std::string>>;
// `path` with those of `arguments` that have a value, escaped, as its query.
std::string linkTo(const std::string& path, const QueryArguments& arguments);
// The links to the pages before and after one (`newer` and `older` their words), and to the
// first page when the page is not the first: `kept` are the list's filters, `name` the argument
// the cursor goes in. "" when the list has one page.
std::string pageLinks(const std::string& path, const QueryArguments& kept, const std::string& name,
                      const PageBounds& bounds, bool first, const std::string& newer, const std::string& older,
                      const std::string& label);

}  // namespace deskweb
