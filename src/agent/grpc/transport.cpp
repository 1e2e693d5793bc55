/*
 * Carries calls over one HTTP/2 connection, with nghttp2 doing the framing and asio the socket
 * work. readLoop feeds received bytes to nghttp2, whose callbacks record headers, messages and
 * errors on the Call; when its stream closes, settle turns that record into one status. In the
 * other direction flush pulls frames from nghttp2, which asks readData for the queued body, and
 * creditWritten reports what the socket took. The session, the call table and the write buffer
 * have no lock and belong to the socket's executor; what waiting threads share is guarded by
 * Call::mu.
 */
#include "agent/grpc/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "agent/grpc/proxy_connect.h"
#include "base/percent.h"
#include "base/quote.h"

namespace agent::grpc {
namespace {

// Header bytes accepted from the server on one stream; more resets the stream.
constexpr size_t kMaxReceivedHeaderBytes = 65536;
// Bytes gathered for one socket write; the rest waits for the next. Small, since a socket that
// the server does not drain keeps the gathered bytes until it does.
constexpr size_t kMaxWriteChunk = 32 * 1024;
// Debug data of a GOAWAY shown in the error text.
constexpr size_t kMaxGoawayDebugShown = 256;

// "grpc-message" is percent-encoded; a malformed escape is kept as it stands.
std::string percentDecode(std::string_view text) {
  std::string out;
  base::percentDecode(text, out, base::MalformedEscape::Keep);
  return out;
}

// The gRPC code for an answer whose HTTP status is not 200 and that carries no gRPC status.
StatusCode codeForHttpStatus(int status) {
  switch (status) {
    case 400:
      return StatusCode::kInternal;
    case 401:
      return StatusCode::kUnauthenticated;
    case 403:
      return StatusCode::kPermissionDenied;
    case 404:
      return StatusCode::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return StatusCode::kUnavailable;
    default:
      return StatusCode::kUnknown;
  }
}

// The gRPC code that an HTTP/2 error code implies for the calls it ends.
StatusCode codeForHttp2Error(uint32_t errorCode) {
  switch (errorCode) {
    case NGHTTP2_CANCEL:
      return StatusCode::kCancelled;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return StatusCode::kResourceExhausted;
    case NGHTTP2_INADEQUATE_SECURITY:
      return StatusCode::kPermissionDenied;
    default:
      return StatusCode::kUnavailable;
  }
}

// HTTP/2 field names must be lower case. Refusing ':' also keeps metadata from adding
// pseudo-headers such as ":path".
bool validMetadataName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// An empty value passes. Bytes from 0x80 up are refused whether char is signed (they are negative)
// or unsigned (they exceed 0x7e).
bool validMetadataValue(std::string_view value) {
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Only points at the two strings, so both must outlive the submit call. Without a no-copy flag
// nghttp2 copies them there; the const_cast is needed because its struct has non-const pointers.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The pointer is the one startCall gave to nghttp2_submit_request; it is null for a stream opened
// otherwise, such as a pushed one.
Call* callOf(nghttp2_session* session, int32_t streamId) {
  return static_cast<Call*>(nghttp2_session_get_stream_user_data(session, streamId));
}

}  // namespace

// The first status wins and later ones are dropped, so paths that race to end a call need not
// coordinate.
void Call::finish(Status status) {
  std::lock_guard lock(mu);
  if (phase == Phase::kDone) return;
  phase = Phase::kDone;
  outcome = std::move(status);
  // Must be counted before the clear: these entries were not yet fully taken by the socket.
  lost = unwritten.size();
  unwritten.clear();
  std::string().swap(out);
  outOffset = 0;
  cv.notify_all();
}

// Entries of `unwritten` are compared with a running total, so they must be ascending end
// positions. With entries 10 and 25, a total of 20 removes the first and a total of 25 the second.
void Call::creditWritten(size_t n) {
  std::lock_guard lock(mu);
  if (phase == Phase::kDone) return;
  written += n;
  while (!unwritten.empty() && unwritten.front() <= written) unwritten.pop_front();
}

// nghttp2's callbacks, turned into calls on the transport.
struct TransportCallbacks {
  // nghttp2 asks for at most what the server's flow-control window allows.
  static ssize_t readData(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user) {
    auto* call = static_cast<Call*>(source->ptr);
    std::lock_guard lock(call->mu);
    size_t n = std::min(length, call->queuedBytes());
    std::memcpy(buf, call->out.data() + call->outOffset, n);
    call->outOffset += n;
    // Sent bytes are dropped when the buffer is used up or when more than kStreamBufferBytes of
    // them have piled up in front. Erasing after each read would move the remaining bytes every
    // time.
    if (call->outOffset == call->out.size()) {
      call->out.clear();
      call->outOffset = 0;
    } else if (call->outOffset > kStreamBufferBytes) {
      call->out.erase(0, call->outOffset);
      call->outOffset = 0;
    }
    // The bytes are only noted here; they are credited once the socket write that carries them has
    // succeeded.
    if (n > 0) static_cast<Transport*>(user)->noteGathered(call, n);
    if (call->writersWaiting > 0 && call->queuedBytes() <= kStreamBufferBytes)
      call->cv.notify_all();
    // The end of the stream can travel with the last bytes. With nothing to send and our side
    // still open, the stream is parked, and nghttp2 does not ask again until resume clears
    // `deferred` and wakes it.
    if (call->queuedBytes() == 0) {
      if (call->halfClosed) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        call->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t, void*) {
    // Header fields of a PUSH_PROMISE are skipped. Leading headers and trailers both come through
    // here, so the size limit covers their sum and a repeated field overwrites the earlier value.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Call* call = callOf(session, frame->hd.stream_id);
    if (call == nullptr) return 0;
    call->headerBytes += nameLength + valueLength;
    if (call->headerBytes > kMaxReceivedHeaderBytes) {
      call->localError = Status{StatusCode::kInternal, "the server sent more than " +
                                                           std::to_string(kMaxReceivedHeaderBytes) +
                                                           " bytes of headers"};
      // This result makes nghttp2 reset the one stream while the connection lives on. settle then
      // prefers localError to the code of that reset.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), nameLength);
    std::string_view v(reinterpret_cast<const char*>(value), valueLength);
    if (n == ":status") {
      int status = 0;
      // "200" is read as 2, 20, 200. A character that is no digit makes the value negative, and it
      // stays so: "2x0" gives 2, -1000, -10000.
      for (char c : v) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1000;
      call->httpStatus = status;
    } else if (n == "grpc-status") {
      call->grpcStatus = std::string(v);
    } else if (n == "grpc-message") {
      call->grpcMessage = percentDecode(v);
    }
    return 0;
  }

  // nghttp2 found the server at fault; it ends the connection with GOAWAY itself.
  static int onError(nghttp2_session*, int, const char* message, size_t length, void* user) {
    auto* transport = static_cast<Transport*>(user);
    // The first text stands; the other callbacks that describe a protocol error leave it alone
    // too.
    if (transport->protocolError_.empty()) {
      transport->protocolError_ =
          "connection error: the server broke the HTTP/2 protocol: " + std::string(message, length);
    }
    return 0;
  }

  // nghttp2 ends the connection itself when the server breaks the protocol: its GOAWAY says why.
  static int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* transport = static_cast<Transport*>(user);
    if (frame->hd.type != NGHTTP2_GOAWAY || frame->goaway.error_code == NGHTTP2_NO_ERROR ||
        !transport->protocolError_.empty())
      return 0;
    std::string why(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                    std::min(frame->goaway.opaque_data_len, kMaxGoawayDebugShown));
    transport->protocolError_ = "connection error: the server broke the HTTP/2 protocol: " +
                                std::string(nghttp2_http2_strerror(frame->goaway.error_code)) +
                                (why.empty() ? "" : " (" + why + ")");
    return 0;
  }

  static int onInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int error, void* user) {
    auto* transport = static_cast<Transport*>(user);
    if (transport->protocolError_.empty()) {
      transport->protocolError_ = "connection error: the server broke the HTTP/2 protocol: " +
                                  std::string(nghttp2_strerror(error)) + " in a frame of type " +
                                  std::to_string(frame->hd.type);
    }
    return 0;
  }

