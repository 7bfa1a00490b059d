// Entry of every engine test program. The process-wide runtime's io threads are stopped
// before main returns: a connection, timer or health check a test left behind would otherwise
// go on running while the static objects it reads are destroyed. SIGPIPE is ignored, as the
// engine's programs ignore it: a relay that splices into a socket its peer has reset gets
// EPIPE back instead of the signal ending the whole test program.

#include <gtest/gtest.h>

#include <csignal>

#include "common/base/async.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  lunvo::StopDefaultRuntime();
  return rc;
}
