// SPDX-License-Identifier: Apache-2.0
// Keyset paging: a page is the rows past a row's key in the list's order, so the database
// starts at that key in the list's index and reads a page's worth, however deep the page is.
#include "ledger/keyset.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "ledger/rows.h"

using namespace ledgerrows;

namespace {

std::string placeholder(bool numeric) { return numeric ? "CAST(? AS BIGINT)" : "?"; }

// The rows after `key` in the list's order (or before it), and the key's own row too when
// `inclusive`.
std::string keyCondition(const KeysetList& list, const PageKey& key, bool after, bool inclusive,
                         std::vector<DbValue>& params) {
  const std::string op = std::string(after != list.descending ? ">" : "<") + (inclusive ? "=" : "");
  if (list.order.empty()) {
    params.push_back(key.id);
    return list.id + " " + op + " " + placeholder(list.idNumeric);
  }
  params.push_back(key.value);
  params.push_back(key.id);
  return "(" + list.order + ", " + list.id + ") " + op + " (" + placeholder(list.orderNumeric) + ", " +
         placeholder(list.idNumeric) + ")";
}

// At most `limit` rows of `list` from `key` (from its start when none), in the list's order or,
// when not `forward`, the reverse; each row its columns, then its key's value and id.
bool selectRows(LedgerBackend& backend, const KeysetList& list, const std::optional<PageKey>& key, bool forward,
                bool inclusive, std::size_t limit, DbRows& rows, std::string& error) {
  std::vector<DbValue> params = list.params;
  std::string where = list.where;
  if (key) where += (where.empty() ? "" : " AND ") + keyCondition(list, *key, forward, inclusive, params);
  const char* direction = forward == list.descending ? " DESC" : "";
  const std::string sql = "SELECT " + list.columns + ", " + (list.order.empty() ? "''" : list.order) + ", " +
                          list.id + " FROM " + list.from + (where.empty() ? "" : " WHERE " + where) +
                          " ORDER BY " + (list.order.empty() ? "" : list.order + direction + ", ") + list.id +
                          direction + " LIMIT " + num(static_cast<std::int64_t>(limit));
  return backend.run(sql, params, &rows, error);
}

PageKey keyOf(const DbRow& row) { return {str(row[row.size() - 2]), str(row[row.size() - 1])}; }

void dropKeys(DbRows& rows) {
  for (DbRow& row : rows) row.resize(row.size() - 2);
}

}  // namespace

bool isKeyNumber(const std::string& text) {
  const std::size_t digits = text.rfind('-', 0) == 0 ? 1 : 0;
  if (text.size() <= digits || text.size() > 20 || text.find_first_not_of("0123456789", digits) != std::string::npos) {
    return false;
  }
  errno = 0;
  std::strtoll(text.c_str(), nullptr, 10);
  return errno == 0;
}

bool readKeysetPage(LedgerBackend& backend, const KeysetList& list, const PageSpec& page, DbRows& rows,
                    PageBounds& bounds, std::string& error) {
  bounds = PageBounds();
  rows.clear();
  const std::size_t limit = std::max<std::size_t>(page.limit, 1);
  if (page.from && ((list.idNumeric && !isKeyNumber(page.from->id)) ||
                    (!list.order.empty() && list.orderNumeric && !page.from->value.empty() &&
                     !isKeyNumber(page.from->value)))) {
    return fail(error, "a page's key that is not a number");
  }
  // A key given by the row's own key alone: its value in the list's order is the row's now.
  std::optional<PageKey> from = page.from;
  if (from && !list.order.empty() && from->value.empty()) {
    DbRows found;
    if (!backend.run("SELECT " + list.order + " FROM " + list.from + " WHERE " + list.id + " = " +
                         placeholder(list.idNumeric),
                     {from->id}, &found, error)) {
      return false;
    }
    if (found.empty()) return true;  // no such row: an empty page
    from->value = str(found[0][0]);
  }
  const PageSpec start{page.limit, from, page.before};
  if (!selectRows(backend, list, start.from, !start.before, false, limit + 1, rows, error)) return false;
  const bool beyond = rows.size() > limit;
  rows.resize(std::min(rows.size(), limit));
  DbRows probe;
  if (!page.from) {
    if (beyond) bounds.next = keyOf(rows.back());
  } else if (!page.before) {
    if (beyond) bounds.next = keyOf(rows.back());
    if (!selectRows(backend, list, start.from, false, true, 1, probe, error)) return false;
    if (!probe.empty() && !rows.empty()) bounds.previous = keyOf(rows.front());
  } else {
    // Read backwards from the key: a page that reaches the list's start is its first page.
    if (!beyond) return readKeysetPage(backend, list, PageSpec{page.limit, std::nullopt, false}, rows, bounds, error);
    std::reverse(rows.begin(), rows.end());
    bounds.previous = keyOf(rows.front());
    if (!selectRows(backend, list, start.from, true, true, 1, probe, error)) return false;
    if (!probe.empty()) bounds.next = keyOf(rows.back());
  }
  dropKeys(rows);
  return true;
}
