// Test entry: the signal mask is set before any thread starts, as in the daemon.
#include <gtest/gtest.h>

#include "lib/microservice/server/signals.h"

int main(int argc, char** argv) {
  tarvo::server::BlockStopSignals();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
