// The proxy settings: the first line is read as a proxy value, the second as a NO_PROXY list,
// the third as a target "host:port". A value read once must carry its own host and port in its
// dial address; the exemption must not depend on the letter case of the target's name.
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "net/host_port.h"
#include "net/proxy_rules.h"
#include "url/url.h"

namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string raised(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::string_view value = fuzz::firstLine(in);
  std::string_view list = fuzz::firstLine(in);
  std::string_view target = fuzz::firstLine(in);

  if (auto proxy = net::parseProxyValue(value)) {
    fuzz::check(!proxy->scheme.empty() && !proxy->port.empty());
    fuzz::check(proxy->hostPort == url::joinHostPort(proxy->host, proxy->port));
    // The text kept for messages reads back as the same proxy (when it hides no password).
    if (!proxy->hasUser && !fuzz::zoneWithNonAscii(value)) {
      auto again = net::parseProxyValue(proxy->text);
      fuzz::check(again && again->scheme == proxy->scheme && again->hostPort == proxy->hostPort);
    }
  }

  auto rules = net::NoProxyRules::parse(list);
  if (auto split = net::splitHostPort(target)) {
    bool exempt = rules.exempts(split->host, split->port);
    fuzz::check(rules.exempts(lowered(split->host), split->port) == exempt);
    fuzz::check(rules.exempts(raised(split->host), split->port) == exempt);
  }

  net::ProxyEnvironment env{std::string(value), std::string(value), std::string(list), false};
  auto settings = net::ProxySettings::from(env);
  for (std::string_view scheme : {"http", "https"}) {
    auto chosen = net::selectProxy(settings, scheme, target);
    fuzz::check(chosen.ok());  // only a CGI environment refuses
  }
  return 0;
}
