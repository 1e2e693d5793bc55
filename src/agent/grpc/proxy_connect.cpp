/*
 * Builds the request that asks a proxy for a tunnel and judges the proxy's answer, keeping no
 * state between calls.
 */
#include "agent/grpc/proxy_connect.h"

#include "base/base64.h"
#include "base/quote.h"
#include "http/wire/head.h"

namespace agent::grpc {

std::string connectRequest(std::string_view hostPort, const net::ProxyTarget& proxy) {
  std::string request = "CONNECT " + std::string(hostPort) + " HTTP/1.1\r\n";
  request += "Host: " + std::string(hostPort) + "\r\n";
  request += "User-Agent: " + std::string(kUserAgent) + "\r\n";
  // The flag decides, not the name, so an empty user still sends credentials: user "a" with
  // password "b" is encoded as "a:b", an empty user as ":b".
  if (proxy.hasUser) {
    request += "Proxy-Authorization: Basic " +
               base::encodeBase64(proxy.user + ":" + proxy.password) + "\r\n";
  }
  // The empty line ends the head; without it the proxy would go on waiting for more headers.
  request += "\r\n";
  return request;
}

base::Result<size_t> parseConnectAnswer(std::string_view data, const net::ProxyTarget& proxy) {
  // Called with the whole answer so far each time: a fresh scan reads it once.
  constexpr http::wire::HeadScanner::Rules kRules{kMaxProxyAnswerHead + 1, false};
  http::wire::HeadScanner scanner;
  http::wire::HeadScanner::Result scan = scanner.scan(data, kRules);
  if (scan.state == http::wire::HeadScanner::State::kNeedMore) return size_t{0};
  if (scan.state == http::wire::HeadScanner::State::kTooLarge)
    return base::Error{"proxy " + proxy.text + " sent an answer head longer than " +
                       std::to_string(kMaxProxyAnswerHead) + " bytes"};
  // Stays empty when the scan stopped in any other state, which leaves parseStatusLine to judge an
  // empty line.
  std::string_view statusLine;
  if (scan.state == http::wire::HeadScanner::State::kDone)
    statusLine = data.substr(scan.start, scan.startLineSize);
  // "HTTP/1.x 200 <reason>"
  http::wire::StatusLine status;
  if (http::wire::parseStatusLine(statusLine, status) != http::wire::StatusLine::Fault::kNone ||
      status.major != 1)
    return base::Error{"proxy " + proxy.text +
                       " sent a malformed answer: " + base::quote(statusLine)};
  // Other success codes count as a refusal too: 204 opens no tunnel here.
  if (status.statusCode != 200)
    return base::Error{"proxy " + proxy.text + " refused the tunnel: " + base::quote(statusLine)};
  return scan.end;
}

}  // namespace agent::grpc
