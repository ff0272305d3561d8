// SPDX-License-Identifier: Apache-2.0
// Running a program to completion and collecting what it printed and how it ended.
#pragma once

#include <string>
#include <vector>

struct ProcessRun {
  std::string out;  // standard output, and standard error too when merged
  std::string err;  // standard error when captured apart
  int status = -1;  // exit status; -1 when the process was killed by a signal or could not start
};

enum class Stderr { kInherit, kMerge, kCapture };

// Runs `argv` (argv[0] searched in PATH when it holds no "/") and waits for it.
ProcessRun runProcess(const std::vector<std::string>& argv, Stderr stderrMode = Stderr::kInherit);

// The words that start a program built here: in a build for another architecture the emulator
// and its options (CMAKE_CROSSCOMPILING_EMULATOR), otherwise none.
const std::vector<std::string>& targetEmulator();

// `argv` of a program built here, as it must be started on this machine: through the emulator
// in a build for another architecture, as it is otherwise.
std::vector<std::string> onTarget(std::vector<std::string> argv);

// The executable file `program` names: itself when it holds a "/", otherwise the first one found
// in PATH; "" when there is none.
std::string pathOfProgram(const std::string& program);

// True when `program` is an executable file found in PATH.
bool programInPath(const std::string& program);
