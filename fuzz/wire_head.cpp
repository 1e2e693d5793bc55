// The shared head grammar: the head scanner fed whole, in two pieces (the split point comes from
// the first byte) and byte by byte must agree, under the rules of each direction; a complete
// head's start line is read as a request line and as a status line, and its lines as fields.
#include <cstdint>

#include "fuzz_input.h"
#include "http/wire/head.h"

using http::wire::HeadScanner;

namespace {

bool same(const HeadScanner::Result& a, const HeadScanner::Result& b) {
  if (a.state != b.state) return false;
  if (a.state != HeadScanner::State::kDone) return true;
  return a.start == b.start && a.end == b.end && a.lines == b.lines &&
         a.startLineSize == b.startLineSize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  size_t cut = fuzz::cutAt(fuzz::takeByte(in), in.size());
  for (bool skip : {false, true}) {
    const HeadScanner::Rules rules{512, skip};
    HeadScanner::Result whole = HeadScanner().scan(in, rules);

    HeadScanner pieces;
    HeadScanner::Result got = pieces.scan(in.substr(0, cut), rules);
    if (got.state == HeadScanner::State::kDone) fuzz::check(got.end <= cut);
    if (got.state == HeadScanner::State::kNeedMore) got = pieces.scan(in, rules);
    fuzz::check(same(got, whole));

    HeadScanner bytes;
    got = {HeadScanner::State::kNeedMore};
    for (size_t n = 0; n <= in.size() && got.state == HeadScanner::State::kNeedMore; ++n)
      got = bytes.scan(in.substr(0, n), rules);
    fuzz::check(same(got, whole));

    if (whole.state != HeadScanner::State::kDone) continue;
    fuzz::check(whole.start + whole.startLineSize < whole.end && whole.end <= in.size());
    std::string_view start = in.substr(whole.start, whole.startLineSize);
    http::wire::RequestLine request;
    if (http::wire::parseRequestLine(start, request)) fuzz::check(!request.method.empty());
    http::wire::StatusLine status;
    if (http::wire::parseStatusLine(start, status) == http::wire::StatusLine::Fault::kNone)
      fuzz::check(status.statusCode >= 0 && status.statusCode <= 999);
    size_t begin = in.find('\n', whole.start) + 1;
    http::wire::LineReader lines(in.substr(begin, whole.end - begin));
    size_t count = 0;
    for (std::string_view line; lines.next(line);) {
      (void)http::wire::parseFieldLine(line);
      ++count;
    }
    fuzz::check(count == whole.lines);
  }
  return 0;
}
