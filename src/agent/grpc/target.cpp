#include "agent/grpc/target.h"

#include <cctype>
#include <optional>

#include "base/quote.h"

namespace agent::grpc {
namespace {

// The parts of a URL that target reading needs.
struct UrlParts {
  std::string scheme;  // lower case
  std::string opaque;  // the text after "scheme:" when it does not begin with "/"
  std::string path;    // decoded
};

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
      std::string_view bad = text.substr(i, 3);
      return base::Error{"invalid URL escape " + base::quote(bad)};
    }
    out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

base::Result<UrlParts> parseUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return base::Error{"invalid control character in URL"};
  }
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = unescape(rest.substr(hash + 1));
    if (!fragment.ok()) return std::move(fragment).error();
    rest = rest.substr(0, hash);
  }
  UrlParts parts;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return base::Error{"missing protocol scheme"};
      for (size_t j = 0; j < i; ++j) parts.scheme += static_cast<char>(std::tolower(rest[j]));
      rest = rest.substr(i + 1);
      break;
    }
    if (!isSchemeChar(c, i == 0)) break;
  }
  if (size_t query = rest.find('?'); query != std::string_view::npos) rest = rest.substr(0, query);
  if (!parts.scheme.empty() && !rest.empty() && rest[0] != '/') {
    parts.opaque = std::string(rest);
    return parts;
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (parts.scheme.empty()) {
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return base::Error{"first path segment in URL cannot contain colon"};
  }
  auto path = unescape(rest);
  if (!path.ok()) return std::move(path).error();
  parts.path = std::move(path).value();
  return parts;
}

std::string endpointOf(const UrlParts& url) {
  if (url.path.empty()) return url.opaque;
  return url.path[0] == '/' ? url.path.substr(1) : url.path;
}

std::optional<Target> targetFor(const UrlParts& url) {
  Target target;
  target.scheme = url.scheme;
  if (url.scheme == "passthrough" || url.scheme == "dns") {
    target.kind = Target::Kind::kTcp;
    target.endpoint = endpointOf(url);
    target.authority = target.endpoint;
    if (!target.authority.empty() && target.authority[0] == ':')
      target.authority = "localhost" + target.authority;
    return target;
  }
  if (url.scheme == "unix") {
    target.kind = Target::Kind::kUnix;
    target.endpoint = url.path.empty() ? url.opaque : url.path;
  } else if (url.scheme == "unix-abstract") {
    target.kind = Target::Kind::kUnixAbstract;
    target.endpoint = endpointOf(url);
  } else {
    return std::nullopt;
  }
  target.authority = "localhost";
  return target;
}

}  // namespace

base::Result<Target> parseTarget(std::string_view text) {
  if (auto url = parseUrl(text); url.ok()) {
    if (auto target = targetFor(*url)) return *target;
  }
  std::string passthrough = "passthrough:///" + std::string(text);
  auto url = parseUrl(passthrough);
  if (!url.ok())
    return base::Error{"failed to parse target " + base::quote(text) + ": " + url.error().text};
  return *targetFor(*url);
}

base::Result<HostPort> splitHostPort(std::string_view address) {
  auto missingPort = [&] {
    return base::Error{"address " + std::string(address) + ": missing port in address"};
  };
  HostPort out;
  size_t colon;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos)
      return base::Error{"address " + std::string(address) + ": missing ']' in address"};
    if (close + 1 >= address.size() || address[close + 1] != ':') return missingPort();
    out.host = std::string(address.substr(1, close - 1));
    colon = close + 1;
    // One bracketed host, then one port: "[::1]:1::2]:3" is no address.
    if (address.find(':', colon + 1) != std::string_view::npos)
      return base::Error{"address " + std::string(address) + ": too many colons in address"};
    if (out.host.find('[') != std::string::npos)
      return base::Error{"address " + std::string(address) + ": unexpected '[' in address"};
    if (size_t bad = address.find_first_of("[]", colon + 1); bad != std::string_view::npos)
      return base::Error{"address " + std::string(address) + ": unexpected '" + address[bad] +
                         "' in address"};
  } else {
    colon = address.rfind(':');
    if (colon == std::string_view::npos) return missingPort();
    out.host = std::string(address.substr(0, colon));
    if (out.host.find(':') != std::string::npos)
      return base::Error{"address " + std::string(address) + ": too many colons in address"};
  }
  out.port = std::string(address.substr(colon + 1));
  return out;
}

}  // namespace agent::grpc
