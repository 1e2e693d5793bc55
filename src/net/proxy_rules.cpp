/*
 * Turns the variables' text into a settings object, then answers each lookup from it without
 * changing it. ProxySettings::from reads both proxy values and the exemption list; selectProxy
 * picks the value for the URL scheme and drops it when the target is local or exempt. Hosts are
 * trimmed and lowered on the rule side and the target side, so the two can be compared byte by
 * byte.
 */
#include "net/proxy_rules.h"

#include "net/host_port.h"
#include "url/url.h"

namespace net {
namespace {

std::string lowerTrimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  return out;
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "80";
}

bool isProxyScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks5";
}

// The rules read a bracket only around a whole host ("[::1]:80"), never inside a plain one.
bool splitRuleHostPort(std::string_view hostPort, std::string& host, std::string& port) {
  auto split = splitHostPort(hostPort);
  // The split must have succeeded before hostPort[0] and split->host are read. On failure, host
  // and port stay as the caller set them.
  if (!split || (hostPort[0] != '[' && split->host.find_first_of("[]") != std::string::npos))
    return false;
  host = std::move(split->host);
  port = std::move(split->port);
  return true;
}

}  // namespace

NoProxyRules NoProxyRules::parse(std::string_view list) {
  NoProxyRules rules;
  while (true) {
    size_t comma = list.find(',');
    std::string entry = lowerTrimmed(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // A lone "*" settles the whole list: exempts tests all_ before it looks at any rule.
    if (entry == "*") {
      rules.all_ = true;
      return rules;
    }
    if (!entry.empty()) {
      // The order decides the kind of rule: a CIDR range, then a single IP, then a name. A range
      // is read from the whole entry, so it has no port.
      if (auto network = parseCIDR(entry)) {
        rules.networks_.push_back(*network);
      } else {
        std::string host, port;
        // An entry that does not split is a host alone ("[::1]" gives "::1"), and its empty port
        // matches every port.
        if (!splitRuleHostPort(entry, host, port)) {
          host = entry;
          port.clear();
          if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        }
        if (auto ip = parseIP(host)) {
          rules.ips_.push_back({*ip, port});
        } else if (!host.empty()) {
          // "*.example.com" and ".example.com" exempt the names below only.
          if (host.rfind("*.", 0) == 0) host.erase(0, 1);
          // "*.example.com" has become ".example.com" by now, so the leading dot marks both
          // spellings. A host that cannot be converted to ASCII is kept as it is.
          bool matchSelf = host[0] != '.';
          if (!matchSelf) host.erase(0, 1);
          if (auto ascii = url::hostToASCII(host)) host = *ascii;
          if (!host.empty()) rules.names_.push_back({"." + host, matchSelf, port});
        }
      }
    }
    if (comma == std::string_view::npos) break;
  }
  return rules;
}

bool NoProxyRules::exempts(std::string_view rawHost, std::string_view port) const {
  if (all_) return true;
  std::string host = lowerTrimmed(rawHost);
  // An IP target is matched against ranges and IP rules, and does not fall through to the names.
  if (auto ip = parseIP(host)) {
    for (const auto& network : networks_)
      if (network.contains(*ip)) return true;
    for (const auto& rule : ips_)
      if (rule.ip == *ip && (rule.port.empty() || rule.port == port)) return true;
    return false;
  }
  for (const auto& rule : names_) {
    // With the suffix ".example.com" (12 bytes), "a.example.com" (13) matches from offset 1, while
    // "badexample.com" ends in "dexample.com" and does not. The size test keeps the subtraction
    // from wrapping.
    bool below =
        host.size() > rule.suffix.size() &&
        host.compare(host.size() - rule.suffix.size(), rule.suffix.size(), rule.suffix) == 0;
    bool self = rule.matchSelf && host == std::string_view(rule.suffix).substr(1);
    if ((below || self) && (rule.port.empty() || rule.port == port)) return true;
  }
  return false;
}

std::optional<ProxyTarget> parseProxyValue(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto parsed = url::parse(value);
  // Only a value without a scheme of its own ("proxy:3128" reads as the scheme "proxy") is read
  // again behind "http://"; "ftp://x" or "http://bad:port" would turn into nonsense hosts.
  bool ownScheme = value.find("://") != std::string_view::npos;
  if (!ownScheme && (!parsed || !isProxyScheme(parsed->scheme)))
    parsed = url::parse("http://" + std::string(value));
  if (!parsed || !isProxyScheme(parsed->scheme) || parsed->host.empty()) return std::nullopt;
  auto host = url::hostToASCII(parsed->hostname());
  if (!host || host->empty()) return std::nullopt;
  ProxyTarget target;
  target.scheme = parsed->scheme;
  target.host = *host;
  target.port = parsed->port().empty() ? defaultPort(target.scheme) : parsed->port();
  target.hostPort = url::joinHostPort(target.host, target.port);
  if (parsed->user) {
    target.hasUser = true;
    target.user = parsed->user->username;
    target.password = parsed->user->password;
  }
  target.text = parsed->redacted();
  return target;
}

ProxySettings ProxySettings::from(const ProxyEnvironment& env) {
  ProxySettings settings;
  settings.http = parseProxyValue(env.httpProxy);
  settings.https = parseProxyValue(env.httpsProxy);
  // Taken from the raw text, not from settings.http, so under CGI an unreadable value still brings
  // the refusal.
  settings.httpValuePresent = !env.httpProxy.empty();
  settings.cgi = env.cgi;
  settings.noProxy = NoProxyRules::parse(env.noProxy);
  return settings;
}

base::Result<std::optional<ProxyTarget>> selectProxy(const ProxySettings& settings,
                                                     std::string_view urlScheme,
                                                     std::string_view hostPort) {
  const std::optional<ProxyTarget>* proxy = nullptr;
  if (urlScheme == "https") {
    proxy = &settings.https;
  } else if (urlScheme == "http") {
    // Under CGI, HTTP_PROXY may come from a client's "Proxy:" header (httpoxy): never trust it.
    if (settings.cgi && settings.httpValuePresent)
      return base::Error::of(ProxyError::CgiRefusal, std::string(kCgiProxyRefusal));
    proxy = &settings.http;
  }
  // The pointer stays null for other schemes, and the optional is empty when the value was empty
  // or unreadable; both go direct.
  if (!proxy || !*proxy) return std::optional<ProxyTarget>();
  std::string host, port;
  if (!splitRuleHostPort(hostPort, host, port)) return std::optional<ProxyTarget>();
  std::string lower = lowerTrimmed(host);
  if (lower == "localhost") return std::optional<ProxyTarget>();
  if (auto ip = parseIP(lower); ip && ip->isLoopback()) return std::optional<ProxyTarget>();
  if (settings.noProxy.exempts(lower, port)) return std::optional<ProxyTarget>();
  return *proxy;
}

}  // namespace net
