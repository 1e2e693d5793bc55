/*
 * Reads URL text into its parts and writes the parts back as text. Reading cuts off the fragment
 * first, then the scheme, the query and the authority, and what remains is the path. Parts other
 * than the query and an opaque rest are stored decoded, except that parseLenient keeps the
 * authority as written; path and fragment also keep their written form when default escaping would
 * not reproduce it. shouldEscape says which bytes need an escape in each part, for the reader and
 * the writer alike.
 */
#include "url/url.h"

#include <idn2.h>

#include <cstdlib>

#include "base/percent.h"
#include "base/quote.h"

namespace url {
namespace {

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isOneOf(unsigned char c, std::string_view set) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool containsControlByte(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

base::Error escapeError(std::string_view s) {
  return base::Error::of(UrlError::InvalidEscape, "invalid URL escape " + base::quote(s));
}

// Splits "scheme:rest". A text without a valid scheme comes back whole as `rest`.
base::Status splitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Error::of(UrlError::MissingScheme, "missing protocol scheme");
      scheme.assign(raw.substr(0, i));
      for (char& ch : scheme)
        if (ch >= 'A' && ch <= 'Z') ch += 'a' - 'A';
      rest = raw.substr(i + 1);
      return {};
    }
    break;
  }
  rest = raw;
  return {};
}

// Runs on the text before decoding, hence the "%" in the set. "@" is there because parseAuthority
// splits at the last one: "a@b@h" leaves "a@b" as user data.
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s)
    if (!isAlnum(c) && !isOneOf(c, "-._:~!$&'()*+,;=%@")) return false;
  return true;
}

base::Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // What follows the last "]" must be empty or a port. The port stays in the returned text, and
    // hostname() and port() separate the two later.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos)
      return base::Error::of(UrlError::MissingBracket, "missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort))
      return base::Error::of(UrlError::InvalidPort,
                             "invalid port " + base::quote(colonPort) + " after host");
    // An IPv6 zone ("%25" then the zone) may escape more than the rest of the host.
    size_t zone = host.substr(0, close).find("%25");
    // For "[fe80::1%25en0]:80", "[fe80::1" and "]:80" are decoded by the host rules and "%25en0"
    // by the zone rules, which gives "[fe80::1%en0]:80".
    if (zone != std::string_view::npos) {
      auto before = unescape(host.substr(0, zone), Encoding::Host);
      if (!before) return before;
      auto zoneText = unescape(host.substr(zone, close - zone), Encoding::Zone);
      if (!zoneText) return zoneText;
      auto after = unescape(host.substr(close), Encoding::Host);
      if (!after) return after;
      return *before + *zoneText + *after;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort))
      return base::Error::of(UrlError::InvalidPort,
                             "invalid port " + base::quote(colonPort) + " after host");
  }
  return unescape(host, Encoding::Host);
}

base::Status parseAuthority(std::string_view authority, URL& u) {
  // The last "@" divides user data from host. The host is read first, so its error is the one
  // reported when both are bad.
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::move(host).error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return base::Error::of(UrlError::InvalidUserinfo, "invalid userinfo");
  Userinfo user;
  // The colon is looked for before decoding, so an escaped "%3A" stays inside the user name.
  // passwordSet keeps "u:@h" (empty password) apart from "u@h" (none).
  size_t colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Encoding::UserPassword);
  if (!name) return std::move(name).error();
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(info.substr(colon + 1), Encoding::UserPassword);
    if (!password) return std::move(password).error();
    user.password = std::move(*password);
    user.passwordSet = true;
  }
  u.user = std::move(user);
  return {};
}

base::Status setPath(URL& u, std::string_view escaped) {
  auto path = unescape(escaped, Encoding::Path);
  if (!path) return std::move(path).error();
  u.path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", which escapes to "/a/b", so the written form is stored. "/a%20b"
  // comes back identical, and rawPath stays empty.
  u.rawPath = escape(u.path, Encoding::Path) == escaped ? std::string() : std::string(escaped);
  return {};
}

