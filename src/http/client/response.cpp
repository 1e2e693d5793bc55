#include "http/client/response.h"

#include "base/quote.h"
#include "http/canonical.h"

namespace http::client {
namespace {

std::string_view trimSpace(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool parseVersion(std::string_view proto, int& major, int& minor) {
  if (proto.size() != 8 || proto.substr(0, 5) != "HTTP/" || proto[6] != '.') return false;
  if (proto[5] < '0' || proto[5] > '9' || proto[7] < '0' || proto[7] > '9') return false;
  major = proto[5] - '0';
  minor = proto[7] - '0';
  return true;
}

// One line without its end ("\r\n" or "\n"); false when the line has not fully arrived.
bool nextLine(std::string_view data, size_t& pos, std::string_view& line) {
  size_t lf = data.find('\n', pos);
  if (lf == std::string_view::npos) return false;
  line = data.substr(pos, lf - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = lf + 1;
  return true;
}

std::string badString(std::string_view what, std::string_view value) {
  return std::string(what) + " " + base::quote(value);
}

}  // namespace

HeadParse parseResponseHead(std::string_view data, ResponseHead& out) {
  HeadParse result;
  size_t pos = 0;
  std::string_view line;
  if (!nextLine(data, pos, line)) return result;

  size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    result.state = HeadParse::Failed;
    result.error = badString("malformed HTTP response", line);
    return result;
  }
  std::string_view proto = line.substr(0, space);
  std::string_view status = line.substr(space + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  std::string_view code = status.substr(0, status.find(' '));
  if (code.size() != 3 || code.find_first_not_of("0123456789") != std::string_view::npos) {
    result.state = HeadParse::Failed;
    result.error = badString("malformed HTTP status code", code);
    return result;
  }
  int major = 0, minor = 0;
  if (!parseVersion(proto, major, minor)) {
    result.state = HeadParse::Failed;
    result.error = badString("malformed HTTP version", proto);
    return result;
  }

  std::vector<Header::Field> fields;
  while (true) {
    if (!nextLine(data, pos, line)) return result;  // need more
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded line continues the previous value (RFC 7230 section 3.2.4).
      if (fields.empty()) {
        result.state = HeadParse::Failed;
        result.error = badString("malformed MIME header initial line:", line);
        return result;
      }
      std::string& value = fields.back().value;
      value += ' ';
      value.append(trimSpace(line));
      continue;
    }
    size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? line : line.substr(0, colon);
    if (colon == std::string_view::npos || !isToken(name)) {
      result.state = HeadParse::Failed;
      result.error = badString("malformed MIME header line:", line);
      return result;
    }
    fields.push_back({canonicalHeaderKey(name), std::string(trimSpace(line.substr(colon + 1)))});
  }
  Header header;
  for (auto& field : fields) header.add(field.name, trimSpace(field.value));
  out.proto = std::string(proto);
  out.protoMajor = major;
  out.protoMinor = minor;
  out.statusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  out.status = std::string(status);
  out.header = std::move(header);
  result.state = HeadParse::Done;
  result.consumed = pos;
  return result;
}

base::Result<BodyFraming> bodyFraming(const ResponseHead& head, std::string_view method) {
  BodyFraming framing;
  std::string_view connection = head.header.get("Connection");
  if (head.protoMajor == 1 && head.protoMinor == 0)
    framing.keepAlive = equalFold(trimSpace(connection), "keep-alive");
  else
    framing.keepAlive = !equalFold(trimSpace(connection), "close");

  int code = head.statusCode;
  if (method == "HEAD" || (code >= 100 && code < 200) || code == 204 || code == 304) return framing;

  if (head.header.has("Transfer-Encoding")) {
    std::string_view te = trimSpace(head.header.get("Transfer-Encoding"));
    if (!equalFold(te, "chunked"))
      return base::Error{"unsupported transfer encoding: " + base::quote(te)};
    framing.kind = BodyFraming::Chunked;
    return framing;
  }
  auto lengths = head.header.values("Content-Length");
  if (!lengths.empty()) {
    std::string_view first = trimSpace(lengths[0]);
    for (auto other : lengths)
      if (trimSpace(other) != first)
        return base::Error{"http: message cannot contain multiple Content-Length headers; got " +
                           base::quote(other)};
    if (first.empty() || first.size() > 18 ||
        first.find_first_not_of("0123456789") != std::string_view::npos)
      return base::Error{"bad Content-Length " + base::quote(first)};
    framing.length = std::stoull(std::string(first));
    framing.kind = framing.length == 0 ? BodyFraming::None : BodyFraming::Length;
    return framing;
  }
  framing.kind = BodyFraming::UntilClose;
  framing.keepAlive = false;
  return framing;
}

base::Result<size_t> ChunkedDecoder::feed(std::string_view data, std::string* body) {
  size_t i = 0;
  while (i < data.size() && state_ != State::Done) {
    char c = data[i];
    switch (state_) {
      case State::Size:
        if (inExtension_) {
          if (c == '\r')
            state_ = State::SizeLineEnd;
          else if (c == '\n')
            state_ = State::SizeLineEnd, --i;
        } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
          if (remaining_ >> 56) return base::Error{"http chunk length too large"};
          int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
          remaining_ = remaining_ * 16 + digit;
          sawDigit_ = true;
        } else if (sawDigit_ && (c == ';' || c == ' ' || c == '\t')) {
          inExtension_ = true;
        } else if (sawDigit_ && c == '\r') {
          state_ = State::SizeLineEnd;
        } else if (sawDigit_ && c == '\n') {
          state_ = State::SizeLineEnd;
          --i;
        } else {
          return base::Error{"invalid byte in chunk length"};
        }
        break;
      case State::SizeLineEnd:
        if (c != '\n') return base::Error{"malformed chunked encoding"};
        inExtension_ = false;
        sawDigit_ = false;
        state_ = remaining_ == 0 ? State::Trailer : State::Data;
        break;
      case State::Data: {
        size_t take = std::min<uint64_t>(remaining_, data.size() - i);
        if (body) body->append(data.substr(i, take));
        remaining_ -= take;
        i += take;
        if (remaining_ == 0) state_ = State::DataCR;
        continue;
      }
      case State::DataCR:
        if (c == '\n') {
          state_ = State::Size;
          break;
        }
        if (c != '\r') return base::Error{"malformed chunked encoding"};
        state_ = State::DataLF;
        break;
      case State::DataLF:
        if (c != '\n') return base::Error{"malformed chunked encoding"};
        state_ = State::Size;
        break;
      case State::Trailer:
        if (c == '\n') {
          if (!trailerLine_.empty() && trailerLine_.back() == '\r') trailerLine_.pop_back();
          if (trailerLine_.empty()) state_ = State::Done;
          trailerLine_.clear();
        } else {
          if (trailerLine_.size() > 8192) return base::Error{"http: trailer too long"};
          trailerLine_ += c;
        }
        break;
      case State::Done:
        break;
    }
    ++i;
  }
  return i;
}

}  // namespace http::client
