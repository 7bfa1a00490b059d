// Entry of every engine test program. The process-wide runtime's io threads are stopped
// before main returns: a connection, timer or health check a test left behind would otherwise
// go on running while the static objects it reads are destroyed.

#include <gtest/gtest.h>

#include "common/base/async.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  lunvo::StopDefaultRuntime();
  return rc;
}
