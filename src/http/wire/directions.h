// What each direction of the wire accepts and the texts it reports, in one table per direction:
// requests as the server reads them, answers as the registration client reads them, and the
// answer of a proxy to CONNECT. The grammar is the same for all; only these differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/wire/chunked.h"

namespace http::wire {

// The chunk-size texts, the same in both directions.
inline constexpr std::string_view kErrChunkLengthByte = "invalid byte in chunk length";
inline constexpr std::string_view kErrChunkLengthTooLarge = "http chunk length too large";
inline constexpr std::string_view kErrMalformedChunked = "malformed chunked encoding";

// Requests, read by the server. Their error answers are in http/server/error_answer.cpp.
namespace requests {
// Largest request head: 1 MiB of header bytes plus 4096 bytes of read-ahead.
inline constexpr size_t kMaxHeadBytes = 1048576 + 4096;
// A chunk-size line of this many bytes or more, its line end counted, is refused.
inline constexpr size_t kMaxChunkLineBytes = 4096;
// The trailer and its closing empty line must fit in one read buffer of this size.
inline constexpr size_t kMaxTrailerBytes = 4096;
// A Content-Length may have any number of digits (leading zeros) while its value fits.
inline constexpr size_t kMaxLengthDigits = SIZE_MAX;

inline constexpr std::string_view kErrUnexpectedEof = "unexpected EOF";
inline constexpr std::string_view kErrLineTooLong = "header line too long";
inline constexpr std::string_view kErrTrailerEof = "http: unexpected EOF reading trailer";
inline constexpr std::string_view kErrLongTrailer =
    "http: suspiciously long trailer after chunked body";
inline constexpr std::string_view kErrMalformedTrailer = "malformed trailer line";

inline constexpr ChunkedRules kChunked{kMaxChunkLineBytes,  kMaxTrailerBytes, kErrUnexpectedEof,
                                       kErrLineTooLong,     kErrTrailerEof,   kErrLongTrailer,
                                       kErrMalformedTrailer};
}  // namespace requests

// Answers, read by the registration client. Texts followed by a quoted part end before it.
namespace responses {
// The most bytes of one answer head (status line and headers) that are read.
inline constexpr size_t kMaxHeadBytes = 1 << 20;
// A chunk-size line, and the trailer with its closing empty line, of a chunked answer may each
// be at most this long.
inline constexpr size_t kMaxChunkLineBytes = 8192;
inline constexpr size_t kMaxTrailerBytes = 8192;
// A Content-Length of more digits is refused, so that its value always fits.
inline constexpr size_t kMaxLengthDigits = 18;

inline constexpr std::string_view kErrMalformedResponse = "malformed HTTP response";
inline constexpr std::string_view kErrMalformedCode = "malformed HTTP status code";
inline constexpr std::string_view kErrMalformedVersion = "malformed HTTP version";
inline constexpr std::string_view kErrInitialFoldedLine = "malformed MIME header initial line:";
inline constexpr std::string_view kErrMalformedLine = "malformed MIME header line:";
inline constexpr std::string_view kErrTransferEncoding = "unsupported transfer encoding: ";
inline constexpr std::string_view kErrSeveralLengths =
    "http: message cannot contain multiple Content-Length headers; got ";
inline constexpr std::string_view kErrBadLength = "bad Content-Length ";
inline constexpr std::string_view kErrLongTrailer = "http: trailer too long";

// A chunked answer is read only to drain a redirect's body: its end-of-stream and line texts are
// never shown, so they are the server's.
inline constexpr ChunkedRules kChunked{kMaxChunkLineBytes,
                                       kMaxTrailerBytes,
                                       requests::kErrUnexpectedEof,
                                       requests::kErrLineTooLong,
                                       requests::kErrTrailerEof,
                                       kErrLongTrailer,
                                       requests::kErrMalformedTrailer};
}  // namespace responses

// The answer of a proxy to CONNECT, read by the collector connection.
namespace proxy_answers {
// The largest answer head read before the tunnel is given up.
inline constexpr size_t kMaxHeadBytes = 16384;
}  // namespace proxy_answers

}  // namespace http::wire
