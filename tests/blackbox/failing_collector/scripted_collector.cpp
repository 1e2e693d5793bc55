/*
 * Each accepted connection is served by one Session, which reads frames one by one, joins header
 * blocks, cuts each stream's data into gRPC messages and turns collect messages into urls. A
 * stream is answered when the client ends it. What the test reads sits in the ScriptedCollector
 * under mu_, and cv_ wakes the wait methods when something they wait on changes. The test and the
 * destructor steer through two atomic flags, which a session looks at between frames.
 */
#include "scripted_collector.h"

#include <map>
#include <thread>

#include "support/collected_segments.h"
#include "tracing.pb.h"

namespace bb {
namespace {

using namespace std::chrono_literals;
using Frame = rawpeer::Connection::Frame;

constexpr const char* kCollectPath = "/skywalking.v3.TraceSegmentReportService/collect";
constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                  kWindowUpdate = 8, kContinuation = 9;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;

using rawpeer::u32;

// Big-endian. The step through uint8_t keeps a byte such as 0x80 from being sign-extended where
// char is signed. The caller checks that four bytes stand at that position.
uint32_t readU32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Headers, one empty `Commands` and the OK trailers: the answer to a call that the client ended.
std::string answer(uint32_t stream) {
  return rawpeer::headerFrames(
             stream, 0,
             rawpeer::headerBlock({{":status", "200"}, {"content-type", "application/grpc"}})) +
         rawpeer::frame(kData, 0, stream, rawpeer::grpcMessage("")) +
         rawpeer::headerFrames(stream, kEndStream, rawpeer::headerBlock({{"grpc-status", "0"}}));
}

}  // namespace

// One connection: its streams, the header decoder, and what its fault allows.
class ScriptedCollector::Session {
 public:
  Session(ScriptedCollector& owner, rawpeer::Connection& connection, CollectorScript::Fault fault)
      : owner_(owner), connection_(connection), fault_(fault) {}

  // The 100 ms read limit bounds how long a silent client can keep the loop from seeing stop_ or
  // closeFaulty_.
  void run() {
    if (!rawpeer::handshake(connection_)) return;
    while (!owner_.stop_) {
      // Checked ahead of stoppedReading_, or a connection that stopped reading could never be told
      // to close.
      if (faulty() && owner_.closeFaulty_) return drainAndClose();
      if (stoppedReading_) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      Frame frame;
      if (!connection_.readFrame(&frame, 100ms)) {
        if (connection_.ended()) return;
        continue;
      }
      handle(frame);
    }
  }

 private:
  struct Stream {
    std::string path;
    std::string data;  // message bytes not yet complete
  };

  bool faulty() const { return fault_ != CollectorScript::Fault::kNone; }
  bool grantsWindow() const { return fault_ != CollectorScript::Fault::kNoWindow && !draining_; }

  // Reads what arrives until the socket is quiet, returning no window, then closes.
  void drainAndClose() {
    // Set before the first frame is handled: grantsWindow() then refuses, and a segment read here
    // cannot begin the fault.
    draining_ = true;
    stoppedReading_ = false;
    Frame frame;
    while (connection_.readFrame(&frame, 300ms)) handle(frame);
    connection_.close();
  }

  void handle(const Frame& frame) {
    switch (frame.type) {
      case kHeaders:
      case kContinuation:
        onHeaders(frame);
        break;
      case kData:
        onData(frame);
        break;
      case kSettings:
        if ((frame.flags & kAck) == 0) connection_.write(rawpeer::settingsAckFrame());
        break;
      case kPing:
        if ((frame.flags & kAck) == 0)
          connection_.write(rawpeer::frame(kPing, kAck, 0, frame.payload));
        break;
      case kRstStream:
        streams_.erase(frame.stream);
        break;
      default:
        break;
    }
  }

