// SPDX-License-Identifier: Apache-2.0
// The styled JSON text of an object whose members are all strings: "{", one member a line indented
// by three spaces as `"name" : "value"` in ascending byte order of the names, "}" and a newline.
#pragma once

#include <map>
#include <string>

using StringMembers = std::map<std::string, std::string>;

// `text` in double quotes. Quote and backslash are escaped, backspace, form feed, newline, carriage
// return and tab become \b \f \n \r \t, other bytes below 0x20 become \u00XX with upper-case
// digits; every other byte, 0x7F and 0x80 and above included, is copied unchanged.
std::string quoteJsonString(const std::string& text);

// The styled rendering of `members`; an object without members renders as "{}" and a newline.
std::string renderStyledObject(const StringMembers& members);