base::Status setFragment(URL& u, std::string_view escaped) {
  auto fragment = unescape(escaped, Encoding::Fragment);
  if (!fragment) return std::move(fragment).error();
  u.fragment = std::move(*fragment);
  u.rawFragment =
      escape(u.fragment, Encoding::Fragment) == escaped ? std::string() : std::string(escaped);
  return {};
}

// Whether `s` is a valid escaped form in `mode` (the bytes a writer may leave unescaped).
bool validEncoded(std::string_view s, Encoding mode) {
  // Lets every "%" pass; whether the escapes are well formed shows when the caller decodes the
  // text.
  for (unsigned char c : s)
    if (!isOneOf(c, "!$&'()*+,;=:@[]%") && shouldEscape(c, mode)) return false;
  return true;
}

// How the authority ("//" host) is read: checked and decoded, or kept as written.
enum class Authority { Read, KeptAsWritten };

base::Error controlByteError() {
  return base::Error::of(UrlError::ControlCharacter, "invalid control character in URL");
}

// Everything but the fragment, which the caller has split off.
base::Status parseWithoutFragment(std::string_view raw, URL& u, Authority authorityMode) {
  if (containsControlByte(raw)) return controlByteError();
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  std::string_view rest;
  if (auto s = splitScheme(raw, u.scheme, rest); !s) return s;
  if (rest.size() > 0 && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless part after the scheme is opaque (RFC 3986 section 3).
      u.opaque.assign(rest);
      return {};
    }
    // A relative reference's first segment cannot hold a colon (RFC 3986 section 4.2).
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return base::Error::of(UrlError::ColonInFirstSegment,
                             "first path segment in URL cannot contain colon");
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (authorityMode == Authority::KeptAsWritten) {
      u.host.assign(authority);
    } else if (auto s = parseAuthority(authority, u); !s) {
      return s;
    }
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omitHost = true;
  }
  return setPath(u, rest);
}

// Merges a reference path with a base path and removes dot segments (RFC 3986 5.2.3, 5.2.4).
std::string resolvePath(std::string_view basePath, std::string_view refPath) {
  std::string full;
  if (refPath.empty()) {
    full.assign(basePath);
  } else if (refPath[0] != '/') {
    size_t slash = basePath.rfind('/');
    full.assign(slash == std::string_view::npos ? std::string_view()
                                                : basePath.substr(0, slash + 1));
    full.append(refPath);
  } else {
    full.assign(refPath);
  }
  if (full.empty()) return full;
  // An absolute path's first element is empty, so out grows with an extra slash that is removed at
  // the end. For "/a/b/../d" it goes "//a", "//a/b", back to "//a", then "//a/d", and "/a/d" is
  // returned.
  std::string out = "/";
  std::string_view remaining = full;
  std::string_view elem;
  bool first = true;
  bool more = true;
  while (more) {
    size_t slash = remaining.find('/');
    elem = remaining.substr(0, slash);
    more = slash != std::string_view::npos;
    remaining = more ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Drops the last element kept. When kept holds no slash, out is back at the root, and first
      // is set again so that the next element does not add a second slash.
      std::string kept = out.substr(1);
      size_t last = kept.rfind('/');
      out = "/";
      if (last == std::string::npos) {
        first = true;
      } else {
        out += kept.substr(0, last);
      }
      continue;
    }
    if (!first) out += '/';
    out.append(elem);
    first = false;
  }
  // A final dot segment leaves a directory path: "/a/b/.." gives "/a/", not "/a".
  if (elem == "." || elem == "..") out += '/';
  if (out.size() > 1 && out[1] == '/') out.erase(0, 1);
  return out;
}

}  // namespace

// Serves both directions: escape() asks what to write as "%XX", unescape() what a host or zone may
// not hold unescaped.
bool shouldEscape(unsigned char c, Encoding mode) {
  if (isAlnum(c)) return false;
  // Sub-delimiters may name a host (RFC 3986 3.2.2); ":" and brackets belong to host:port, and
  // < > " are let through so that the reader refuses them rather than an escape of them.
  if ((mode == Encoding::Host || mode == Encoding::Zone) && isOneOf(c, "!$&'()*+,;=:[]<>\"")) {
    return false;
  }
  if (isOneOf(c, "-_.~")) return false;
  if (isOneOf(c, "$&+,/:;=?@")) {
    // The answer depends on which bytes would end the part: a raw "?" after a path would start the
    // query, "/" would split a path segment, and "@" or ":" would move the borders inside the
    // authority.
    switch (mode) {
      case Encoding::Path:
        return c == '?';
      case Encoding::PathSegment:
        return isOneOf(c, "/;,?");
      case Encoding::UserPassword:
        return isOneOf(c, "@/?:");
      case Encoding::QueryComponent:
        return true;
      case Encoding::Fragment:
        return false;
      default:
        return true;
    }
  }
  if (mode == Encoding::Fragment && isOneOf(c, "!()*")) return false;
  return true;
}

