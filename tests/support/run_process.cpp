#include "support/run_process.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace {

[[noreturn]] void execChild(const std::vector<std::string>& argv, int outFd, Stderr stderrMode) {
  dup2(outFd, STDOUT_FILENO);
  if (stderrMode == Stderr::kMerge) dup2(outFd, STDERR_FILENO);
  close(outFd);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

}  // namespace

ProcessRun runProcess(const std::vector<std::string>& argv, Stderr stderrMode) {
  if (argv.empty()) throw std::invalid_argument("runProcess: no program");
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(pipeFds[0]);
    execChild(argv, pipeFds[1], stderrMode);
  }
  close(pipeFds[1]);
  ProcessRun run;
  char chunk[4096];
  ssize_t count;
  while ((count = read(pipeFds[0], chunk, sizeof chunk)) > 0) run.out.append(chunk, count);
  close(pipeFds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

bool programInPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    struct stat info;
    std::string candidate = dir + "/" + program;
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}
