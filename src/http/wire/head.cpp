/*
 * Finds the end of a message head and splits its lines into parts without copying: each part is a
 * view into the caller's buffer. HeadScanner locates the head, LineReader walks the lines after
 * the start line, and the parse functions take one line each and report faults by their result.
 */
#include "http/wire/head.h"

#include <cstring>

#include "http/canonical.h"
#include "http/wire/text.h"

namespace http::wire {

std::string_view withoutCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

HeadScanner::Result HeadScanner::scan(std::string_view data, const Rules& rules) {
  constexpr size_t npos = std::string_view::npos;
  while (scanned_ < data.size()) {
    const void* found = std::memchr(data.data() + scanned_, '\n', data.size() - scanned_);
    if (!found) {
      scanned_ = data.size();
      break;
    }
    size_t nl = size_t(static_cast<const char*>(found) - data.data());
    size_t begin = lineStart_;
    // Cut from `lineStart_` and not from `scanned_`, so a line that came in pieces is whole. After
    // "GET / HTTP/1.1\r\nHo" the scan resumes at 18, but the line begins at 16.
    std::string_view line = withoutCr(data.substr(begin, nl - begin));
    scanned_ = lineStart_ = nl + 1;
    if (start_ == npos) {
      if (!line.empty()) {
        start_ = begin;
        startLineSize_ = line.size();
      } else if (!rules.skipEmptyLines) {
        return {State::kEmptyStartLine};
      }
    } else if (line.empty()) {
      // Counted from the first byte of `data`, so skipped empty lines use up the limit too.
      if (nl + 1 > rules.maxBytes) return {State::kTooLarge};
      return {State::kDone, start_, nl + 1, lines_, startLineSize_};
    } else {
      ++lines_;
    }
  }
  if (data.size() >= rules.maxBytes) return {State::kTooLarge};
  return {State::kNeedMore, start_ == npos ? 0 : start_, 0, 0, startLineSize_};
}

bool LineReader::next(std::string_view& line) {
  if (rest_.empty()) return false;
  size_t nl = rest_.find('\n');
  line = withoutCr(rest_.substr(0, nl));
  rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
  return !line.empty();
}

bool parseRequestLine(std::string_view line, RequestLine& out) {
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // A further space ends up in the version, which then fails: "GET /a b HTTP/1.1" gives "b
  // HTTP/1.1".
  out.version = line.substr(sp2 + 1);
  return isToken(out.method) && parseVersion(out.version, out.major, out.minor);
}

StatusLine::Fault parseStatusLine(std::string_view line, StatusLine& out) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return StatusLine::Fault::kNoSpace;
  out.proto = line.substr(0, space);
  out.status = line.substr(space + 1);
  while (!out.status.empty() && out.status.front() == ' ') out.status.remove_prefix(1);
  out.code = out.status.substr(0, out.status.find(' '));
  // The code is judged before the version, so a line with both wrong reports kBadCode.
  if (out.code.size() != 3 || out.code.find_first_not_of("0123456789") != std::string_view::npos)
    return StatusLine::Fault::kBadCode;
  if (!parseVersion(out.proto, out.major, out.minor)) return StatusLine::Fault::kBadVersion;
  out.statusCode = (out.code[0] - '0') * 100 + (out.code[1] - '0') * 10 + (out.code[2] - '0');
  return StatusLine::Fault::kNone;
}

FieldLine parseFieldLine(std::string_view line) {
  // Tested before the colon, or a folded line such as " a: b" would pass as a field.
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
    return {FieldLine::Kind::kContinuation, {}, trimBlanks(line)};
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {FieldLine::Kind::kNoColon, line, {}};
  // The first colon divides, so "Host: a:80" keeps the value "a:80". The name is not trimmed.
  return {FieldLine::Kind::kField, line.substr(0, colon), trimBlanks(line.substr(colon + 1))};
}

}  // namespace http::wire