std::string escape(std::string_view s, Encoding mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!shouldEscape(c, mode)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && mode == Encoding::QueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<std::string> unescape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      std::string_view escaped = s.substr(i, 3);
      auto byte = base::percentEscapeAt(s, i);
      if (!byte) return escapeError(escaped);
      unsigned char value = *byte;
      // In a host, escapes stand only for non-ASCII bytes, and "%25" for the "%" of a zone.
      if (mode == Encoding::Host && value < 0x80 && escaped != "%25") return escapeError(escaped);
      // A zone may escape only bytes that it could hold unescaped (and blanks).
      if (mode == Encoding::Zone && escaped != "%25" && value != ' ' &&
          shouldEscape(value, Encoding::Host))
        return escapeError(escaped);
      out += static_cast<char>(value);
      i += 3;
      continue;
    }
    if ((mode == Encoding::Host || mode == Encoding::Zone) && c < 0x80 && shouldEscape(c, mode))
      return base::Error::of(UrlError::InvalidHostCharacter,
                             "invalid character " + base::quote(s.substr(i, 1)) + " in host name");
    out += (c == '+' && mode == Encoding::QueryComponent) ? ' ' : static_cast<char>(c);
    ++i;
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  // The text includes its colon: "", ":" and ":80" pass, "80" does not. Digits are checked, not
  // their range.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (unsigned char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // A colon marks an IPv6 address: "::1" and "80" give "[::1]:80". The host must come without
  // brackets, or it would get a second pair.
  if (host.find(':') != std::string_view::npos) {
    out = "[";
    out.append(host);
    out += "]";
  } else {
    out.assign(host);
  }
  out += ':';
  out.append(port);
  return out;
}

base::Result<std::string> hostToASCII(std::string_view host) {
  bool ascii = true;
  for (unsigned char c : host)
    if (c >= 0x80) ascii = false;
  if (ascii) return std::string(host);
  std::string input(host);
  char* output = nullptr;
  // libidn2 allocates output, so the text is copied before idn2_free releases it. The
  // nontransitional flag keeps letters such as "ß" instead of mapping them to "ss".
  int rc = idn2_to_ascii_8z(input.c_str(), &output, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) {
    return base::Error::of(UrlError::InvalidHostName,
                           "invalid host name " + base::quote(host) + ": " + idn2_strerror(rc));
  }
  std::string result(output);
  idn2_free(output);
  return result;
}

std::string Userinfo::string() const {
  std::string out = escape(username, Encoding::UserPassword);
  if (passwordSet) out += ":" + escape(password, Encoding::UserPassword);
  return out;
}

base::Result<URL> parse(std::string_view raw) {
  URL u;
  // The first "#" starts the fragment, and later ones belong to it. The fragment is decoded once
  // the rest has been accepted. An error keeps its code and gains the input, passed through
  // redactText, in front.
  size_t hash = raw.find('#');
  base::Status s = parseWithoutFragment(raw.substr(0, hash), u, Authority::Read);
  if (s && hash != std::string_view::npos) s = setFragment(u, raw.substr(hash + 1));
  if (!s)
    return base::Error{"parse " + base::quote(redactText(raw)) + ": " + s.error().text,
                       s.error().code};
  return u;
}

base::Result<URL> parseLenient(std::string_view raw) {
  if (containsControlByte(raw)) return controlByteError();
  // The authority is not split here: "u:p@h:80" goes whole into host, and user stays unset.
  URL u;
  size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    if (auto s = setFragment(u, raw.substr(hash + 1)); !s) return std::move(s).error();
  }
  if (auto s = parseWithoutFragment(raw.substr(0, hash), u, Authority::KeptAsWritten); !s)
    return std::move(s).error();
  return u;
}

