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

namespace http::server {

// A chunk-size line of this many bytes or more, its line end counted, is refused.
inline constexpr size_t kMaxChunkLineBytes = 4096;
// The trailer and its closing empty line must fit in one read buffer of this size.
inline constexpr size_t kMaxTrailerBytes = 4096;

inline constexpr std::string_view kErrUnexpectedEof = "unexpected EOF";
inline constexpr std::string_view kErrChunkLengthByte = "invalid byte in chunk length";
inline constexpr std::string_view kErrChunkLengthTooLarge = "http chunk length too large";
inline constexpr std::string_view kErrMalformedChunked = "malformed chunked encoding";
inline constexpr std::string_view kErrLineTooLong = "header line too long";
inline constexpr std::string_view kErrTrailerEof = "http: unexpected EOF reading trailer";
inline constexpr std::string_view kErrLongTrailer =
    "http: suspiciously long trailer after chunked body";
inline constexpr std::string_view kErrMalformedTrailer = "malformed trailer line";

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