  void onHeaders(const Frame& frame) {
    std::string payload = frame.payload;
    if (frame.type == kHeaders) {
      // With both flags set, one pad-length byte and five priority bytes come first: a 40-byte
      // payload with 10 bytes of padding gives skip 6 and a 24-byte block.
      size_t skip = 0, pad = 0;
      if (frame.flags & kPadded) pad = static_cast<uint8_t>(payload[skip++]);
      if (frame.flags & kPriority) skip += 5;
      payload = payload.substr(skip, payload.size() - skip - pad);
      block_.clear();
      // Kept because HEADERS carries END_STREAM, while a later CONTINUATION may complete the
      // block.
      blockEndsStream_ = (frame.flags & kEndStream) != 0;
    }
    block_ += payload;
    if ((frame.flags & kEndHeaders) == 0) return;
    auto [it, added] = streams_.try_emplace(frame.stream);
    if (added) {
      it->second.path = decodePath();
      onStreamBegun(frame.stream, it->second.path);
    } else {
      decodePath();  // trailers: keep the decoder's table in step
    }
    if (blockEndsStream_) onEnd(frame.stream, it->second.path);
  }

  void onStreamBegun(uint32_t stream, const std::string& path) {
    std::lock_guard lock(owner_.mu_);
    if (goawaySent_ && stream > goawayLastStream_) ++owner_.streamsAfterGoaway_;
    if (path == kCollectPath) ++owner_.collectStreams_.back();
  }

  std::string decodePath() {
    for (const auto& [name, value] : decoder_.decode(block_))
      if (name == ":path") return value;
    return "";
  }

  void onData(const Frame& frame) {
    // The pause comes before the window goes back, so the client is held to the rate: 16,384 bytes
    // at 65,536 per second wait 250 ms.
    if (fault_ == CollectorScript::Fault::kSlowReader && !frame.payload.empty()) {
      std::this_thread::sleep_for(std::chrono::microseconds(frame.payload.size() * 1'000'000 /
                                                            owner_.script_.bytesPerSecond));
    }
    // Data uses up the connection's window and the stream's, so both get the payload size back,
    // even when the stream is no longer known. An empty frame is left out because an increment of
    // 0 is a protocol error.
    if (grantsWindow() && !frame.payload.empty()) {
      std::string increment = u32(static_cast<uint32_t>(frame.payload.size()));
      connection_.write(rawpeer::frame(kWindowUpdate, 0, 0, increment) +
                        rawpeer::frame(kWindowUpdate, 0, frame.stream, increment));
    }
    auto it = streams_.find(frame.stream);
    if (it == streams_.end()) return;
    Stream& stream = it->second;
    stream.data += frame.payload;
    // A gRPC message is a flag byte, a four-byte length and the body; it may span frames or share
    // one. With 12 bytes held and a length of 4, 9 are taken and 3 wait for more. The first test
    // keeps readU32() inside the string.
    while (stream.data.size() >= 5 && stream.data.size() >= 5 + readU32(stream.data, 1)) {
      size_t length = readU32(stream.data, 1);
      if (stream.path == kCollectPath) onSegment(stream.data.substr(5, length));
      stream.data.erase(0, 5 + length);
    }
    // Comes after the loop, as the frame that ends the stream may also carry its last message.
    if (frame.flags & kEndStream) onEnd(frame.stream, stream.path);
  }

  // The client ended its side of the stream: answer it.
  void onEnd(uint32_t stream, const std::string& path) {
    if (path == kCollectPath) {
      std::lock_guard lock(owner_.mu_);
      ++owner_.collectStreamsEnded_;
      owner_.cv_.notify_all();
    }
    connection_.write(answer(stream));
  }

