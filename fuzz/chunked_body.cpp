// The server's chunked body decoder: the body arrives in two pieces at a split point taken from
// the first byte, with the step size taken from the second; the body bytes, the outcome and the
// bytes left after the body must match those of the input decoded whole, one step at a time.
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "http/server/chunked_decoder.h"

using http::server::ChunkedDecoder;

namespace {

struct Decoded {
  std::string body;
  ChunkedDecoder::Kind end = ChunkedDecoder::Kind::kNeedMore;
  std::string error;
  size_t left = 0;
};

// Feeds `in` as the caller does: a buffer that loses its consumed bytes after each step, the
// bytes after `cut` appended once the decoder needs more, and the end of the stream after that.
Decoded decode(std::string_view in, size_t cut, size_t maxData) {
  ChunkedDecoder decoder;
  Decoded out;
  std::string buffer(in.substr(0, cut));
  bool fedAll = cut == in.size();
  for (;;) {
    auto step = decoder.next(buffer, fedAll, maxData);
    fuzz::check(step.consumed <= buffer.size());
    if (step.kind == ChunkedDecoder::Kind::kData) {
      fuzz::check(!step.data.empty() && step.data.size() <= maxData);
      fuzz::check(step.data.data() >= buffer.data() &&
                  step.data.data() + step.data.size() <= buffer.data() + buffer.size());
      out.body.append(step.data);
    }
    buffer.erase(0, step.consumed);
    if (step.kind == ChunkedDecoder::Kind::kNeedMore) {
      fuzz::check(!fedAll);  // at the end of the stream the decoder must decide
      buffer.append(in.substr(cut));
      fedAll = true;
      continue;
    }
    if (step.kind == ChunkedDecoder::Kind::kDone || step.kind == ChunkedDecoder::Kind::kError) {
      out.end = step.kind;
      out.error = std::string(step.error);
      out.left = buffer.size() + (fedAll ? 0 : in.size() - cut);
      // Once over, the decoder answers the same again.
      auto again = decoder.next(buffer, true, maxData);
      fuzz::check(again.kind == step.kind && again.consumed == 0 && again.error == step.error);
      return out;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  uint8_t cutByte = fuzz::takeByte(in);
  uint8_t stepByte = fuzz::takeByte(in);
  size_t maxData = stepByte == 0 ? SIZE_MAX : stepByte;
  Decoded whole = decode(in, in.size(), SIZE_MAX);
  Decoded pieces = decode(in, fuzz::cutAt(cutByte, in.size()), maxData);
  fuzz::check(whole.body == pieces.body);
  fuzz::check(whole.end == pieces.end && whole.error == pieces.error);
  fuzz::check(whole.left == pieces.left);
  return 0;
}
