/*
 * Waits for a complete request head, then takes it apart in one go. The scanner keeps its place
 * between calls, and parse returns early until it reports the end of the head. Header lines are
 * then copied once, and names and values are recorded as positions in that copy, so the result
 * does not depend on the caller's buffer.
 */
#include "http/server/request_head.h"

#include <vector>

namespace http::server {

// Tests bytes, not structure; empty text passes, so callers decide whether a host is required.
bool validHostHeader(std::string_view host) {
  // unreserved, sub-delims, percent escapes, and ':' '[' ']' for IPv6 literals and the port
  for (char ch : host) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= '0' && c <= '9') continue;
    // Setting bit 0x20 folds upper case onto lower: 'Q' (0x51) becomes 'q' (0x71).
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case ':':
      case '[':
      case ']':
        continue;
      default:
        return false;
    }
  }
  return true;
}

HeadParser::Outcome HeadParser::parse(std::string_view data, RequestHead& head) {
  const wire::HeadScanner::Rules rules{kMaxHeadBytes, !firstOfConnection_};
  wire::HeadScanner::Result scan = scanner_.scan(data, rules);
  switch (scan.state) {
    case wire::HeadScanner::State::kNeedMore:
      return {State::kNeedMore};
    case wire::HeadScanner::State::kTooLarge:
      return {State::kError, 0, RequestError::kHeadTooLarge};
    case wire::HeadScanner::State::kEmptyStartLine:
      return {State::kError, 0, RequestError::kBadRequest};
    case wire::HeadScanner::State::kDone:
      break;
  }
  scanner_.reset();
  firstOfConnection_ = false;

  wire::RequestLine line;
  if (!wire::parseRequestLine(data.substr(scan.start, scan.startLineSize), line))
    return {State::kError, 0, RequestError::kBadRequest};
  // Header lines start after the first '\n' at or past the start line's text, however long its
  // line end is.
  size_t fieldsBegin = data.find('\n', scan.start + scan.startLineSize) + 1;
  std::string store(data.substr(fieldsBegin, scan.end - fieldsBegin));
  std::vector<Header::Span> spans;
  spans.reserve(scan.lines);
  wire::LineReader lines(store);
  for (std::string_view text; lines.next(text);) {
    wire::FieldLine field = wire::parseFieldLine(text);
    if (field.kind != wire::FieldLine::Kind::kField)
      return {State::kError, 0, RequestError::kBadRequest};
    // Offsets stay right when `store` is moved below; pointers might not, as a short string's
    // bytes can change address.
    spans.push_back({uint32_t(field.name.data() - store.data()), uint32_t(field.name.size()),
                     uint32_t(field.value.data() - store.data()), uint32_t(field.value.size())});
  }
  // `head` is first written here, so a malformed head leaves it unchanged.
  head.method.assign(line.method);
  head.target.assign(line.target);
  head.version.assign(line.version);
  head.protoMajor = line.major;
  head.protoMinor = line.minor;
  head.header = Header(std::move(store), std::move(spans));
  return {State::kDone, scan.end};
}

}  // namespace http::server
