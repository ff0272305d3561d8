// SPDX-License-Identifier: Apache-2.0
#include "web/html.h"

#include <algorithm>

#include <cstdio>

#include "text/format_characters.h"
#include "text/text_escape.h"

namespace {

// The code point of the well-formed UTF-8 sequence of `length` bytes (2 to 4) at `bytes`.
unsigned codePoint(const unsigned char* bytes, std::size_t length) {
  // Keeps the lead byte's payload bits (5, 4 or 3 by length), then shifts in six bits from each
  // continuation byte: E2 80 AE gives 0x2, then 0x80, then 0x202E.
  unsigned point = bytes[0] & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (bytes[k] & 0x3F);
  return point;
}

}  // namespace

// Walks the text one UTF-8 sequence at a time, so a multi-byte character is copied or replaced
// whole. The same result serves both element text and double- or single-quoted attributes, as
// csrfField and page use it.
std::string esc(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8SequenceLength(bytes + i, text.size() - i);
    // A byte that starts no well-formed sequence becomes one replacement character, and the walk
    // moves on by that single byte, so each broken byte is replaced on its own.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (length == 1) {
      const char c = text[i];
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        // Tab and line feed pass through unchanged, while every other C0 control and DEL fall to
        // the default branch and are replaced.
        case '\t':
        case '\n': out += c; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            out += "\xEF\xBF\xBD";
          } else {
            out += c;
          }
      }
    } else if (isControlCharacter(bytes + i)) {
      out += "\xEF\xBF\xBD";
    } else if (const unsigned point = codePoint(bytes + i, length);
               isFormatCharacter(point) || point == 0x2028 || point == 0x2029) {
      // Shown, not obeyed: a right-to-left override or a zero-width space in a name or a disk's
      // words would change what the text around it reads as.
      char shown[16];
      std::snprintf(shown, sizeof shown, point > 0xFFFF ? "\\U%08X" : "\\u%04X", point);
      out += shown;
    } else {
      // Any other well-formed multi-byte character is copied byte for byte.
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

// Encodes byte by byte, not by character, so each byte of a multi-byte character gets its own %XX
// in upper-case hex: "a+b@c" becomes "a%2Bb%40c", since '+' is 0x2B and '@' is 0x40.
std::string pathSegment(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

namespace {

// The bytes a file name keeps as they are; '/', '\\', quotes and spaces are not among them, so a
// kept name holds no directory separator and needs no quoting.
bool nameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// `text` of name bytes alone, each run of other bytes (or of other characters, when `keep` keeps
// characters beyond ASCII whole, but for controls and characters not shown) one '_', without '_', '.' or '-' at either end (no hidden file,
// no "..") and at most `most` characters.
std::string fileNamePart(const std::string& text, bool keep, std::size_t most) {
  std::string out;
  // Counts characters kept plus each '_' written, not bytes, so a two-byte character counts as one
  // toward `most`.
  std::size_t characters = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size() && characters < most;) {
    // A byte that starts no well-formed sequence is taken as one byte; nameByte refuses it and
    // `shown` is false for it, so it joins a run of '_'.
    const std::size_t length = std::max<std::size_t>(1, utf8SequenceLength(bytes + i, text.size() - i));
    unsigned point = 0;
    const std::string character = text.substr(i, length);
    // Only multi-byte characters can be shown: none that findHiddenCharacter reports, and no 0xC2
    // followed by 0x80 to 0x9F, which encode U+0080 to U+009F.
    const bool shown = length > 1 && findHiddenCharacter(character, point) == std::string::npos &&
                       !(bytes[i] == 0xC2 && bytes[i + 1] < 0xA0);  // no C1 control
    if (nameByte(text[i]) || (keep && shown)) {
      out.append(text, i, length);
      ++characters;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
      ++characters;
    }
    i += length;
  }
  // Trimming comes after the cap, so a name cut at `most` can end shorter still; ".._x" trims to
  // "x", and text of only '_', '.' and '-' gives "".
  const std::size_t first = out.find_first_not_of("_.-"), last = out.find_last_not_of("_.-");
  return first == std::string::npos ? "" : out.substr(first, last - first + 1);
}

}  // namespace

// Builds the name twice, once ASCII only and once keeping shown characters; filename* is added
// only when they differ. Licensee "Müller GmbH" with serial "A1" gives
// filename="M_ller_GmbH-A1.lic" and, when ü counts as shown,
// filename*=UTF-8''M%C3%BCller_GmbH-A1.lic.
std::string licenseDisposition(const std::string& licensee, const std::string& serial) {
  // The serial is taken ASCII only in both names and capped at 64 characters; when nothing is
  // left, its '-' is left out too.
  const std::string number = fileNamePart(serial, false, 64);
  const auto named = [&](bool keep) {
    const std::string part = fileNamePart(licensee, keep, kMostNamed);
    // An empty licensee part becomes "license", so no name is ever just "-A1.lic" or ".lic".
    return (part.empty() ? "license" : part) + (number.empty() ? "" : "-" + number) + ".lic";
  };
  const std::string ascii = named(false), full = named(true);
  // The quoted name needs no escaping: it holds only name bytes, the '-' and ".lic" added to them,
  // or "license".
  std::string header = "attachment; filename=\"" + ascii + "\"";
  if (full != ascii) {
    static const char kHex[] = "0123456789ABCDEF";
    header += "; filename*=UTF-8''";
    for (const char c : full) {
      const auto byte = static_cast<unsigned char>(c);
      // Each byte but name bytes is escaped, the bytes of a UTF-8 character one %XX each, as the
      // UTF-8'' form is read.
      header += nameByte(c) ? std::string(1, c) : std::string{'%', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  return header;
}

std::string csrfField(const std::string& csrf) {
  // The token is escaped because it sits inside a double-quoted attribute.
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + esc(csrf) + "\">";
}

// The signed-in header carries the sections, the user and a sign-out form; the other carries the
// logo, brand and aside. Head, title, h1 and footer are the same for both.
std::string page(const PageFrame& frame, const std::string& body) {
  std::string header;
  if (!frame.user.empty()) {
    struct Link {
      const char* section;
      const char* href;
      const char* label;
    };
    static const Link kLinks[] = {{"entitlements", "/entitlements", "Entitlements"},
                                  {"requests", "/requests", "Handle a request"},
                                  {"log", "/log", "Log"},
                                  {"users", "/users", "Users"}};
    std::string nav;
    for (const Link& link : kLinks) {
      // The Users link is left out for every role but "admin"; the link matching frame.section is
      // marked current for both the stylesheet and screen readers.
      if (std::string(link.section) == "users" && frame.role != "admin") continue;
      nav += std::string("<a href=\"") + link.href + "\"" +
             (frame.section == link.section ? " class=\"current\" aria-current=\"page\"" : "") + ">" +
             link.label + "</a>";
    }
    // Signing out is a POST form carrying the CSRF field, not a link; user and role are escaped,
    // while the brand here is fixed text.
    header = "<header><span class=\"brand\">Activation desk</span><nav>" + nav +
             "</nav><form class=\"who\" method=\"post\" action=\"/sign-out\">" + csrfField(frame.csrf) +
             "<span>" + esc(frame.user) + " <span class=\"role\">" + esc(frame.role) +
             "</span></span> <button type=\"submit\">Sign out</button></form></header>";
  } else {
    // The logo's address is escaped into a quoted src and left out when empty; aside goes in as it
    // is, since PageFrame takes it as HTML.
    header = "<header><span class=\"brand\">" +
             (frame.logo.empty() ? "" : "<img src=\"" + esc(frame.logo) + "\" alt=\"\">") + esc(frame.brand) +
             "</span>" + frame.aside + "</header>";
  }
  // lang, title and brand are escaped; body and footer go in unescaped, so they must already be
  // HTML. The title shows in the tab as "Log · Activation desk" and again as the h1.
  return "<!DOCTYPE html>\n<html lang=\"" + esc(frame.lang) + "\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" + esc(frame.title) + " · " + esc(frame.brand) + "</title>"
         "<link rel=\"stylesheet\" href=\"/static/desk.css\"></head><body>" + header +
         "<main><h1>" + esc(frame.title) + "</h1>" + body + "</main>" +
         (frame.footer.empty() ? "" : "<footer>" + frame.footer + "</footer>") + "</body></html>\n";
}

// Below 40rem wide the header wraps, tables scroll sideways, and a table with class cards shows
// each row as a card whose cells are labelled from data-label; its thead is clipped out of sight
// rather than removed, so screen readers still find it.
const char kDeskStylesheet[] = R"css(:root { color-scheme: light; --ink: #1d2330; --muted: #5b6475; --line: #d8dce4;
  --accent: #1f5fbf; --good: #1e7a3c; --bad: #b3261e; --paper: #ffffff; --wash: #f4f6f9; }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif;
  color: var(--ink); background: var(--wash); }
header { display: flex; align-items: center; gap: 1.5rem; padding: .6rem 1.5rem; background: var(--ink); color: #fff; }
header .brand { font-weight: 600; display: flex; align-items: center; gap: .6rem; min-width: 0; overflow-wrap: anywhere; }
header .brand img { height: 2rem; max-width: 8rem; object-fit: contain; background: #fff; border-radius: 3px; padding: 2px; }
header nav.languages { flex: 0 0 auto; margin-left: auto; gap: .8rem; }
header nav.languages a { color: #fff; }
main section.steps { background: var(--paper); border: 1px solid var(--line); padding: .2rem 1.2rem; margin: 1rem 0; }
main section.steps h2 { margin-top: .8rem; }
pre { background: var(--wash); border: 1px solid var(--line); padding: .5rem .7rem; white-space: pre-wrap; overflow-wrap: anywhere; }
footer { max-width: 72rem; margin: 0 auto 2rem; padding: 0 1.5rem; color: var(--muted); overflow-wrap: anywhere; }
header nav { display: flex; gap: 1rem; flex: 1; }
header nav a { color: #cfd6e4; text-decoration: none; padding: .2rem 0; }
header nav a.current, header nav a:hover { color: #fff; border-bottom: 2px solid #fff; }
header form.who { display: flex; align-items: center; gap: .6rem; margin: 0; min-width: 0; }
header form.who > span { min-width: 0; overflow-wrap: anywhere; }
header .role { color: #cfd6e4; font-size: .85em; }
header button { background: transparent; color: #fff; border: 1px solid #8a94a8; white-space: nowrap; }
main { max-width: 72rem; margin: 1.5rem auto; padding: 0 1.5rem; }
h1 { font-size: 1.5rem; margin: 0 0 1rem; }
h2 { font-size: 1.15rem; margin: 2rem 0 .6rem; }
a { color: var(--accent); }
table { border-collapse: collapse; width: 100%; background: var(--paper); border: 1px solid var(--line); }
th, td { text-align: left; padding: .45rem .7rem; border-bottom: 1px solid var(--line); vertical-align: top; }
th { background: var(--wash); font-weight: 600; font-size: .9em; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
td.when { white-space: nowrap; font-variant-numeric: tabular-nums; }
form#grant { margin-top: 1rem; }
.row input[type=text], .row input[type=search] { width: 16rem; }
a.code { white-space: nowrap; }
dd.notes { white-space: pre-wrap; overflow-wrap: anywhere; }
code, .code { font-family: "DejaVu Sans Mono", ui-monospace, monospace; font-size: .92em; overflow-wrap: anywhere; }
form { margin: 0; }
form.card, section.card { background: var(--paper); border: 1px solid var(--line); padding: 1rem 1.2rem; margin: 1rem 0; }
form.card label { display: block; margin: .5rem 0; }
form.card label span { display: block; font-size: .9em; color: var(--muted); }
.field-error { color: var(--bad); margin: -.3rem 0 .6rem; font-size: .9em; }
input[aria-invalid=true], textarea[aria-invalid=true] { border-color: var(--bad); }
input[type=text], input[type=password], input[type=search], input[type=number], select, textarea {
  font: inherit; padding: .35rem .5rem; border: 1px solid #767f8f; border-radius: 3px; width: 100%; max-width: 28rem; }
button { font: inherit; padding: .35rem .9rem; border-radius: 3px; border: 1px solid var(--accent);
  background: var(--accent); color: #fff; cursor: pointer; }
button.secondary { background: var(--paper); color: var(--accent); }
button.danger { background: var(--paper); color: var(--bad); border-color: var(--bad); }
.inline { display: inline; }
.row { display: flex; gap: .6rem; align-items: center; flex-wrap: wrap; }
.row.filters { align-items: flex-end; }
.filters label { display: flex; flex-direction: column; font-size: .9em; color: var(--muted); }
.filters label input, .filters label select { font-size: 15px; color: var(--ink); }
nav.pages { display: flex; gap: 1.2rem; margin: .6rem 0; flex-wrap: wrap; }
th a { color: inherit; }
.muted { color: var(--muted); }
.notice { padding: .8rem 1rem; margin: 1rem 0; border-left: 4px solid var(--accent); background: var(--paper); }
.granted, .verified { border-left-color: var(--good); }
.refused, .fault, .error { border-left-color: var(--bad); }
.badge { display: inline-block; padding: 0 .45rem; border-radius: 3px; font-size: .85em; background: var(--wash); border: 1px solid var(--line); }
.badge.bad { color: var(--bad); border-color: var(--bad); }
.badge.good { color: var(--good); border-color: var(--good); }
code.secret { overflow-wrap: anywhere; user-select: all; }
.machine code { white-space: nowrap; }
.machine + .fingerprints { font-size: .85em; color: var(--muted); margin-top: .2rem; }
td.details { max-width: 40rem; overflow-wrap: anywhere; }
table#licenses a.code { white-space: normal; overflow-wrap: anywhere; }
details.raw summary { font-size: .85em; color: var(--muted); cursor: pointer; }
details.raw code { display: block; font-size: .85em; }
dl.terms { display: grid; grid-template-columns: max-content minmax(0, 1fr); gap: .3rem 1.2rem; background: var(--paper);
  border: 1px solid var(--line); padding: 1rem 1.2rem; margin: 0; }
dl.terms dt { color: var(--muted); }
dl.terms dd { margin: 0; overflow-wrap: anywhere; }
@media (max-width: 40rem) {
  header { flex-wrap: wrap; gap: .3rem 1rem; padding: .6rem 1rem; }
  header nav { order: 3; flex-basis: 100%; flex-wrap: wrap; }
  header form.who { flex-wrap: wrap; }
  .filters label { flex: 1 1 100%; }
  main, footer { padding: 0 1rem; }
  table { display: block; overflow-x: auto; }
  /* A table of rows with forms in them is read as one card a row, each cell named. */
  table.cards, table.cards tbody, table.cards tr, table.cards td { display: block; }
  table.cards thead { position: absolute; width: 1px; height: 1px; overflow: hidden; clip-path: inset(50%); }
  table.cards tr { padding: .5rem 0; border-bottom: 1px solid var(--line); }
  table.cards tr:last-child { border-bottom: 0; }
  table.cards td { border: 0; padding: .15rem 1rem; }
  table.cards td.lead { font-weight: 600; }
  table.cards td.num { text-align: left; }
  table.cards td[data-label]::before { content: attr(data-label) ": "; color: var(--muted); }
  /* A cell with nothing in it (an event about no entitlement) is left out of its card. */
  table.cards td:empty { display: none; }
  .row input[type=text], .row input[type=search] { width: 100%; }
  .filters label input[type=text], .filters label input[type=search] { width: 100%; }
}
)css";
