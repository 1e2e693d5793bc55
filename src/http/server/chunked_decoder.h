// The chunked transfer coding of request bodies, free of I/O.
//
// next() is given the bytes buffered and not yet consumed, and whether the connection has ended
// (no more bytes will come). It answers one step: body bytes to hand on (kData: `data` lies inside
// the input), kNeedMore (read more and call again), kDone (the body and its trailer are over) or
// kError with the reader's text. In every case the caller drops `consumed` bytes from the front of
// its buffer before the next call. After kDone or kError the decoder answers the same again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/wire/directions.h"

namespace http::server {

inline constexpr size_t kMaxChunkLineBytes = wire::requests::kMaxChunkLineBytes;
inline constexpr size_t kMaxTrailerBytes = wire::requests::kMaxTrailerBytes;
using wire::kErrChunkLengthByte;
using wire::kErrChunkLengthTooLarge;
using wire::requests::kErrLineTooLong;
using wire::requests::kErrLongTrailer;
using wire::kErrMalformedChunked;
using wire::requests::kErrMalformedTrailer;
using wire::requests::kErrTrailerEof;
using wire::requests::kErrUnexpectedEof;

class ChunkedDecoder {
 public:
  enum class Kind { kData, kNeedMore, kDone, kError };
  struct Step {
    Kind kind;
    size_t consumed = 0;
    std::string_view data = {};   // kData
    std::string_view error = {};  // kError
  };

  // At most `maxData` body bytes are handed on in one step.
  Step next(std::string_view input, bool atEof, size_t maxData = SIZE_MAX);

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kError };
  Step fail(std::string_view error, size_t consumed = 0);

  State state_ = State::kSize;
  uint64_t left_ = 0;  // bytes of the current chunk still to come
  std::string_view error_;
};

}  // namespace http::server
