// The collector connection: a gRPC client over HTTP/2 (prior knowledge, plaintext) that owns one
// connection, runs it on an event-loop thread of its own, and takes calls from any thread. Its
// rooms: the connector (connector.h) dials and shakes hands, the core (connection_core.h) keeps
// the states, the backoff and the waiting calls, the transport (transport.h) speaks HTTP/2 on one
// connection, and channel.cpp is the blocking interface below.
//
// Calls fail fast: in TRANSIENT_FAILURE a call fails at once with UNAVAILABLE and the last
// connection error; in IDLE it starts a connection attempt and, like a call made in CONNECTING,
// waits for that attempt's outcome. Calls have no deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/proxy.h"

namespace agent::grpc {

enum class ConnectivityState { kIdle, kConnecting, kReady, kTransientFailure, kShutdown };

// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN".
std::string_view stateName(ConnectivityState state);

// The gRPC status codes.
enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "OK", "Canceled", "Unknown", ..., "Unauthenticated": gRPC's names of the codes.
std::string_view codeName(StatusCode code);

struct Status {
  StatusCode code = StatusCode::kOk;
  std::string message;

  bool ok() const { return code == StatusCode::kOk; }
  // "rpc error: code = Unavailable desc = <message>"; empty for OK.
  std::string text() const;
};

// Metadata of one call, sent as HTTP/2 header fields (names in lower case).
using Metadata = std::vector<std::pair<std::string, std::string>>;

// A client-streaming call. Used by one thread at a time.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  // Queues one serialized message and returns once what the stream holds unsent fits its small
  // buffer: the server's flow-control window, and a socket that it drains, pace the caller. Fails
  // once the stream or its connection has ended.
  //
  // A message is sent once its bytes are all written to the connection's socket. The first
  // failure given to the caller (by `write` or `closeAndReceive`) names the messages it had
  // accepted that the end kept from being sent: "... (3 accepted messages were not sent)".
  virtual Status write(std::string message) = 0;
  // Half-closes the stream and waits for the server's answer and final status. On OK,
  // `receivedMessage` tells whether an answer message came (false: the plain end of the stream).
  // A server that ends the stream with OK before every accepted message was sent fails it.
  virtual Status closeAndReceive(std::string* response, bool* receivedMessage) = 0;
};

// The proxy lookup for an address on TCP, given as "host:port": nullopt to go direct.
using ProxyLookup = std::function<base::Result<std::optional<net::ProxyTarget>>(
    std::string_view urlScheme, std::string_view hostPort)>;

// Knobs that the program leaves at their defaults; tests change them to stay fast and to
// stand in for the environment.
struct ChannelOptions {
  // How an address on TCP finds its proxy; looked up as an "https" request to that address.
  ProxyLookup proxyLookup = net::proxyFor;
  // The least time one connection attempt may take; the current backoff delay when longer.
  std::chrono::milliseconds minConnectTimeout = std::chrono::seconds(20);
  // Whether `create` starts the loop thread and the first connection attempt; when false,
  // `connect` does (the program's start binds its endpoint first).
  bool connectAtCreation = true;
};

class Channel {
 public:
  virtual ~Channel() = default;

  // Parses the target and, unless told otherwise, starts the first connection attempt in the
  // background without waiting. Fails only for a target that cannot be read.
  static base::Result<std::shared_ptr<Channel>> create(const std::string& target);
  static base::Result<std::shared_ptr<Channel>> create(const std::string& target,
                                                       ChannelOptions options);

  // Starts the loop thread and the first connection attempt in the background, without waiting,
  // when `create` has not; once only.
  virtual void connect() {}

  virtual ConnectivityState state() = 0;

  // A unary call: `request` and `response` are serialized messages.
  virtual Status unaryCall(std::string_view method, std::string_view request,
                           const Metadata& metadata, std::string* response) = 0;

  // Starts a client-streaming call. Returns once the call has started on a ready connection, or
  // with the connection's error when it fails fast.
  virtual Status openClientStream(std::string_view method, const Metadata& metadata,
                                  std::unique_ptr<ClientStream>* stream) = 0;

  // Shuts the connection down for good (state SHUTDOWN); calls in flight fail.
  virtual base::Status close() = 0;
};

}  // namespace agent::grpc
