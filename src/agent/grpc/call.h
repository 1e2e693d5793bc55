// One call as the caller's thread and the connection's event loop share it. The caller queues
// outgoing bytes and waits; the loop moves the bytes to the stream and settles the outcome.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/grpc/channel.h"
#include "agent/grpc/framing.h"

namespace agent::grpc {

class Transport;

// Bytes of one stream that may wait for the server's flow-control window: a write returns only
// once what it leaves queued fits in this, so a slow or stalled server holds the writer up
// instead of making the stream grow.
inline constexpr size_t kStreamBufferBytes = 16 * 1024;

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
  bool draining = false;    // the server sent GOAWAY: the call ends on its connection
  int writersWaiting = 0;
  // Accounting of a client stream's messages, in bytes of the framed stream since it began.
  uint64_t appended = 0;           // queued by the caller
  uint64_t written = 0;            // written to the connection's socket
  std::deque<uint64_t> unwritten;  // where each accepted message not yet written ends
  size_t lost = 0;                 // set when done: accepted messages that were never written
  bool lossReported = false;       // `lost` went into a failure the caller was given
  std::string response;            // the first answer message, when done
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
  // The connection wrote `n` more bytes of this stream to its socket. Takes `mu`.
  void creditWritten(size_t n);

  // Settles the call once; later outcomes are ignored. Takes `mu`.
  void finish(Status status);
};

}  // namespace agent::grpc
