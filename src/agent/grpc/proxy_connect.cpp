#include "agent/grpc/proxy_connect.h"

#include "base/base64.h"
#include "base/quote.h"

namespace agent::grpc {

std::string connectRequest(std::string_view hostPort, const net::ProxyTarget& proxy) {
  std::string request = "CONNECT " + std::string(hostPort) + " HTTP/1.1\r\n";
  request += "Host: " + std::string(hostPort) + "\r\n";
  request += "User-Agent: " + std::string(kUserAgent) + "\r\n";
  if (proxy.hasUser) {
    request += "Proxy-Authorization: Basic " +
               base::encodeBase64(proxy.user + ":" + proxy.password) + "\r\n";
  }
  request += "\r\n";
  return request;
}

base::Result<size_t> parseConnectAnswer(std::string_view data, const net::ProxyTarget& proxy) {
  size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (data.size() > kMaxProxyAnswerHead)
      return base::Error{"proxy " + proxy.text + " sent an answer head longer than " +
                         std::to_string(kMaxProxyAnswerHead) + " bytes"};
    return size_t{0};
  }
  std::string_view statusLine = data.substr(0, data.find("\r\n"));
  // "HTTP/1.x 200 <reason>"
  bool wellFormed = statusLine.size() >= 12 && statusLine.substr(0, 7) == "HTTP/1." &&
                    statusLine[8] == ' ' && (statusLine.size() == 12 || statusLine[12] == ' ');
  if (!wellFormed)
    return base::Error{"proxy " + proxy.text +
                       " sent a malformed answer: " + base::quote(statusLine)};
  if (statusLine.substr(9, 3) != "200")
    return base::Error{"proxy " + proxy.text + " refused the tunnel: " + base::quote(statusLine)};
  return end + 4;
}

}  // namespace agent::grpc
