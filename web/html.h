// SPDX-License-Identifier: Apache-2.0
// The desk's HTML: one escaping function for everything shown, the frame of every page, and its
// one stylesheet. Pages hold no script and no inline style.
#pragma once

#include <cstddef>
#include <string>

// `text` for HTML text or a quoted attribute: & < > " ' escaped, and each control character but
// tab and line feed, and each byte that is not UTF-8, shown as U+FFFD.
std::string esc(const std::string& text);

struct PageFrame {
  std::string title;
  std::string user, role;  // "" for a page that needs no sign-in
  std::string csrf;        // the session's, for the sign-out form
  std::string section;     // which link of the header is the current page's
  // The customers' pages: their language, the name in the header and the title, a logo's
  // address beside it, and HTML at the header's end (the switch of language).
  std::string lang = "en";
  std::string brand = "Activation desk";
  std::string logo;
  std::string aside;
  std::string footer;      // HTML after the page's own, "" for none
};

// A whole page: the header (when signed in: the sections, who is signed in, sign out) around
// `body`, which is HTML already.
std::string page(const PageFrame& frame, const std::string& body);

// `text` as one segment of a URL's path: every byte but letters, digits and - . _ ~ as %XX (a
// user's name may hold '+' and '@').
std::string pathSegment(const std::string& text);

// The Content-Disposition header of a license downloaded, named after its licensee and serial
// ("Example_GmbH-SERIAL.lic"): the name only of letters, digits, '-', '_' and '.', the
// licensee's part at most kMostNamed bytes of it (a run of anything else one '_'; "license" when
// nothing is left), and, when the licensee holds characters beyond ASCII, the name with them as
// filename*=UTF-8''... (percent-encoded, at most kMostNamed characters of the licensee).
constexpr std::size_t kMostNamed = 60;
std::string licenseDisposition(const std::string& licensee, const std::string& serial);

// A hidden field carrying the session's token against cross-site forms.
std::string csrfField(const std::string& csrf);

extern const char kDeskStylesheet[];
