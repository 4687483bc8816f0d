// Runs a scenario in a forked child so the product's module globals start as
// a freshly loaded image has them; the child reports one outcome string.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace testsupport {

struct IsolatedResult {
  bool Exited = false;   // the child ended normally (no crash, no abort)
  int ExitCode = -1;
  int Signal = 0;
  std::string Outcome;   // what the child wrote
};

inline IsolatedResult RunIsolated(const std::function<std::string()> &Body) {
  IsolatedResult Result;
  int Pipe[2];
  if (pipe(Pipe) != 0) {
    return Result;
  }
  pid_t Child = fork();
  if (Child == 0) {
    close(Pipe[0]);
    std::string Out = Body();
    size_t Done = 0;
    while (Done < Out.size()) {
      ssize_t N = write(Pipe[1], Out.data() + Done, Out.size() - Done);
      if (N <= 0) {
        break;
      }
      Done += static_cast<size_t>(N);
    }
    close(Pipe[1]);
    _exit(0);
  }
  close(Pipe[1]);
  char Buffer[4096];
  ssize_t N;
  while ((N = read(Pipe[0], Buffer, sizeof(Buffer))) > 0) {
    Result.Outcome.append(Buffer, static_cast<size_t>(N));
  }
  close(Pipe[0]);
  int Status = 0;
  waitpid(Child, &Status, 0);
  if (WIFEXITED(Status)) {
    Result.Exited = true;
    Result.ExitCode = WEXITSTATUS(Status);
  } else if (WIFSIGNALED(Status)) {
    Result.Signal = WTERMSIG(Status);
  }
  return Result;
}

}  // namespace testsupport
