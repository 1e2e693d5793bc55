// The proxy's answer to "CONNECT": a prefix of the input (cut at the first byte's choice) may
// only hold a complete head, or a refusal, that the whole input holds too.
#include <cstdint>

#include "agent/grpc/proxy_connect.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  size_t cut = fuzz::cutAt(fuzz::takeByte(in), in.size());
  net::ProxyTarget proxy;
  proxy.scheme = "http";
  proxy.host = "proxy.test";
  proxy.port = "3128";
  proxy.hostPort = "proxy.test:3128";
  proxy.text = "http://proxy.test:3128";

  auto whole = agent::grpc::parseConnectAnswer(in, proxy);
  auto partial = agent::grpc::parseConnectAnswer(in.substr(0, cut), proxy);
  if (whole.ok()) fuzz::check(*whole <= in.size());
  if (partial.ok() && *partial > 0) fuzz::check(whole.ok() && *whole == *partial);
  if (!partial.ok()) fuzz::check(!whole.ok() && whole.error().text == partial.error().text);
  return 0;
}