std::string redactText(std::string_view text) {
  std::string_view head = text.substr(0, text.find('#'));
  head = head.substr(0, head.find('?'));
  std::string scheme;
  std::string_view rest;
  if (!splitScheme(head, scheme, rest) || rest.substr(0, 2) != "//") return std::string(text);
  size_t start = head.size() - rest.size() + 2;  // where the authority begins
  std::string_view authority = head.substr(start);
  authority = authority.substr(0, authority.find('/'));
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text);
  out.replace(start + colon + 1, at - colon - 1, "***");
  return out;
}

std::string URL::escapedPath() const {
  // rawPath is used if it still decodes to path. After a caller changes path alone, the stale form
  // is passed over and path is escaped afresh.
  if (!rawPath.empty() && validEncoded(rawPath, Encoding::Path)) {
    auto decoded = unescape(rawPath, Encoding::Path);
    if (decoded && *decoded == path) return rawPath;
  }
  if (path == "*") return "*";
  return escape(path, Encoding::Path);
}

std::string URL::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Encoding::Fragment)) {
    auto decoded = unescape(rawFragment, Encoding::Fragment);
    if (decoded && *decoded == fragment) return rawFragment;
  }
  return escape(fragment, Encoding::Fragment);
}

std::string URL::string() const {
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool authority = false;
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omitHost && host.empty() && !user)) {
        authority = !host.empty() || !path.empty() || user;
        if (authority) out += "//";
        if (user) out += user->string() + "@";
        if (!host.empty()) out += escape(host, Encoding::Host);
      }
    }
    std::string p = escapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A first segment with a colon would read as a scheme: "./" keeps it a path.
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    // Without an authority, a path that starts with "//" would read as one: "/." keeps it a path.
    if (!authority && p.starts_with("//")) out += "/.";
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + escapedFragment();
  return out;
}

std::string URL::redacted() const {
  std::string text = string();
  if (!user || !user->passwordSet) return text;
  // Must be built just as string() writes the user data, or the search would miss it.
  std::string needle = user->string() + "@";
  size_t at = text.find(needle);
  if (at != std::string::npos)
    text.replace(at, needle.size(), escape(user->username, Encoding::UserPassword) + ":***@");
  return text;
}

std::string URL::requestURI() const {
  // The fragment is left out, as HTTP does not send it. An opaque part that starts with "//" gets
  // its scheme back in front.
  std::string out = opaque;
  if (out.empty()) {
    out = escapedPath();
    if (out.empty()) out = "/";
  } else if (out.substr(0, 2) == "//") {
    out = scheme + ":" + out;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

std::string URL::hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  // "[::1]:80" loses ":80" here and its brackets next. In "[::1]" the last colon begins ":1]",
  // which is not a port, so nothing is cut.
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon)))
    return std::string(h.substr(colon + 1));
  return {};
}

URL URL::resolveReference(const URL& ref) const {
  URL out = ref;
  if (ref.scheme.empty()) out.scheme = scheme;
  // A reference with its own scheme or authority keeps its own path, with dot segments removed.
  // Paths are resolved in escaped form, so "%2F" is not taken for a separator.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    (void)setPath(out, resolvePath(ref.escapedPath(), ""));
    return out;
  }
  if (!ref.opaque.empty()) {
    out.user.reset();
    out.host.clear();
    out.path.clear();
    return out;
  }
  // An empty reference inherits the base's query and fragment, "#f" inherits the query alone, and
  // "?q" neither.
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    out.rawQuery = rawQuery;
    if (ref.fragment.empty()) {
      out.fragment = fragment;
      out.rawFragment = rawFragment;
    }
  }
  out.host = host;
  out.user = user;
  (void)setPath(out, resolvePath(escapedPath(), ref.escapedPath()));
  return out;
}

base::Result<URL> URL::parseReference(std::string_view ref) const {
  auto parsed = parse(ref);
  if (!parsed) return parsed;
  return resolveReference(*parsed);
}

}  // namespace url