  static int onFrameReceived(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* transport = static_cast<Transport*>(user);
    // A server that ends its side first has decided the call: reset ours so it settles now.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
        nghttp2_session_get_stream_local_close(session, frame->hd.stream_id) == 0) {
      // The reset is only queued here and goes out with a later flush. Once it is sent, nghttp2
      // closes the stream and onStreamClose settles the call by its recorded status, without
      // waiting for the caller to finish sending.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    switch (frame->hd.type) {
      case NGHTTP2_PUSH_PROMISE:
        // A gRPC server never pushes; a pushed stream is refused rather than buffered.
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE,
                                  frame->push_promise.promised_stream_id, NGHTTP2_REFUSED_STREAM);
        break;
      case NGHTTP2_SETTINGS:
        // An acknowledgement of our own SETTINGS does not count as the server's first frame, and
        // later SETTINGS are not reported again.
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !transport->settingsReceived_) {
          transport->settingsReceived_ = true;
          transport->owner_->onTransportSettings(transport);
        }
        break;
      case NGHTTP2_GOAWAY: {
        const nghttp2_goaway& goaway = frame->goaway;
        std::string reason = "the server sent GOAWAY with error code ";
        reason += nghttp2_http2_strerror(goaway.error_code);
        if (goaway.opaque_data_len > 0) {
          std::string_view debug(reinterpret_cast<const char*>(goaway.opaque_data),
                                 std::min(goaway.opaque_data_len, kMaxGoawayDebugShown));
          reason += " and debug data " + base::quote(debug);
        }
        // A server may send a second GOAWAY while it shuts down; the first reason is kept and
        // calls are drained once. Flag and reason are set before the owner is told, since
        // startCall refuses new calls by them.
        if (!transport->goaway_) {
          transport->goaway_ = true;
          transport->endReason_ = reason;
          transport->drainCalls();
          transport->owner_->onTransportGoaway(transport);
        }
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session* session, uint8_t, int32_t streamId, const uint8_t* data,
                         size_t length, void*) {
    Call* call = callOf(session, streamId);
    // After a refused message the remaining chunks are ignored until the reset has closed the
    // stream.
    if (call == nullptr || call->localError) return 0;
    auto result = call->reader.feed(std::string_view(reinterpret_cast<const char*>(data), length));
    if (result == MessageReader::Result::kTooLarge) {
      call->localError = Status{StatusCode::kResourceExhausted,
                                "received message larger than max (" +
                                    std::to_string(call->reader.refusedLength()) + " vs. " +
                                    std::to_string(kMaxReceiveMessageLength) + ")"};
    } else if (result == MessageReader::Result::kCompressed) {
      call->localError = Status{StatusCode::kInternal,
                                "received a compressed message, but no compression was agreed"};
    }
    if (call->localError)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_CANCEL);
    return 0;
  }

