// The text form of the command channel's enum values, as messages and log lines show them:
// the value's name ("FuncInstall", "TransferScreenshot"), or its decimal digits ("12") for a
// number that the enum does not define (a newer broker may send one).
#pragma once

#include <string>

namespace tarvo::grpcx {

std::string FuncText(int value);
std::string TransferText(int value);
std::string StatusText(int value);

}  // namespace tarvo::grpcx
