/*
 * Gives the fixed text for a websocket error code. Both lookups end in one table keyed by decimal
 * text, the numeric one after converting its code.
 */
#include "lib/microservice/transport/websocket/wserror/messages.h"

namespace tarvo::wserror {

const std::map<std::string, std::string, std::less<>>& ErrorMessages() {
  // Built on the first call and kept until the process exits, so the views handed out by
  // `ErrorMessage` stay valid after it returns.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"0", "Ok"},
      {"101", "Error"},
      {"102", "JSON parsing error"},
      {"103", "Task has stopped working"},
      {"104", "Service busy"},
      {"105", "No such active task"},
      {"106", "No such function"},
      {"107", "File handling problem"},
      {"108", "Problem with configuration"},
      {"109", "Duplicate task ID"},
      {"110", "Too many consecutive inputs to task"},
      {"111", "Internal error (Type mismatch)"},
      {"112", "Error occurred while parsing csv"},
      {"113", "Problem with connecting to device"},
      {"114", "Invalid input parameters for transaction"},
      {"115", "Error occurred while parsing XML"},
      {"116", "Failed to start transaction"},
      {"117", "Transaction encountered an error"},
      {"118", "Batch settlement required"},
      {"119", "Transaction already in progress"},
  };
  return table;
}

std::optional<std::string_view> ErrorMessage(std::string_view code) {
  const auto& table = ErrorMessages();
  // `std::less<>` lets the view be compared without building a string. The match is on exact text:
  // "0101" does not find "101".
  if (auto it = table.find(code); it != table.end()) return std::string_view(it->second);
  return std::nullopt;
}

std::optional<std::string_view> ErrorMessage(errors::ErrorCode code) {
  return ErrorMessage(std::to_string(code.value()));
}

}  // namespace tarvo::wserror