  static int onStreamClose(nghttp2_session* session, int32_t streamId, uint32_t errorCode,
                           void* user) {
    auto* transport = static_cast<Transport*>(user);
    Call* call = callOf(session, streamId);
    if (call != nullptr) transport->settle(call, errorCode);
    return 0;
  }
};

Transport::Transport(Socket socket, TransportOwner* owner, std::string authority)
    : socket_(std::move(socket)), owner_(owner), authority_(std::move(authority)) {
  nghttp2_session_callbacks* callbacks;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, TransportCallbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks,
                                                       TransportCallbacks::onFrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            TransportCallbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                         TransportCallbacks::onStreamClose);
  nghttp2_session_callbacks_set_error_callback2(callbacks, TransportCallbacks::onError);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, TransportCallbacks::onFrameSent);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks,
                                                               TransportCallbacks::onInvalidFrame);
  // Each callback gets `this` back as `user`, so the session is bound to this object's address.
  // The session copies the callback table, which is why the table can be deleted right after.
  nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
}

Transport::~Transport() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

// Must run after a shared_ptr owns the transport, because readLoop and fail call shared_from_this;
// the constructor could not do this work. `received` holds bytes that were read before the
// transport took over, and nghttp2 must see them before anything from readLoop.
void Transport::start(std::string_view received) {
  // Small frames should not wait for earlier data to be acknowledged. The result is ignored: a
  // unix socket has no such option.
  int one = 1;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The first SETTINGS frame carries no setting at all: the server keeps every default.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  if (!received.empty()) {
    ssize_t rv = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const uint8_t*>(received.data()), received.size());
    if (rv < 0) {
      failProtocol(static_cast<int>(rv));
      return;
    }
  }
  flush();
  readLoop();
}

