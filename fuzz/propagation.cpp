// The "sw8" and "sw8-correlation" readers: the input is split at its first newline into the two
// header values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/propagation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\n');
  std::string_view sw8 = in.substr(0, cut);
  std::string_view correlation =
      cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  auto context = agent::readPropagationHeaders(sw8, correlation);
  if (context.ok() && !context->valid && !sw8.empty()) std::abort();
  if (context.ok() && !context->valid && !context->correlation.empty()) std::abort();
  return 0;
}
