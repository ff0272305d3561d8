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

// True when `program` is an executable file found in PATH.
bool programInPath(const std::string& program);