// Whenever this returns false the call has already been finished with the reason, so its waiters
// are woken in either case.
bool Transport::startCall(const std::shared_ptr<Call>& call) {
  if (closed_ || goaway_) {
    call->finish(Status{StatusCode::kUnavailable,
                        endReason_.empty() ? "the connection is closing" : endReason_});
    return false;
  }
  for (const auto& [name, value] : call->metadata) {
    if (!validMetadataName(name) || !validMetadataValue(value)) {
      call->finish(Status{StatusCode::kInternal,
                          "invalid metadata " + base::quote(name) +
                              ": names are lower-case "
                              "letters, digits, \"-\", \"_\" and \".\", values printable ASCII"});
      return false;
    }
  }
  // HTTP/2 requires the pseudo-headers to come before the regular fields, so metadata is appended
  // last.
  std::vector<nghttp2_nv> headers = {
      header(":method", "POST"),
      header(":scheme", "http"),
      header(":path", call->method),
      header(":authority", authority_),
      header("content-type", "application/grpc"),
      header("user-agent", kUserAgent),
      header("te", "trailers"),
  };
  for (const auto& [name, value] : call->metadata) headers.push_back(header(name, value));
  nghttp2_data_provider provider;
  provider.source.ptr = call.get();
  provider.read_callback = TransportCallbacks::readData;
  int32_t streamId = nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(),
                                            &provider, call.get());
  if (streamId < 0) {
    call->finish(Status{StatusCode::kUnavailable,
                        std::string("cannot open a stream: ") + nghttp2_strerror(streamId)});
    return false;
  }
  call->transport = shared_from_this();
  call->streamId = streamId;
  // nghttp2 holds only a raw pointer to the call; this entry keeps it alive while the stream is
  // open. It must be in place before flush, because noteGathered looks the call up here and would
  // otherwise lose its byte count.
  calls_[streamId] = call;
  {
    std::lock_guard lock(call->mu);
    call->started = true;
    // A call that has already been finished keeps its final phase.
    if (call->phase == Call::Phase::kPending) call->phase = Call::Phase::kStarted;
    call->cv.notify_all();
  }
  flush();
  return true;
}

// A call that is already settled is no longer in the table and is ignored, so a late request does
// no harm. Only a parked stream needs the nghttp2 call, but flush runs either way.
void Transport::resume(Call* call) {
  if (closed_ || call->streamId < 0 || !calls_.count(call->streamId)) return;
  if (call->deferred) {
    call->deferred = false;
    nghttp2_session_resume_data(session_, call->streamId);
  }
  flush();
}

void Transport::cancel(Call* call) {
  if (closed_ || call->streamId < 0 || !calls_.count(call->streamId)) return;
  // Set before the flush, which may already close the stream and settle the call.
  call->localError = Status{StatusCode::kCancelled, "the call was given up"};
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call->streamId, NGHTTP2_CANCEL);
  flush();
}

