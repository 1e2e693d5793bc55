// The collector address: any text is read as a channel target, and a "host:port" it splits into
// is joined and split again to the same parts.
#include <cstdint>

#include "agent/grpc/target.h"
#include "fuzz_input.h"
#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto target = agent::grpc::parseTarget(in);
  if (target.ok() && target->kind == agent::grpc::Target::Kind::kTcp)
    (void)agent::grpc::splitHostPort(target->endpoint);
  auto parts = agent::grpc::splitHostPort(in);
  if (parts.ok()) {
    auto again = agent::grpc::splitHostPort(url::joinHostPort(parts->host, parts->port));
    fuzz::check(again.ok() && again->host == parts->host && again->port == parts->port);
  }
  return 0;
}
