/*
 * Turns the bytes of an answer into a ResponseHead, works out from that head and the request
 * method how the body is delimited, and decodes chunked bodies. parseResponseHead keeps nothing
 * between calls: it starts again at the front of the buffer and fills `out` only once the whole
 * head has arrived and passed. bodyFraming then reads the finished head, and ChunkedDecoder serves
 * its Chunked result, carrying unfinished input from one call to the next.
 */
#include "http/client/response.h"

#include "base/quote.h"
#include "http/canonical.h"
#include "http/wire/directions.h"
#include "http/wire/head.h"
#include "http/wire/text.h"

namespace http::client {
namespace {

namespace texts = wire::responses;
using wire::trimBlanks;

std::string badString(std::string_view what, std::string_view value) {
  return std::string(what) + " " + base::quote(value);
}

HeadParse failed(std::string error) {
  HeadParse result;
  result.state = HeadParse::Failed;
  result.error = std::move(error);
  return result;
}

}  // namespace

HeadParse parseResponseHead(std::string_view data, ResponseHead& out) {
  // The caller bounds the head; the status line is judged as soon as it has arrived.
  constexpr wire::HeadScanner::Rules kRules{SIZE_MAX, false};
  wire::HeadScanner scanner;
  wire::HeadScanner::Result scan = scanner.scan(data, kRules);
  if (scan.state == wire::HeadScanner::State::kEmptyStartLine)
    return failed(badString(texts::kErrMalformedResponse, ""));
  // The first line is still incomplete, so the default state, NeedMore, goes back.
  if (scan.startLineSize == std::string_view::npos) return HeadParse{};

  std::string_view line = data.substr(0, scan.startLineSize);
  wire::StatusLine status;
  switch (wire::parseStatusLine(line, status)) {
    case wire::StatusLine::Fault::kNoSpace:
      return failed(badString(texts::kErrMalformedResponse, line));
    case wire::StatusLine::Fault::kBadCode:
      return failed(badString(texts::kErrMalformedCode, status.code));
    case wire::StatusLine::Fault::kBadVersion:
      return failed(badString(texts::kErrMalformedVersion, status.proto));
    case wire::StatusLine::Fault::kNone:
      break;
  }

  // Header lines are judged in order as they arrive, so a bad one fails before the head ends.
  size_t fieldsBegin = data.find('\n') + 1;
  // Until the head is complete, only lines that end in a newline are taken. For "HTTP/1.1 200
  // OK\r\nA: 1\r\nB", fieldsBegin is 17 and the length is 23 - 17 = 6, so "A: 1\r\n" is judged and
  // "B" waits.
  std::string_view lines = data.substr(fieldsBegin, scan.state == wire::HeadScanner::State::kDone
                                                        ? scan.end - fieldsBegin
                                                        : data.rfind('\n') + 1 - fieldsBegin);
  std::vector<std::pair<std::string, std::string>> fields;
  wire::LineReader reader(lines);
  for (std::string_view text; reader.next(text);) {
    wire::FieldLine field = wire::parseFieldLine(text);
    if (field.kind == wire::FieldLine::Kind::kContinuation) {
      // An obsolete folded line continues the previous value (RFC 7230 section 3.2.4).
      if (fields.empty()) return failed(badString(texts::kErrInitialFoldedLine, text));
      fields.back().second.append(" ").append(field.value);
      continue;
    }
    if (field.kind == wire::FieldLine::Kind::kNoColon || !isToken(field.name))
      return failed(badString(texts::kErrMalformedLine, text));
    fields.emplace_back(canonicalHeaderKey(field.name), std::string(field.value));
  }
  if (scan.state != wire::HeadScanner::State::kDone) return HeadParse{};

  Header header;
  // Trimming waits until the folds are joined, because a folded line without text leaves a space
  // at the end of the value.
  for (auto& [name, value] : fields) header.add(name, trimBlanks(value));
  out.proto = std::string(status.proto);
  out.protoMajor = status.major;
  out.protoMinor = status.minor;
  out.statusCode = status.statusCode;
  out.status = std::string(status.status);
  out.header = std::move(header);
  HeadParse result;
  result.state = HeadParse::Done;
  result.consumed = scan.end;
  return result;
}

base::Result<BodyFraming> bodyFraming(const ResponseHead& head, std::string_view method) {
  BodyFraming framing;
  std::string_view connection = head.header.get("Connection");
  // HTTP/1.0 closes unless the answer says keep-alive; other versions stay open unless it says
  // close. A missing header reads as empty text and so gives the version's default.
  if (head.protoMajor == 1 && head.protoMinor == 0)
    framing.keepAlive = equalFold(trimBlanks(connection), "keep-alive");
  else
    framing.keepAlive = !equalFold(trimBlanks(connection), "close");

  int code = head.statusCode;
  // These answers carry no body even if their headers give a length, as an answer to HEAD may;
  // waiting for those bytes would stall.
  if (method == "HEAD" || (code >= 100 && code < 200) || code == 204 || code == 304) return framing;

  // Tested before Content-Length, so chunked framing wins when both are present.
  if (head.header.has("Transfer-Encoding")) {
    std::string_view te = trimBlanks(head.header.get("Transfer-Encoding"));
    if (!equalFold(te, "chunked"))
      return base::Error{std::string(texts::kErrTransferEncoding) + base::quote(te)};
    framing.kind = BodyFraming::Chunked;
    return framing;
  }
  auto lengths = head.header.values("Content-Length");
  if (!lengths.empty()) {
    std::string_view first = trimBlanks(lengths[0]);
    // Repeated lengths must agree as text: "5" and "5" pass, "5" and "05" fail.
    for (auto other : lengths)
      if (trimBlanks(other) != first)
        return base::Error{std::string(texts::kErrSeveralLengths) + base::quote(other)};
    if (!wire::parseContentLength(first, texts::kMaxLengthDigits, framing.length))
      return base::Error{std::string(texts::kErrBadLength) + base::quote(first)};
    framing.kind = framing.length == 0 ? BodyFraming::None : BodyFraming::Length;
    return framing;
  }
  // Only the close marks the end of this body, so the connection can't be reused, whatever its
  // Connection header said.
  framing.kind = BodyFraming::UntilClose;
  framing.keepAlive = false;
  return framing;
}

base::Result<size_t> ChunkedDecoder::feed(std::string_view data, std::string* body) {
  std::string joined;
  std::string_view in = data;
  size_t held = pending_.size();
  if (held > 0) {
    joined = pending_;
    joined.append(data);
    in = joined;
    pending_.clear();
  }
  size_t used = 0;
  for (;;) {
    wire::ChunkedDecoder::Step step = decoder_.next(in.substr(used), false);
    used += step.consumed;
    switch (step.kind) {
      case wire::ChunkedDecoder::Kind::kData:
        if (body) body->append(step.data);
        break;
      case wire::ChunkedDecoder::Kind::kNeedMore:
        pending_.assign(in.substr(used));
        return data.size();
      case wire::ChunkedDecoder::Kind::kDone:
        done_ = true;
        // `used` also counts the bytes held from earlier calls, which the caller has already been
        // told were used. With "5\r" held and "\nhello\r\n0\r\n\r\nX" given, 15 - 2 = 13 is
        // returned and "X" stays with the caller.
        return used > held ? used - held : 0;
      case wire::ChunkedDecoder::Kind::kError:
        return base::Error{std::string(step.error)};
    }
  }
}

}  // namespace http::client