  void onSegment(const std::string& bytes) {
    skywalking::v3::SegmentObject segment;
    segment.ParseFromString(bytes);
    size_t count;
    {
      std::lock_guard lock(owner_.mu_);
      owner_.urls_.push_back(urlOf(segment));
      count = ++segmentsHere_;
    }
    owner_.cv_.notify_all();
    // Equality starts the fault once: with afterMessages 5, messages 1 to 4 return here, the fifth
    // goes on and later ones return again. The count begins at 1, so 0 never starts one.
    if (draining_ || count != owner_.script_.afterMessages) return;
    if (fault_ == CollectorScript::Fault::kStopsReading) {
      stoppedReading_ = true;
    } else if (fault_ == CollectorScript::Fault::kGoawayAndKeep) {
      goawayLastStream_ = highestStream();
      goawaySent_ = true;
      connection_.write(rawpeer::frame(kGoaway, 0, 0, u32(goawayLastStream_) + u32(0)));
    } else {
      // The other faults act from the first frame and have no moment to report.
      return;
    }
    std::lock_guard lock(owner_.mu_);
    // Set after the GOAWAY is written, so waitForFault() does not return ahead of it.
    owner_.faultBegan_ = true;
    owner_.cv_.notify_all();
  }

  uint32_t highestStream() const { return streams_.empty() ? 0 : streams_.rbegin()->first; }

  ScriptedCollector& owner_;
  rawpeer::Connection& connection_;
  const CollectorScript::Fault fault_;
  rawpeer::HeaderDecoder decoder_;
  std::map<uint32_t, Stream> streams_;
  std::string block_;
  bool blockEndsStream_ = false;
  bool stoppedReading_ = false;
  bool draining_ = false;
  bool goawaySent_ = false;
  uint32_t goawayLastStream_ = 0;
  size_t segmentsHere_ = 0;
};

ScriptedCollector::ScriptedCollector(CollectorScript script)
    : script_(script),
      listener_(std::make_unique<rawpeer::Listener>(
          [this](rawpeer::Connection& connection) { serve(connection); })) {}

ScriptedCollector::~ScriptedCollector() {
  // Set first, so that sessions leave their loops; they use mu_ and the vectors, which must
  // outlive them.
  stop_ = true;
  listener_.reset();
}

void ScriptedCollector::serve(rawpeer::Connection& connection) {
  bool first;
  {
    std::lock_guard lock(mu_);
    // Counted under the lock, so of connections that arrive together only one is the first.
    first = servedConnections_++ == 0;
    collectStreams_.push_back(0);
  }
  Session session(*this, connection, first ? script_.fault : CollectorScript::Fault::kNone);
  session.run();
}

void ScriptedCollector::closeFaultyConnection() {
  // Returns at once: the session sees the flag between frames, then reads on until 300 ms pass
  // without one.
  closeFaulty_ = true;
}

size_t ScriptedCollector::messages() {
  std::lock_guard lock(mu_);
  return urls_.size();
}

std::vector<std::string> ScriptedCollector::urls() {
  std::lock_guard lock(mu_);
  return urls_;
}

bool ScriptedCollector::faultBegan() {
  std::lock_guard lock(mu_);
  return faultBegan_;
}

int ScriptedCollector::streamsAfterGoaway() {
  std::lock_guard lock(mu_);
  return streamsAfterGoaway_;
}

std::vector<int> ScriptedCollector::collectStreamsPerConnection() {
  std::lock_guard lock(mu_);
  return collectStreams_;
}

size_t ScriptedCollector::waitUntilQuiet(std::chrono::milliseconds quiet,
                                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  size_t seen = urls_.size();
  while (std::chrono::steady_clock::now() < deadline) {
    // The predicate looks at the count because ended streams and faults notify the same cv_. Each
    // new message restarts the quiet time: with quiet at 500 ms and messages at 300 and 600 ms,
    // the call returns 2 at 1,100 ms. The deadline is checked between waits, so the last wait may
    // run past it.
    cv_.wait_for(lock, quiet, [&] { return urls_.size() != seen; });
    if (urls_.size() == seen) break;
    seen = urls_.size();
  }
  return seen;
}

bool ScriptedCollector::waitForMessages(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return urls_.size() >= count; });
}

bool ScriptedCollector::waitForEndedCollectStreams(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return collectStreamsEnded_ >= count; });
}

bool ScriptedCollector::waitForFault(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Times out with false under kNone, kNoWindow and kSlowReader, which never set the flag.
  return cv_.wait_for(lock, timeout, [&] { return faultBegan_; });
}

}  // namespace bb
