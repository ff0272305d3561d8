// SPDX-License-Identifier: Apache-2.0
// What a browser posts: form fields, URL-encoded or multipart (with files), and cookies. Every
// parser takes the whole (already capped) body and refuses what it does not understand.
#pragma once

#include <map>
#include <string>

struct FormField {
  std::string value;
  std::string filename;  // for a file: the name the browser gave ("" for none)
  bool file = false;
};

using Form = std::map<std::string, FormField>;

// Decodes %XX and '+' of application/x-www-form-urlencoded. False for a broken %-escape.
bool urlDecode(const std::string& text, std::string& out);

// Reads the body by its Content-Type: application/x-www-form-urlencoded or multipart/form-data.
// A name given twice keeps its first value. False with `error` set for another type or a
// malformed body.
bool parseForm(const std::string& contentType, const std::string& body, Form& form, std::string& error);

// The value of the cookie `name` in a Cookie header, or "".
std::string cookieValue(const std::string& header, const std::string& name);

// The media type of a Content-Type header, in lower case and without parameters.
std::string mediaType(const std::string& contentType);
