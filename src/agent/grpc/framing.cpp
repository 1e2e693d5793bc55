/*
 * Writes and reads the length-prefixed messages of a stream. The reader switches between gathering
 * a prefix and consuming a body, so a message may be split across calls at any byte. A refused
 * prefix leaves it failed, and later calls return the same result.
 */
#include "agent/grpc/framing.h"

namespace agent::grpc {

void appendFramedMessage(std::string& out, std::string_view message) {
  uint32_t length = static_cast<uint32_t>(message.size());
  char prefix[kMessagePrefixLength] = {0, static_cast<char>(length >> 24),
                                       static_cast<char>(length >> 16),
                                       static_cast<char>(length >> 8), static_cast<char>(length)};
  out.append(prefix, sizeof prefix);
  out.append(message);
}

MessageReader::Result MessageReader::feed(std::string_view data) {
  if (failed_ != Result::kOk) return failed_;
  while (!data.empty()) {
    if (!inMessage_) {
      size_t take = std::min(kMessagePrefixLength - prefix_.size(), data.size());
      prefix_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (prefix_.size() < kMessagePrefixLength) break;
      auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<uint8_t>(prefix_[i])); };
      // Prefix bytes 00 00 00 01 02 give 1 << 8 | 2 = 258. The unsigned casts keep a byte such as
      // 0x80 from spreading its sign into the higher bits.
      uint64_t length = byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4);
      bool compressed = (byte(0) & 1) != 0;
      prefix_.clear();
      if (compressed) return failed_ = Result::kCompressed;
      if (length > kMaxReceiveMessageLength) {
        refusedLength_ = length;
        return failed_ = Result::kTooLarge;
      }
      inMessage_ = true;
      remaining_ = length;
      if (count_ == 0) current_.reserve(length);
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size()));
    if (count_ == 0) current_.append(data.substr(0, take));
    data.remove_prefix(take);
    remaining_ -= take;
    // A zero-length message also ends here, in the same pass as its prefix, even when no input is
    // left.
    if (remaining_ == 0) {
      inMessage_ = false;
      if (count_ == 0) first_ = std::move(current_);
      current_.clear();
      ++count_;
    }
  }
  return Result::kOk;
}

}  // namespace agent::grpc
