// Peak memory of one piece of work, measured in a child process so that
// nothing else of the test's process counts.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace reedrpc::testing {

// Runs `run(setup())` in a child process, so that the peak resident memory
// it adds to what `setup` made is its own; `Out` is a plain struct with a
// `peak_growth` member. The child starts with the forking thread alone:
// `run` makes whatever threads it needs.
template <class Out, class Setup, class Run>
Out InChild(Setup setup, Run run) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto state = setup();
    malloc_trim(0);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    Out o = run(state);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    o.peak_growth = (after.ru_maxrss - before.ru_maxrss) * 1024;
    ssize_t written = write(fds[1], &o, sizeof o);
    _exit(written == sizeof o ? 0 : 1);
  }
  close(fds[1]);
  Out o{};
  bool got = read(fds[0], &o, sizeof o) == sizeof o;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(got && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return o;
}

}  // namespace reedrpc::testing