// Picks the status by strength of evidence: an error found on this side, then the server's
// grpc-status, then the HTTP status, then the HTTP/2 error code. A reset that follows complete
// trailers therefore does not hide their status.
void Transport::settle(Call* call, uint32_t errorCode) {
  auto it = calls_.find(call->streamId);
  if (it == calls_.end()) return;
  // The table may hold the last reference, and the call is still used below.
  std::shared_ptr<Call> keep = it->second;
  calls_.erase(it);
  call->transport.reset();
  Status status;
  if (call->localError) {
    status = *call->localError;
  } else if (call->grpcStatus) {
    int code = -1;
    // At most three characters, so the number cannot overflow: "14" gives 1, 14. An empty or
    // longer text leaves -1, and a non-digit turns the value negative; both are reported as
    // malformed.
    if (!call->grpcStatus->empty() && call->grpcStatus->size() <= 3) {
      code = 0;
      for (char c : *call->grpcStatus) code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : -1000;
    }
    if (code < 0) {
      status = Status{StatusCode::kUnknown,
                      "the server sent a malformed grpc-status " + base::quote(*call->grpcStatus)};
    } else {
      // Codes from 17 to 999 become kUnknown but keep the server's message.
      status = Status{code <= 16 ? static_cast<StatusCode>(code) : StatusCode::kUnknown,
                      call->grpcMessage};
      if (status.ok() && call->reader.partial())
        status = Status{StatusCode::kInternal, "the server ended the stream inside a message"};
    }
  } else if (call->httpStatus != 200 && call->httpStatus != 0) {
    status = Status{
        codeForHttpStatus(call->httpStatus),
        "unexpected HTTP status code received from server: " + std::to_string(call->httpStatus)};
  } else if (errorCode == NGHTTP2_REFUSED_STREAM && goaway_) {
    // nghttp2 closes streams beyond the last one that the GOAWAY accepts with this code, so the
    // GOAWAY's text explains the failure better than the code.
    status = Status{StatusCode::kUnavailable, endReason_};
  } else if (errorCode != NGHTTP2_NO_ERROR) {
    status = Status{codeForHttp2Error(errorCode),
                    std::string("stream terminated by RST_STREAM with error code: ") +
                        nghttp2_http2_strerror(errorCode)};
  } else {
    status = Status{StatusCode::kInternal, "the server ended the stream without a gRPC status"};
  }
  // The response must be in place before finish wakes the waiters. The lock is released first
  // because finish takes it again.
  if (status.ok()) {
    std::lock_guard lock(call->mu);
    call->responseCount = call->reader.messageCount();
    call->response = call->reader.takeFirstMessage();
  }
  call->finish(std::move(status));
  checkDrained();
}

// Once the server has sent GOAWAY, the last call to settle closes the connection. The close is
// posted because settle runs inside an nghttp2 callback; if it gets posted twice, the second finds
// closed_ set.
void Transport::checkDrained() {
  if (goaway_ && calls_.empty() && !closed_) {
    auto self = shared_from_this();
    asio::post(socket_.get_executor(), [self] {
      self->close(Status{StatusCode::kUnavailable, self->endReason_});
    });
  }
}

void Transport::readLoop() {
  if (closed_) return;
  auto self = shared_from_this();
  socket_.async_read_some(asio::buffer(readBuffer_), [self](std::error_code ec, size_t n) {
    // Closing the socket ends the pending read with an error, which must not be reported as a
    // failure of its own.
    if (self->closed_) return;
    if (ec) {
      self->fail(ec == asio::error::eof
                     ? std::string("connection error: the server closed the connection")
                     : "connection error: reading from the server: " + ec.message());
      return;
    }
    ssize_t rv = nghttp2_session_mem_recv(
        self->session_, reinterpret_cast<const uint8_t*>(self->readBuffer_.data()), n);
    if (rv < 0) {
      self->failProtocol(static_cast<int>(rv));
      return;
    }
    // Receiving makes nghttp2 queue answers such as SETTINGS and PING acknowledgements and window
    // updates; they leave only when flush asks for them.
    self->flush();
    self->readLoop();
  });
}

