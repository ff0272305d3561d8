// SPDX-License-Identifier: Apache-2.0
#include "support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace {

// Runs only in the forked child and never returns: either execvp replaces the process or the child
// exits.
[[noreturn]] void execChild(const std::vector<std::string>& argv, int outFd, int errFd,
                            Stderr stderrMode) {
  dup2(outFd, STDOUT_FILENO);
  // With kInherit neither dup2 runs, so the child writes its errors wherever the test process
  // does.
  if (stderrMode == Stderr::kMerge) dup2(outFd, STDERR_FILENO);
  if (stderrMode == Stderr::kCapture) dup2(errFd, STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The pipes were made O_CLOEXEC, so the original ends close at exec; the dup2 copies on
  // descriptors 1 and 2 do not carry the flag and survive.
  execvp(args[0], args.data());
  // _exit skips the atexit handlers and stdio buffers copied from the parent; the parent then
  // reads status 127.
  _exit(127);
}

// Reads both pipes to their end, whichever has something, so that neither can fill up and stall
// the child.
void drain(int outFd, int errFd, ProcessRun& run) {
  // poll ignores negative descriptors, which is how a finished pipe drops out while the other is
  // still read.
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  char chunk[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t count = read(fds[i].fd, chunk, sizeof chunk);
      if (count > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
}

bool isExecutableFile(const std::string& path) {
  struct stat info;
  // S_ISREG rules out directories, which access(X_OK) would accept because they are searchable.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

ProcessRun runProcess(const std::vector<std::string>& argv, Stderr stderrMode) {
  if (argv.empty()) throw std::invalid_argument("runProcess: no program");
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps these pipe ends out of any program exec'd from this process.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) execChild(argv, outPipe[1], errPipe[1], stderrMode);
  // The parent must drop its write ends, or drain would never see end of file, since the parent
  // itself would still hold a writer.
  close(outPipe[1]);
  close(errPipe[1]);
  ProcessRun run;
  drain(outPipe[0], errPipe[0], run);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A normal exit gives its code, 127 when execvp failed in the child. Death by a signal gives -1.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

const std::vector<std::string>& targetEmulator() {
  // TARGET_EMULATOR_WORDS expands to a comma-separated list of string literals and may be empty,
  // giving no words.
  static const std::vector<std::string> words = {TARGET_EMULATOR_WORDS};
  return words;
}

std::vector<std::string> onTarget(std::vector<std::string> argv) {
  // The emulator words come first; for example {"prog","-x"} under {"qemu-arm","-L","/x"} becomes
  // {"qemu-arm","-L","/x","prog","-x"}.
  argv.insert(argv.begin(), targetEmulator().begin(), targetEmulator().end());
  return argv;
}

std::string pathOfProgram(const std::string& program) {
  // A name holding a slash is taken as a path and never searched.
  if (program.find('/') != std::string::npos) return isExecutableFile(program) ? program : "";
  const char* path = std::getenv("PATH");
  // Without PATH, a fixed list of system folders is searched in order.
  std::istringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + program;
    if (isExecutableFile(candidate)) return candidate;
  }
  return "";
}

bool programInPath(const std::string& program) {
  // A name holding a slash gives false even when it names an executable file.
  return program.find('/') == std::string::npos && !pathOfProgram(program).empty();
}
