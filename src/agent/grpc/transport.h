// One HTTP/2 connection to the server, spoken with prior knowledge on a connected socket, with
// the gRPC calls on its streams. Runs on the channel's event loop only.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <asio.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/grpc/call.h"

namespace agent::grpc {

class Transport;

// What the channel hears from its transports.
class TransportOwner {
 public:
  virtual ~TransportOwner() = default;
  // The server's first SETTINGS frame has arrived.
  virtual void onTransportSettings(Transport* transport) = 0;
  // The server sent GOAWAY: no new calls may start on the transport.
  virtual void onTransportGoaway(Transport* transport) = 0;
  // The transport has ended; its calls have been settled.
  virtual void onTransportClosed(Transport* transport) = 0;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  using Socket = asio::generic::stream_protocol::socket;

  Transport(Socket socket, TransportOwner* owner, std::string authority);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the preface and an empty SETTINGS frame, takes `received` (bytes that came with a proxy
  // answer) as the server's first bytes, and starts reading.
  void start(std::string_view received);

  // Opens a stream for `call` and sends its headers and queued messages. Settles the call and
  // returns false when no stream can be opened.
  bool startCall(const std::shared_ptr<Call>& call);
  // The caller queued bytes or half-closed: move them to the stream.
  void resume(Call* call);
  // Resets the call's stream (the caller gave it up).
  void cancel(Call* call);

  // Ends the connection: every call on it is settled with `status`. Safe to call more than once.
  void close(Status status);

  bool settingsReceived() const { return settingsReceived_; }
  bool goawayReceived() const { return goaway_; }
  bool closed() const { return closed_; }
  // Why the connection ended or why the server drains it.
  const std::string& endReason() const { return endReason_; }

 private:
  friend struct TransportCallbacks;

  void readLoop();
  void flush();
  void fail(std::string reason);
  void failProtocol(int error);
  void settle(Call* call, uint32_t errorCode);
  void checkDrained();
  // The server sent GOAWAY: every call half-closes, so that the server can answer it and drain.
  void drainCalls();
  // `n` bytes of `call`'s messages went into the write being gathered.
  void noteGathered(Call* call, size_t n);

  Socket socket_;
  TransportOwner* owner_;
  std::string authority_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Call>> calls_;
  std::array<char, 65536> readBuffer_{};
  std::string writeBuffer_;
  // The message bytes of each call in `writeBuffer_`, credited once the socket has taken them.
  std::vector<std::pair<std::shared_ptr<Call>, size_t>> gathered_;
  bool writing_ = false;
  bool settingsReceived_ = false;
  bool goaway_ = false;
  bool closed_ = false;
  std::string endReason_;
  std::string protocolError_;
};

}  // namespace agent::grpc
