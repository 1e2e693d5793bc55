// The chunked request bodies the server reads: the shared decoder (http/wire/chunked.h) with the
// limits and texts of requests.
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
using wire::kErrMalformedChunked;
using wire::requests::kErrLineTooLong;
using wire::requests::kErrLongTrailer;
using wire::requests::kErrMalformedTrailer;
using wire::requests::kErrTrailerEof;
using wire::requests::kErrUnexpectedEof;

class ChunkedDecoder : public wire::ChunkedDecoder {
 public:
  ChunkedDecoder() : wire::ChunkedDecoder(wire::requests::kChunked) {}
};

}  // namespace http::server
