/*
 * Looks numbers up in the generated protobuf enum descriptors; the three public functions differ
 * only in the descriptor they pass.
 */
#include "lib/microservice/transport/grpc/enum_text.h"

#include <google/protobuf/descriptor.h>

#include "gmod/gmod.pb.h"

namespace tarvo::grpcx {
namespace {

std::string EnumText(const google::protobuf::EnumDescriptor* type, int value) {
  // Null for an undefined number; among aliases, the value defined first wins.
  const auto* v = type->FindValueByNumber(value);
  return v ? v->name() : std::to_string(value);
}

}  // namespace

std::string FuncText(int value) { return EnumText(gmod::Func_descriptor(), value); }
std::string TransferText(int value) { return EnumText(gmod::Transfer_descriptor(), value); }
std::string StatusText(int value) { return EnumText(gmod::Status_descriptor(), value); }

}  // namespace tarvo::grpcx
