// One call as the caller's thread and the connection's event loop share it. The caller queues
// outgoing bytes and waits; the loop moves the bytes to the stream and settles the outcome.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/grpc/channel.h"
#include "agent/grpc/framing.h"

namespace agent::grpc {

class Transport;

// Outgoing bytes queued on one stream beyond which a writer waits for room.
inline constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;

struct Call {
  enum class Phase { kPending, kStarted, kDone };

  std::string method;
  Metadata metadata;

  // Guarded by `mu`: shared between the caller and the loop.
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::kPending;
  bool started = false;     // a stream was opened for the call, whatever happened next
  Status outcome;           // set when done
  std::string out;          // framed messages not yet handed to the stream
  size_t outOffset = 0;     // bytes of `out` already handed over
  bool halfClosed = false;  // no more messages after `out`
  int writersWaiting = 0;
  std::string response;  // the first answer message, when done
  size_t responseCount = 0;

  std::atomic<bool> resumePosted{false};

  // Loop thread only.
  std::shared_ptr<Transport> transport;
  int32_t streamId = -1;
  bool deferred = false;
  MessageReader reader;
  int httpStatus = 0;
  std::optional<std::string> grpcStatus;
  std::string grpcMessage;
  size_t headerBytes = 0;
  std::optional<Status> localError;

  size_t queuedBytes() const { return out.size() - outOffset; }

  // Settles the call once; later outcomes are ignored. Takes `mu`.
  void finish(Status status);
};

}  // namespace agent::grpc
