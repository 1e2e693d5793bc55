/*
 * Decodes a chunked body as a state machine: size line, data, the CR LF after it, then the next
 * size line, and after a size of zero the trailer. One call to next() passes through as many
 * framing states as the input allows and returns at the first body bytes, shortage, end or error.
 * Between calls only the state, the bytes left in the chunk and the error text are kept;
 * unconsumed input stays with the caller.
 */
#include "http/wire/chunked.h"

#include "http/canonical.h"
#include "http/wire/directions.h"
#include "http/wire/head.h"
#include "http/wire/text.h"

namespace http::wire {
namespace {

// The chunk size from its line (line end removed): the extension after ";" and trailing blanks
// are cut off, then at most 16 hexadecimal digits.
std::string_view parseChunkSize(std::string_view line, uint64_t& size) {
  line = line.substr(0, line.find(';'));
  while (!line.empty() &&
         (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  if (line.empty()) return kErrMalformedChunked;
  size = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return kErrChunkLengthByte;
    // Sixteen digits fill the 64 bits, so the shift never loses any. Leading zeros count as digits
    // too.
    if (i == 16) return kErrChunkLengthTooLarge;
    size = size << 4 | uint64_t(digit);
  }
  return {};
}

// Trailer lines: read and checked like header lines, then dropped.
bool validTrailer(std::string_view lines) {
  while (!lines.empty()) {
    size_t nl = lines.find('\n');
    std::string_view line = withoutCr(lines.substr(0, nl));
    if (line.empty()) break;
    // A folded line is refused as well, being a continuation and not a field.
    FieldLine field = parseFieldLine(line);
    if (field.kind != FieldLine::Kind::kField || !isToken(field.name) ||
        !validHeaderValue(field.value))
      return false;
    if (nl == std::string_view::npos) break;
    lines.remove_prefix(nl + 1);
  }
  return true;
}

}  // namespace

ChunkedDecoder::Step ChunkedDecoder::fail(std::string_view error, size_t consumed) {
  state_ = State::kError;
  error_ = error;
  return {Kind::kError, consumed, {}, error};
}

ChunkedDecoder::Step ChunkedDecoder::next(std::string_view in, bool atEof, size_t maxData) {
  size_t consumed = 0;
  for (;;) {
    switch (state_) {
      case State::kSize: {
        std::string_view window = in.substr(0, rules_->maxLineBytes);
        size_t nl = window.find('\n');
        if (nl == std::string_view::npos) {
          if (in.size() >= rules_->maxLineBytes) return fail(rules_->lineTooLong, consumed);
          if (atEof) return fail(rules_->unexpectedEof, consumed);
          return {Kind::kNeedMore, consumed};
        }
        // The line end counts: with a limit of 4096, an LF at index 4094 passes and one at 4095 is
        // refused.
        if (nl + 1 >= rules_->maxLineBytes) return fail(rules_->lineTooLong, consumed);
        if (std::string_view e = parseChunkSize(in.substr(0, nl), left_); !e.empty())
          return fail(e, consumed);
        in.remove_prefix(nl + 1);
        consumed += nl + 1;
        state_ = left_ == 0 ? State::kTrailer : State::kData;
        break;
      }
      case State::kData: {
        if (in.empty()) {
          if (atEof) return fail(rules_->unexpectedEof, consumed);
          return {Kind::kNeedMore, consumed};
        }
        // Compared before the cast, so a chunk size beyond size_t is not cut short.
        size_t n = in.size() < left_ ? in.size() : size_t(left_);
        if (n > maxData) n = maxData;
        left_ -= n;
        if (left_ == 0) state_ = State::kDataEnd;
        // For "5\r\nhello\r\n0\r\n\r\n" the first call consumes 8 bytes with "hello" as data, and
        // the second consumes the other 7 and is done.
        return {Kind::kData, consumed + n, in.substr(0, n)};
      }
      case State::kDataEnd: {
        if (in.size() < 2) {
          if (atEof) return fail(rules_->unexpectedEof, consumed);
          return {Kind::kNeedMore, consumed};
        }
        // Unlike the size line, chunk data may not end in a bare LF. Data longer than its
        // announced size fails here too.
        if (in.substr(0, 2) != "\r\n") return fail(kErrMalformedChunked, consumed);
        in.remove_prefix(2);
        consumed += 2;
        state_ = State::kSize;
        break;
      }
      case State::kTrailer: {
        if (in.size() < 2) {
          if (atEof) return fail(rules_->trailerEof, consumed);
          return {Kind::kNeedMore, consumed};
        }
        // With no trailer only this CR LF is left, as the size line took its own, so the search
        // below for two in a row would miss the end.
        if (in.substr(0, 2) == "\r\n") {
          state_ = State::kDone;
          return {Kind::kDone, consumed + 2};
        }
        size_t end = in.substr(0, rules_->maxTrailerBytes).find("\r\n\r\n");
        if (end == std::string_view::npos) {
          if (atEof || in.size() >= rules_->maxTrailerBytes)
            return fail(rules_->longTrailer, consumed);
          return {Kind::kNeedMore, consumed};
        }
        if (!validTrailer(in.substr(0, end + 2))) return fail(rules_->malformedTrailer, consumed);
        state_ = State::kDone;
        return {Kind::kDone, consumed + end + 4};
      }
      case State::kDone:
        return {Kind::kDone, consumed};
      case State::kError:
        return {Kind::kError, consumed, {}, error_};
    }
  }
}

}  // namespace http::wire
