// SPDX-License-Identifier: Apache-2.0
// The vendor's settings of the customers' page, read once when the desk starts from a file of
// `key = value` lines (activation-desk(1), "The customers' page"): the vendor's name, its logo,
// its support address and the product's instructions, in English and in Chinese.
#pragma once

#include <cstddef>
#include <string>

#include "web/customer_words.h"

// A text in English with, when given, its Chinese.
struct PageText {
  std::string english, chinese;
  bool empty() const { return english.empty() && chinese.empty(); }
  // The text for `language`: its own, else the English.
  const std::string& in(Language language) const {
    return language == Language::kChinese && !chinese.empty() ? chinese : english;
  }
};

struct CustomerPage {
  bool configured = false;  // false: the generic page, naming no vendor
  PageText vendor;
  std::string support;      // an e-mail address or an http(s) URL; "" for none
  std::string logo;         // the image's bytes; "" for none
  std::string logoType;     // its Content-Type
  PageText requestSteps, installSteps, checkSteps;
};

constexpr std::size_t kMaxCustomerPageFile = 64 * 1024;
constexpr std::size_t kMaxLogo = 256 * 1024;

// Reads the file at `path` into `page`; false with `error` naming the file, and the line when one
// is at fault. A logo named by a relative path is found beside the file.
bool readCustomerPage(const std::string& path, CustomerPage& page, std::string& error);

// The Content-Type of a PNG, JPEG or SVG image by its first bytes; "" for anything else.
std::string imageType(const std::string& bytes);

// `support` as a link: mailto: for an e-mail address. HTML.
std::string supportLink(const std::string& support);

// A text of the configuration as HTML: paragraphs between empty lines, the lines of one kept
// apart, and lines indented by a space more than the rest shown as they are, in monospace.
std::string textHtml(const std::string& text);
