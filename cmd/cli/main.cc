// cli <game>: creates a game of that kind on the game manager service at
// localhost:50051, plays it once and prints "[<id>] <outcome>".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "cmd/cli/driver.h"

int main(int argc, char** argv) {
  // Standard descriptors that the caller left closed are opened on /dev/null,
  // so that no socket can take their numbers and receive our output lines.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) {
      int n = open("/dev/null", O_RDWR);
      if (n >= 0 && n != fd) {
        dup2(n, fd);
        close(n);
      }
    }
  }
  // Writing to a closed pipe must fail quietly: output failures are ignored.
  signal(SIGPIPE, SIG_IGN);
  return cli::Run(std::span<const char* const>(argv, static_cast<size_t>(argc)));
}
