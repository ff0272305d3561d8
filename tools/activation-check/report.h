// SPDX-License-Identifier: Apache-2.0
// activation-check's report of a result: for people, or as one JSON object.
#pragma once

#include <string>

#include "activation/check.h"

// The license file checked, as the tool read it: what the verdict's sentence names.
struct CheckedFile {
  std::string path;        // as given
  bool read = false;       // its bytes are `text`
  std::string text;
  std::string unreadable;  // why it could not be read, when it was not
};

// The verdict in words, one sentence without its newline: it names the file and, once the license
// in it could be taken apart, the id of the key it names; then what the verdict means for it (the
// date it ends or ended, the key this build does not trust and those it does, the fault found).
std::string verdictSentence(const activation_check_result& result, const CheckedFile& file);

// The verdict in one line (its name first, as a script reads it); the verdict's sentence; a line
// when the check ran outside the machine's initial user namespace, or that could not be told;
// then, when the payload was read, the licensee (quoted and escaped as shownString writes it),
// serial, validity, features and the component table. Each line ends in a newline.
std::string textReport(const activation_check_result& result, const CheckedFile& file);

// The same as one JSON object on one line, ending in a newline, with the user namespace always.
// Members the license did not yield are left out.
std::string jsonReport(const activation_check_result& result);
