// SPDX-License-Identifier: Apache-2.0
// Pages of the desk's lists: a cursor read strictly (a link from anywhere is hostile), and the
// links between pages.
#include "web/paging.h"

#include <cstdlib>

#include "ledger/keyset.h"
#include "web/html.h"

namespace deskweb {

namespace {

// This is the longest cursor text accepted; longer text is refused before any parsing.
constexpr std::size_t kMaxCursor = 4096;

// Each byte becomes two lower-case digits, high nibble first. The value "17" becomes "3137".
std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Only lower-case letters are accepted, matching what hex writes, so each value has one spelling
// in a cursor.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool unhex(const std::string& text, std::string& bytes) {
  // Text of odd length cannot be whole bytes. When false is returned, bytes may be left partly
  // written.
  if (text.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high * 16 + low);
  }
  return true;
}

}  // namespace

std::string cursorText(const PageKey& key, bool before) {
  // For example, key value "17" with id "AB-1", read after it, gives "a.3137.AB-1".
  return std::string(before ? "b." : "a.") + hex(key.value) + "." + key.id;
}

bool readCursor(const std::string& text, PageSpec& page, bool numericValue, bool numericId) {
  if (text.empty()) return true;
  // Four characters is the shortest possible cursor: a prefix, an empty value and a one-character
  // id, as in "a..X".
  if (text.size() > kMaxCursor || text.size() < 4 || (text[0] != 'a' && text[0] != 'b') || text[1] != '.') return false;
  // The first dot after the prefix ends the value. Neither hex digits nor the id's allowed
  // characters include a dot, so text with a third dot fails the id check.
  const std::size_t dot = text.find('.', 2);
  if (dot == std::string::npos) return false;
  PageKey key;
  key.id = text.substr(dot + 1);
  // An empty value is allowed even in a numeric list. The id must be 1 to 64 upper-case letters,
  // digits and hyphens.
  if (key.id.empty() || key.id.size() > 64 ||
      key.id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-") != std::string::npos ||
      !unhex(text.substr(2, dot - 2), key.value) || (numericValue && !key.value.empty() && !isKeyNumber(key.value)) ||
      (numericId && !isKeyNumber(key.id))) {
    return false;
  }
  // page changes only after every check has passed, so a refused cursor leaves it as the caller
  // set it.
  page.from = key;
  page.before = text[0] == 'b';
  return true;
}

bool readPageSize(const std::string& text, std::size_t fallback, std::size_t most, std::size_t& size) {
  // size holds the fallback before any check, so it keeps that value when false is returned.
  size = fallback;
  if (text.empty()) return true;
  // Twelve digits at most keep strtoull well inside its range.
  if (text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
  if (n == 0) return false;
  // For example, "500" with most 100 gives 100.
  size = n > most ? most : static_cast<std::size_t>(n);
  return true;
}

std::string linkTo(const std::string& path, const QueryArguments& arguments) {
  std::string query;
  for (const auto& [name, value] : arguments) {
    // Arguments without a value are dropped. "/log" with ("q","") and ("page","a.x") becomes
    // "/log?page=a.x".
    if (!value.empty()) query += (query.empty() ? "?" : "&") + pathSegment(name) + "=" + pathSegment(value);
  }
  return path + query;
}

std::string pageLinks(const std::string& path, const QueryArguments& kept, const std::string& name,
                      const PageBounds& bounds, bool first, const std::string& newer, const std::string& older,
                      const std::string& label) {
  // When the first page has no neighbours there is nothing to link, so not even the nav element is
  // written.
  if (first && !bounds.previous && !bounds.next) return "";
  const auto link = [&](const std::string& cursor, const std::string& text, const char* rel) {
    QueryArguments arguments = kept;
    arguments.emplace_back(name, cursor);
    return "<a href=\"" + esc(linkTo(path, arguments)) + "\" rel=\"" + rel + "\">" + esc(text) + "</a>";
  };
  std::string out = "<nav class=\"pages\" aria-label=\"" + esc(label) + "\">";
  // The first-page link adds an empty cursor, which linkTo drops, leaving only the kept filters.
  if (!first) out += link("", "First page", "first");
  // The previous page's cursor reads rows before its key ("b."), and the next page's reads rows
  // after it ("a.").
  if (bounds.previous) out += link(cursorText(*bounds.previous, true), newer, "prev");
  if (bounds.next) out += link(cursorText(*bounds.next, false), older, "next");
  return out + "</nav>";
}

}  // namespace deskweb
