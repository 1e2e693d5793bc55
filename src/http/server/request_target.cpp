/*
 * Splits a request target by trying its forms in a fixed order: "*", a leading '/', the authority
 * of CONNECT, then an absolute URL. Only the path is decoded, and a failure can leave the output
 * partly filled.
 */
#include "http/server/request_target.h"

#include "base/percent.h"
#include "http/server/request_head.h"

namespace http::server {
namespace {

bool isSchemeByte(char c, bool first) {
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool splitPathAndQuery(std::string_view rest, RequestTarget& out) {
  // The cut comes before decoding, so an escaped '?' stays in the path: "/a%3Fb?x=%20" gives path
  // "/a?b" and query "x=%20".
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  return percentDecode(rest, out.path);
}

}  // namespace

bool percentDecode(std::string_view in, std::string& out) {
  return base::percentDecode(in, out, base::MalformedEscape::Fail);
}

bool parseRequestTarget(std::string_view target, bool isConnect, RequestTarget& out) {
  out = RequestTarget{};
  if (target.empty()) return false;
  for (char ch : target) {
    // Without the cast, bytes from 0x80 up could be negative and be refused as control bytes.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  if (target == "*") {
    out.path = "*";
    return true;
  }
  if (target.front() == '/') return splitPathAndQuery(target, out);
  if (isConnect) {
    // authority form: the whole target is the host; there is no path
    if (target.find_first_of("/?#") != std::string_view::npos || !validHostHeader(target))
      return false;
    out.host.assign(target);
    return true;
  }
  // absolute form: scheme "://" authority [path] ["?" query]
  size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i)
    if (!isSchemeByte(target[i], i == 0)) return false;
  std::string_view rest = target.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!validHostHeader(host)) return false;
  out.host.assign(host);
  if (authorityEnd == std::string_view::npos) return true;
  return splitPathAndQuery(rest.substr(authorityEnd), out);
}

}  // namespace http::server