void Transport::flush() {
  // One write runs at a time. Nothing is lost by returning, since the completion handler calls
  // flush again.
  if (closed_ || writing_) return;
  // The size is tested before a frame is added, so the buffer can pass the limit by one frame: at
  // 32767 bytes another is still appended.
  while (writeBuffer_.size() < kMaxWriteChunk) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      fail(std::string("connection error: ") + nghttp2_strerror(static_cast<int>(n)));
      return;
    }
    if (n == 0) break;
    // Copied because nghttp2 keeps `data` valid only until its next send call.
    writeBuffer_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (writeBuffer_.empty()) {
    // With nothing to write and no wish to read, nghttp2 regards the session as over, for example
    // after it sent a GOAWAY for a protocol error.
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      if (!protocolError_.empty()) return fail(protocolError_);
      fail(endReason_.empty() ? std::string("connection error: the connection has ended")
                              : endReason_);
    }
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  asio::async_write(socket_, asio::buffer(writeBuffer_), [self](std::error_code ec, size_t) {
    self->writing_ = false;
    self->writeBuffer_.clear();
    // Taken out before the next flush, which fills the list for its own write. After a failed
    // write nothing is credited, so finish counts the affected entries as lost.
    auto gathered = std::move(self->gathered_);
    self->gathered_.clear();
    if (self->closed_) return;
    if (ec) {
      self->fail("connection error: writing to the server: " + ec.message());
      return;
    }
    for (const auto& [call, n] : gathered) call->creditWritten(n);
    self->flush();
  });
}

void Transport::drainCalls() {
  for (const auto& [id, call] : calls_) {
    {
      std::lock_guard lock(call->mu);
      call->draining = true;
      // Queued bytes still go out; then readData ends the stream instead of parking it. The posted
      // resume is needed because nghttp2 would not ask a parked stream again.
      call->halfClosed = true;
    }
    // Not from inside nghttp2's callback: its end goes out after what is queued.
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), call = call] { self->resume(call.get()); });
  }
}

// Neighbouring chunks of one call are merged: 16384 and 100 bytes become one entry of 16484. The
// entry holds a shared_ptr, so the call outlives the write even if it settles meanwhile.
void Transport::noteGathered(Call* call, size_t n) {
  if (!gathered_.empty() && gathered_.back().first.get() == call) {
    gathered_.back().second += n;
    return;
  }
  auto it = calls_.find(call->streamId);
  if (it != calls_.end()) gathered_.emplace_back(it->second, n);
}

// The reason is stored at once but the close is posted, so callers can finish their work on the
// session first. The comparison avoids a text like "x (after x)" when flush passes endReason_
// itself.
void Transport::fail(std::string reason) {
  if (closed_) return;
  if (goaway_ && reason != endReason_) reason += " (after " + endReason_ + ")";
  endReason_ = reason;
  auto self = shared_from_this();
  asio::post(socket_.get_executor(), [self, reason] {
    self->close(Status{StatusCode::kUnavailable, reason});
  });
}

void Transport::failProtocol(int error) {
  // A text recorded by a callback tells more than the bare error number.
  if (!protocolError_.empty()) return fail(protocolError_);
  fail(std::string("connection error: the server broke the HTTP/2 protocol: ") +
       nghttp2_strerror(error));
}

void Transport::close(Status status) {
  if (closed_) return;
  // The owner may drop its last reference in onTransportClosed, so this one keeps the object alive
  // to the end.
  auto self = shared_from_this();
  // Set before anything else, so that code reached from here, such as startCall or flush, already
  // sees the transport as closed.
  closed_ = true;
  if (endReason_.empty()) endReason_ = status.message;
  // Moved out first, so the loop is not disturbed if the table is touched while calls are being
  // finished.
  auto calls = std::move(calls_);
  calls_.clear();
  for (auto& [id, call] : calls) {
    call->transport.reset();
    call->finish(status);
  }
  // Errors are ignored because the peer may already have gone. The owner is told last, when every
  // call has its status and the socket is closed.
  std::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
  owner_->onTransportClosed(this);
}

}  // namespace agent::grpc
