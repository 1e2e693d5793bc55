#include "http/server/request_head.h"

namespace http::server {
namespace {

bool isTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string_view withoutCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "HTTP/" digit "." digit.
bool parseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

RequestError parseRequestLine(std::string_view line, RequestHead& head) {
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return RequestError::kBadRequest;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return RequestError::kBadRequest;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (method.empty()) return RequestError::kBadRequest;
  for (char c : method)
    if (!isTokenByte(static_cast<unsigned char>(c))) return RequestError::kBadRequest;
  if (!parseVersion(version, head.protoMajor, head.protoMinor)) return RequestError::kBadRequest;
  head.method.assign(method);
  head.target.assign(target);
  head.version.assign(version);
  return RequestError::kNone;
}

}  // namespace

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!isTokenByte(static_cast<unsigned char>(c))) return false;
  return true;
}

bool validHeaderValue(std::string_view value) {
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool validHostHeader(std::string_view host) {
  // unreserved, sub-delims, percent escapes, and ':' '[' ']' for IPv6 literals and the port
  for (char ch : host) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= '0' && c <= '9') continue;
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

bool parseHeaderLine(std::string_view line, Header::Field& field) {
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return false;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  field.name.assign(line.substr(0, colon));
  field.value.assign(trimBlanks(line.substr(colon + 1)));
  return true;
}

HeadParser::Outcome HeadParser::parse(std::string_view data, RequestHead& head) {
  // Find the end of the head: the first empty line after the request line. The scan goes on
  // from where the last call stopped, so a head that arrives in many fragments costs linear time.
  size_t end = std::string_view::npos;
  size_t lineStart = lineStart_;
  for (size_t nl; (nl = data.find('\n', lineStart)) != std::string_view::npos;) {
    std::string_view line = withoutCr(data.substr(lineStart, nl - lineStart));
    if (requestLineStart_ == std::string_view::npos) {
      if (!line.empty())
        requestLineStart_ = lineStart;
      else if (firstOfConnection_)
        return {State::kError, 0, RequestError::kBadRequest};
    } else if (line.empty()) {
      end = nl + 1;
      break;
    }
    lineStart = nl + 1;
  }
  if (end == std::string_view::npos) {
    if (data.size() >= kMaxHeadBytes) return {State::kError, 0, RequestError::kHeadTooLarge};
    lineStart_ = lineStart;
    return {State::kNeedMore};
  }
  size_t requestLineStart = requestLineStart_;
  reset();
  firstOfConnection_ = false;
  if (end > kMaxHeadBytes) return {State::kError, 0, RequestError::kHeadTooLarge};

  head = RequestHead{};
  std::string_view rest = data.substr(requestLineStart, end - requestLineStart);
  size_t nl = rest.find('\n');
  RequestError e = parseRequestLine(withoutCr(rest.substr(0, nl)), head);
  if (e != RequestError::kNone) return {State::kError, 0, e};
  rest.remove_prefix(nl + 1);
  while (true) {
    nl = rest.find('\n');
    std::string_view line = withoutCr(rest.substr(0, nl));
    if (line.empty()) break;
    Header::Field field;
    if (!parseHeaderLine(line, field)) return {State::kError, 0, RequestError::kBadRequest};
    head.fields.push_back(std::move(field));
    rest.remove_prefix(nl + 1);
  }
  return {State::kDone, end};
}

}  // namespace http::server
