// SPDX-License-Identifier: Apache-2.0
// What the tools say about a command line that getopt_long refused.
#pragma once

#include <getopt.h>

#include <string>

// "--NAME" of the long option whose value is `value` in `options` (ended by a null name), or ""
// when none has it.
std::string longOptionName(int value, const option* options);

// The sentence for getopt_long's `result` ':' (an option without its argument) or '?' (an unknown
// option, or an argument given to an option that takes none), with `optopt` as getopt_long left
// it and `word` the command line's word it stopped at. Options are named in full; anything taken
// from the command line is shown escaped.
std::string optionFault(int result, int optopt, const char* word, const option* options);
