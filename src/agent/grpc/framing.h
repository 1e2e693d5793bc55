// The gRPC message framing on an HTTP/2 stream: one byte of flags (bit 0: compressed), four
// bytes of length in network order, then the message. Free of I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace agent::grpc {

inline constexpr size_t kMessagePrefixLength = 5;
// The largest message this client sends and the largest it accepts from the server.
inline constexpr size_t kMaxSendMessageLength = 2147483647;
inline constexpr size_t kMaxReceiveMessageLength = 4194304;

// Appends the framed `message` to `out`.
void appendFramedMessage(std::string& out, std::string_view message);

// Reassembles the messages of one stream from DATA payloads as they arrive. The first message
// is kept; later ones are only counted. Memory is bounded by the receive limit.
class MessageReader {
 public:
  enum class Result { kOk, kTooLarge, kCompressed };
  // Consumes `data`; on an error the reader stays failed and ignores further input.
  Result feed(std::string_view data);

  size_t messageCount() const { return count_; }
  const std::string& firstMessage() const { return first_; }
  std::string takeFirstMessage() { return std::move(first_); }
  // True when bytes of an unfinished message are pending.
  bool partial() const { return !prefix_.empty() || remaining_ > 0 || inMessage_; }
  // The declared length of the message that was refused for its size.
  uint64_t refusedLength() const { return refusedLength_; }

 private:
  Result failed_ = Result::kOk;
  std::string prefix_;
  bool inMessage_ = false;
  uint64_t remaining_ = 0;
  std::string current_;
  std::string first_;
  size_t count_ = 0;
  uint64_t refusedLength_ = 0;
};

}  // namespace agent::grpc
