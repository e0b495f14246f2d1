/*
 * Reports the compiler by joining "g++ " with its __VERSION__ literal.
 */
#include "lib/core/build/build.h"

namespace tarvo::build {

const char* ToolchainVersion() { return "g++ " __VERSION__; }

}  // namespace tarvo::build
