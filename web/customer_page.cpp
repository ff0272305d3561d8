// SPDX-License-Identifier: Apache-2.0
// The customers' page's settings file. Its format is a Debian control file's, without sections:
//
//   # a comment
//   vendor = Example Ltd.
//   install-steps = Copy license.lic to /etc/example/license.lic:
//      install -D -m 644 license.lic /etc/example/license.lic
//    .
//    The product reads it at its next start.
//
// A line starting with a space or a tab goes on with the value above it: that first space is not
// part of the text, a "." alone makes an empty line (a new paragraph), and a line indented further
// is shown as it is. Every key is one of a fixed set, given once; anything else is refused with
// its line, since a desk that starts on a file it half understood would show customers a page its
// vendor never wrote.
#include "web/customer_page.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "keyfile/key_file.h"
#include "text/text_escape.h"
#include "web/html.h"

namespace {

constexpr std::size_t kMaxName = 100;    // the vendor's name
constexpr std::size_t kMaxSupport = 300;  // an address or URL
constexpr std::size_t kMaxText = 8192;   // each text of instructions

enum class Kind { kName, kSupport, kLogo, kText };

struct Key {
  const char* name;
  Kind kind;
  PageText CustomerPage::*text;  // for kName and kText
};

const Key kKeys[] = {
    {"vendor", Kind::kName, &CustomerPage::vendor},
    {"support", Kind::kSupport, nullptr},
    {"logo", Kind::kLogo, nullptr},
    {"request-steps", Kind::kText, &CustomerPage::requestSteps},
    {"install-steps", Kind::kText, &CustomerPage::installSteps},
    {"check-steps", Kind::kText, &CustomerPage::checkSteps},
};

std::string keyList() {
  std::string names;
  for (const Key& k : kKeys) {
    names += names.empty() ? "" : ", ";
    names += k.name;
  }
  return names + " (vendor and the steps also KEY.zh, in Chinese)";
}

// A value as it was given: its key, the line it starts on and its lines.
struct Entry {
  std::string key;
  int line = 0;
  std::vector<std::string> lines;
};

bool isEmailAddress(const std::string& text) {
  const std::size_t at = text.find('@');
  if (at == std::string::npos || at == 0 || text.find('@', at + 1) != std::string::npos) return false;
  const std::string local = text.substr(0, at), domain = text.substr(at + 1);
  const char kLocal[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._+-";
  const char kDomain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-";
  return local.find_first_not_of(kLocal) == std::string::npos && domain.find_first_not_of(kDomain) == std::string::npos &&
         domain.find('.') != std::string::npos && domain.front() != '.' && domain.back() != '.' &&
         domain.find("..") == std::string::npos;
}

// An http or https URL of printable ASCII, with a host: nothing that a link could run or that
// could leave its attribute.
bool isWebAddress(const std::string& text) {
  std::size_t rest = 0;
  if (text.rfind("https://", 0) == 0) {
    rest = 8;
  } else if (text.rfind("http://", 0) == 0) {
    rest = 7;
  } else {
    return false;
  }
  if (text.size() <= rest || text[rest] == '/' || text[rest] == '?' || text[rest] == '#') return false;
  for (const char c : text) {
    if (c <= ' ' || c > '~' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`' || c == '\'') return false;
  }
  return true;
}

// Whether `text` is UTF-8 holding no control character but tab.
bool isPlainText(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8SequenceLength(bytes + i, text.size() - i);
    if (length == 0 || (length == 1 && ((bytes[i] < 0x20 && bytes[i] != '\t') || bytes[i] == 0x7f)) ||
        (length > 1 && isControlCharacter(bytes + i))) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The file's lines as entries; false with `error` "LINE: why".
bool readEntries(const std::string& text, std::vector<Entry>& entries, std::string& error) {
  int number = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto fail = [&](const std::string& why) {
      error = std::to_string(number) + ": " + why;
      return false;
    };
    if (!isPlainText(line)) return fail("not UTF-8 text, or a control character");
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == ' ' || line[0] == '\t') {
      if (trimmed(line).empty()) continue;
      if (entries.empty()) return fail("an indented line, but no key above it to continue");
      std::string more = line.substr(1);
      while (!more.empty() && (more.back() == ' ' || more.back() == '\t')) more.pop_back();
      entries.back().lines.push_back(trimmed(more) == "." ? "" : more);
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) return fail("not a \"key = value\" line");
    Entry entry;
    entry.key = trimmed(line.substr(0, equals));
    entry.line = number;
    const std::string value = trimmed(line.substr(equals + 1));
    if (!value.empty()) entry.lines.push_back(value);
    for (const Entry& e : entries) {
      if (e.key == entry.key) return fail("\"" + entry.key + "\" is given twice (first on line " + std::to_string(e.line) + ")");
    }
    entries.push_back(std::move(entry));
  }
  return true;
}

// The logo at `path` (beside `configuration` when relative), checked.
bool readLogo(const std::string& configuration, const std::string& path, CustomerPage& page, std::string& error) {
  std::string full = path;
  const std::size_t slash = configuration.rfind('/');
  if (path[0] != '/' && slash != std::string::npos) full = configuration.substr(0, slash + 1) + path;
  struct stat info {};
  if (stat(full.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    error = shownName(full) + ": not a regular file";
    return false;
  }
  std::vector<unsigned char> bytes;
  mode_t mode = 0;
  if (!readSmallFile(full, kMaxLogo, bytes, mode, error)) return false;
  page.logo.assign(bytes.begin(), bytes.end());
  page.logoType = imageType(page.logo);
  if (page.logoType.empty()) {
    error = shownName(full) + ": not a PNG, JPEG or SVG image";
    return false;
  }
  return true;
}

// One entry into `page`; false with `error` saying why (its line is added by the caller).
bool takeEntry(const std::string& configuration, const Entry& entry, CustomerPage& page, std::string& error) {
  std::string base = entry.key;
  const bool chinese = base.size() > 3 && base.compare(base.size() - 3, 3, ".zh") == 0;
  if (chinese) base.resize(base.size() - 3);
  const Key* key = nullptr;
  for (const Key& k : kKeys) {
    if (base == k.name && (!chinese || k.text != nullptr)) key = &k;
  }
  if (key == nullptr) {
    error = "unknown key \"" + entry.key + "\"; the keys are " + keyList();
    return false;
  }
  std::string value;
  for (const std::string& line : entry.lines) value += (&line == &entry.lines[0] ? "" : "\n") + line;
  value.erase(0, value.find_first_not_of('\n') == std::string::npos ? value.size() : value.find_first_not_of('\n'));
  while (!value.empty() && value.back() == '\n') value.pop_back();
  if (trimmed(value).empty()) {
    error = entry.key + " has no value";
    return false;
  }
  if (key->kind != Kind::kText && entry.lines.size() > 1) {
    error = entry.key + " is one line";
    return false;
  }
  switch (key->kind) {
    case Kind::kName:
      if (value.size() > kMaxName) {
        error = entry.key + " is longer than " + std::to_string(kMaxName) + " bytes";
        return false;
      }
      break;
    case Kind::kText:
      if (value.size() > kMaxText) {
        error = entry.key + " is longer than " + std::to_string(kMaxText) + " bytes";
        return false;
      }
      break;
    case Kind::kSupport:
      if (value.size() > kMaxSupport || (!isEmailAddress(value) && !isWebAddress(value))) {
        error = "support " + shownString(value) + " is neither an e-mail address nor an http or https URL";
        return false;
      }
      page.support = value;
      return true;
    case Kind::kLogo: return readLogo(configuration, value, page, error);
  }
  (chinese ? (page.*(key->text)).chinese : (page.*(key->text)).english) = value;
  return true;
}

}  // namespace

std::string imageType(const std::string& bytes) {
  if (bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0) return "image/png";
  if (bytes.rfind("\xFF\xD8\xFF", 0) == 0) return "image/jpeg";
  // SVG: XML text, after a byte-order mark and white space, that opens with a declaration, a
  // comment or the svg element itself, and holds an svg element.
  std::size_t at = bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  at = bytes.find_first_not_of(" \t\r\n", at);
  if (at == std::string::npos) return "";
  const std::string head = bytes.substr(at, 5);
  if ((head == "<?xml" || head.rfind("<!--", 0) == 0 || head.rfind("<svg", 0) == 0) &&
      bytes.find("<svg") != std::string::npos) {
    return "image/svg+xml";
  }
  return "";
}

bool readCustomerPage(const std::string& path, CustomerPage& page, std::string& error) {
  page = CustomerPage();
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    error = shownName(path) + ": not a regular file";
    return false;
  }
  std::vector<unsigned char> bytes;
  mode_t mode = 0;
  if (!readSmallFile(path, kMaxCustomerPageFile, bytes, mode, error)) return false;
  std::vector<Entry> entries;
  if (!readEntries(std::string(bytes.begin(), bytes.end()), entries, error)) {
    error = shownName(path) + ":" + error;
    return false;
  }
  for (const Entry& entry : entries) {
    if (!takeEntry(path, entry, page, error)) {
      error = shownName(path) + ":" + std::to_string(entry.line) + ": " + error;
      return false;
    }
  }
  if (page.vendor.english.empty()) {
    error = shownName(path) + ": no \"vendor = NAME\": the page names the vendor";
    return false;
  }
  page.configured = true;
  return true;
}

std::string supportLink(const std::string& support) {
  const std::string href = isEmailAddress(support) ? "mailto:" + support : support;
  return "<a href=\"" + esc(href) + "\" rel=\"noopener noreferrer\">" + esc(support) + "</a>";
}

std::string textHtml(const std::string& text) {
  std::string out, paragraph;
  std::vector<std::string> verbatim;
  // Verbatim lines are shown without the indentation they all share.
  const auto flush = [&]() {
    if (!paragraph.empty()) out += "<p>" + paragraph + "</p>";
    std::size_t indent = std::string::npos;
    for (const std::string& line : verbatim) indent = std::min(indent, line.find_first_not_of(" \t"));
    std::string lines;
    for (const std::string& line : verbatim) lines += (lines.empty() ? "" : "\n") + esc(line.substr(std::min(indent, line.size())));
    if (!verbatim.empty()) out += "<pre><code>" + lines + "</code></pre>";
    paragraph.clear();
    verbatim.clear();
  };
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) {
      flush();
    } else if (line[0] == ' ' || line[0] == '\t') {
      if (!paragraph.empty()) flush();
      verbatim.push_back(line);
    } else {
      if (!verbatim.empty()) flush();
      paragraph += (paragraph.empty() ? "" : "<br>") + esc(line);
    }
  }
  flush();
  return out;
}
