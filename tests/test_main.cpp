// Test entry: one process-wide runtime, as in the daemon: servers made without a runtime of
// their own and `Context` deadlines use its threads, and it is joined when the tests end.
#include <gtest/gtest.h>

#include "lib/core/runtime/runtime.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tarvo::Runtime runtime(tarvo::Runtime::Options{.process_wide = true});
  return RUN_ALL_TESTS();
}
