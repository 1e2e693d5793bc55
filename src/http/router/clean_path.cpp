/*
 * Rewrites text in three independent passes, each building a new string and leaving its input as
 * it was. A path is cleaned by splitting it at slashes and keeping a stack of segments, while the
 * two escapers work byte by byte. For a redirect the results chain: the cleaned path is
 * percent-escaped, and the finished location is HTML-escaped for the page.
 */
#include "http/router/clean_path.h"

#include <vector>

namespace http {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  bool trailingSlash = path.back() == '/';
  std::vector<std::string_view> segments;
  size_t pos = 0;
  // The bound is inclusive, so a path ending in a slash yields one last empty segment, which is
  // skipped. "/a/./b//../c/" pushes a and b, pops b at "..", pushes c and gives "/a/c/".
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view s : segments) out.append("/").append(s);
  if (out.empty()) return "/";
  // A path that ends in "/." or "/.." is a directory too, as the trailing slash would say; only
  // an explicit trailing slash is kept.
  if (trailingSlash) out.push_back('/');
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Without the unsigned copy, a byte above 127 could be negative and index outside kHex. Byte
    // 0xC3 gives indexes 12 and 3, so "%C3".
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '~':  // unreserved
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace http
