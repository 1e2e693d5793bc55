// The chunked transfer coding, free of I/O, one decoder for both directions; the limits and texts
// of each direction come from its table (directions.h).
//
// next() is given the bytes buffered and not yet consumed, and whether the stream has ended (no
// more bytes will come). It answers one step: body bytes to hand on (kData: `data` lies inside the
// input), kNeedMore (read more and call again), kDone (the body and its trailer are over) or
// kError with the direction's text. In every case the caller drops `consumed` bytes from the
// front of its buffer before the next call. After kDone or kError the decoder answers the same
// again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http::wire {

struct ChunkedRules {
  size_t maxLineBytes;     // a chunk-size line of this many bytes or more, its end counted
  size_t maxTrailerBytes;  // the trailer and its closing empty line must fit in this many
  std::string_view unexpectedEof;
  std::string_view lineTooLong;
  std::string_view trailerEof;
  std::string_view longTrailer;
  std::string_view malformedTrailer;
};

class ChunkedDecoder {
 public:
  enum class Kind { kData, kNeedMore, kDone, kError };
  struct Step {
    Kind kind;
    size_t consumed = 0;
    std::string_view data = {};   // kData
    std::string_view error = {};  // kError
  };

  explicit ChunkedDecoder(const ChunkedRules& rules) : rules_(&rules) {}

  // At most `maxData` body bytes are handed on in one step.
  Step next(std::string_view input, bool atEof, size_t maxData = SIZE_MAX);

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kError };
  Step fail(std::string_view error, size_t consumed = 0);

  const ChunkedRules* rules_;  // one of the direction tables, which live for good
  State state_ = State::kSize;
  uint64_t left_ = 0;  // bytes of the current chunk still to come
  std::string_view error_;
};

}  // namespace http::wire
