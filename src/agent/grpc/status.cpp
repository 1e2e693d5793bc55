// Names of states and codes as gRPC spells them, and the text of a failed call.
#include <array>

#include "agent/grpc/channel.h"

namespace agent::grpc {

// The switch has no default, so a compiler that checks enum switches can point out a state without
// a name. A value outside the enum reaches the last return.
std::string_view stateName(ConnectivityState state) {
  switch (state) {
    case ConnectivityState::kIdle:
      return "IDLE";
    case ConnectivityState::kConnecting:
      return "CONNECTING";
    case ConnectivityState::kReady:
      return "READY";
    case ConnectivityState::kTransientFailure:
      return "TRANSIENT_FAILURE";
    case ConnectivityState::kShutdown:
      return "SHUTDOWN";
  }
  return "INVALID_STATE";
}

// The code's number is the index into the table, so the order of the names must follow the enum:
// 14 gives "Unavailable".
std::string_view codeName(StatusCode code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // A negative value turns into a huge index and so gets "Unknown" as well.
  auto index = static_cast<size_t>(code);
  return index < kNames.size() ? kNames[index] : "Unknown";
}

std::string Status::text() const {
  if (ok()) return std::string();
  return "rpc error: code = " + std::string(codeName(code)) + " desc = " + message;
}

}  // namespace agent::grpc
