// A URL reader after RFC 3986, in the form a general-purpose HTTP client reads request URLs and
// the "Location" values of redirects. Errors carry the exact texts the operators see:
//   parse "<url, password as ***>": <cause>
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace url {

enum class UrlError {
  MissingScheme = 1,
  ControlCharacter,
  ColonInFirstSegment,
  InvalidUserinfo,
  MissingBracket,
  InvalidPort,
  InvalidEscape,
  InvalidHostCharacter,
  InvalidHostName,
};
constexpr base::Room errorRoom(UrlError) {
  return base::Room::Url;
}

struct Userinfo {
  std::string username;  // decoded
  std::string password;  // decoded
  bool passwordSet = false;
  // The escaped form: user, and ":" password when one is set.
  std::string string() const;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // a rootless part after "scheme:" (mailto:x)
  std::optional<Userinfo> user;
  std::string host;     // host or host:port, decoded (zone of an IPv6 literal included)
  std::string path;     // decoded
  std::string rawPath;  // the escaped path when it differs from the default escaping
  bool omitHost = false;
  bool forceQuery = false;  // a "?" with nothing behind it
  std::string rawQuery;
  std::string fragment;  // decoded
  std::string rawFragment;

  // The URL written out again.
  std::string string() const;
  // string() with any password written "***".
  std::string redacted() const;
  // The escaped path, "/" when empty, and "?" query: what goes on the request line.
  std::string requestURI() const;
  std::string escapedPath() const;
  std::string escapedFragment() const;
  // Host without port and brackets (an IPv6 zone stays), and the port ("" when none).
  std::string hostname() const;
  std::string port() const;
  bool isAbs() const { return !scheme.empty(); }

  // Reads `ref` and resolves it against this URL (RFC 3986 section 5.2).
  base::Result<URL> parseReference(std::string_view ref) const;
  URL resolveReference(const URL& ref) const;
};

// Reads an absolute or relative URL. The error text is the one described at the top.
base::Result<URL> parse(std::string_view rawURL);

// A looser reading for addresses that are not fetched as URLs (the collector's channel target):
// the authority is neither checked nor decoded (`host` holds it as written, `user` stays empty),
// control bytes are refused in the fragment too, and the fragment is read before the rest. The
// error is the bare cause, without the "parse" framing, for the caller to frame.
base::Result<URL> parseLenient(std::string_view rawURL);

// `text` with the password of its user information written "***", found without reading the
// whole URL, for texts that failed to parse.
std::string redactText(std::string_view text);

// Escaping modes of the URL components.
enum class Encoding { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };
std::string escape(std::string_view s, Encoding mode);
base::Result<std::string> unescape(std::string_view s, Encoding mode);
bool shouldEscape(unsigned char c, Encoding mode);

// A port text ":digits" or empty.
bool validOptionalPort(std::string_view port);

// Joins a host and a port, with square brackets around a host that holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// The ASCII (IDNA) form of a host name; an ASCII name comes back unchanged.
base::Result<std::string> hostToASCII(std::string_view host);

}  // namespace url
