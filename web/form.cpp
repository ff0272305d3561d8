// SPDX-License-Identifier: Apache-2.0
#include "web/form.h"

#include <cctype>

namespace {

// Returns -1 for any byte that is not a hex digit, which urlDecode treats as a broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Only spaces and tabs are trimmed. A text made only of them becomes "".
std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The parameter `name` of a header value such as `form-data; name="x"; filename="y"`; found
// tells whether it is there at all.
std::string parameter(const std::string& header, const std::string& name, bool& found) {
  // The search starts at the first ';', so the leading value such as `form-data` is never taken as
  // a parameter. Keys are lowercased and compared with `name` as given, so callers pass it in
  // lower case. The first match wins.
  found = false;
  std::size_t at = header.find(';');
  while (at != std::string::npos) {
    std::size_t start = header.find_first_not_of(" \t", at + 1);
    if (start == std::string::npos) break;
    const std::size_t equals = header.find('=', start);
    if (equals == std::string::npos) break;
    const std::string key = lower(trimmed(header.substr(start, equals - start)));
    std::string value;
    std::size_t next;
    // In a quoted value a backslash takes the next byte literally. An unclosed quote runs to the
    // end of the header, and the search for the next ';' then ends the loop.
    if (equals + 1 < header.size() && header[equals + 1] == '"') {
      std::size_t i = equals + 2;
      for (; i < header.size() && header[i] != '"'; ++i) {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i];
      }
      next = header.find(';', i);
    } else {
      next = header.find(';', equals);
      value = trimmed(header.substr(equals + 1, next == std::string::npos ? std::string::npos
                                                                          : next - equals - 1));
    }
    if (key == name) {
      found = true;
      return value;
    }
    at = next;
  }
  return "";
}

// The loop runs while start <= size so that a last pair after the final '&' is read. Empty pairs
// are skipped, and a name without '=' gets an empty value. For example, "a=1&&b" gives a = "1" and
// b = "".
bool parseUrlEncoded(const std::string& body, Form& form, std::string& error) {
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      std::string name, value;
      if (!urlDecode(pair.substr(0, equals), name) ||
          (equals != std::string::npos && !urlDecode(pair.substr(equals + 1), value))) {
        error = "the form holds a broken %-escape";
        return false;
      }
      FormField field;
      field.value = std::move(value);
      form.emplace(std::move(name), std::move(field));
    }
    start = end + 1;
  }
  return true;
}

// Boundaries that are empty or longer than 70 bytes are refused. Fields read before a failure stay
// in `form`.
bool parseMultipart(const std::string& contentType, const std::string& body, Form& form,
                    std::string& error) {
  bool found = false;
  const std::string boundary = parameter(contentType, "boundary", found);
  if (!found || boundary.empty() || boundary.size() > 70) {
    error = "the multipart form names no usable boundary";
    return false;
  }
  const std::string dashes = "--" + boundary;
  const std::string delimiter = "\r\n" + dashes;
  // The preamble may be empty: the first delimiter then starts the body without its CRLF.
  std::size_t at = body.compare(0, dashes.size(), dashes) == 0 ? 0 : body.find(delimiter);
  if (at == std::string::npos) {
    error = "the multipart form holds no part";
    return false;
  }
  // This moves past the delimiter to the two bytes that say whether another part follows.
  at += at == 0 ? dashes.size() : delimiter.size();
  for (;;) {
    if (body.compare(at, 2, "--") == 0) return true;  // the closing delimiter
    // After a delimiter comes either "--", which closes the form, or CRLF then a part's headers.
    // Anything else is malformed.
    if (body.compare(at, 2, "\r\n") != 0) break;
    at += 2;
    const std::size_t headersEnd = body.find("\r\n\r\n", at);
    if (headersEnd == std::string::npos) break;
    std::string disposition;
    // Only Content-Disposition is kept. If it appears more than once, the last one wins.
    for (std::size_t line = at; line < headersEnd;) {
      std::size_t eol = body.find("\r\n", line);
      if (eol == std::string::npos || eol > headersEnd) eol = headersEnd;
      const std::string header = body.substr(line, eol - line);
      const std::size_t colon = header.find(':');
      if (colon != std::string::npos && lower(trimmed(header.substr(0, colon))) == "content-disposition") {
        disposition = trimmed(header.substr(colon + 1));
      }
      line = eol + 2;
    }
    const std::size_t contentStart = headersEnd + 4;
    // The content ends where the next CRLF and "--boundary" begin, so the CRLF before the
    // delimiter is not part of the value.
    const std::size_t contentEnd = body.find(delimiter, contentStart);
    if (contentEnd == std::string::npos) break;
    if (lower(disposition.substr(0, 9)) != "form-data") break;
    bool named = false, hasFile = false;
    std::string name = parameter(disposition, "name", named);
    FormField field;
    field.filename = parameter(disposition, "filename", hasFile);
    field.file = hasFile;
    field.value = body.substr(contentStart, contentEnd - contentStart);
    // A part without a name fails the whole form rather than being skipped.
    if (!named) break;
    form.emplace(std::move(name), std::move(field));
    at = contentEnd + delimiter.size();
  }
  error = "the multipart form is malformed";
  return false;
}

}  // namespace

// `out` is cleared first. '+' becomes a space and %XX becomes that byte, so "a%2Bb" gives "a+b". A
// '%' without two hex digits after it, as in "%4", fails.
bool urlDecode(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) return false;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return true;
}

// The part before the first ';', trimmed and lowercased. For example, "Multipart/Form-Data;
// boundary=x" gives "multipart/form-data".
std::string mediaType(const std::string& contentType) {
  return lower(trimmed(contentType.substr(0, contentType.find(';'))));
}

// `form` is cleared first, so no field from an earlier call survives, even when parsing fails.
bool parseForm(const std::string& contentType, const std::string& body, Form& form, std::string& error) {
  form.clear();
  const std::string type = mediaType(contentType);
  if (type == "application/x-www-form-urlencoded") return parseUrlEncoded(body, form, error);
  if (type == "multipart/form-data") return parseMultipart(contentType, body, form, error);
  error = "the body is not a form";
  return false;
}

// The name is compared exactly, case included, and the first match wins. The value is returned as
// written, with no decoding. A cookie that is absent and one with an empty value both give "".
std::string cookieValue(const std::string& header, const std::string& name) {
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    const std::string pair = trimmed(header.substr(start, end - start));
    const std::size_t equals = pair.find('=');
    if (equals != std::string::npos && pair.substr(0, equals) == name) return pair.substr(equals + 1);
    start = end + 1;
  }
  return "";
}
