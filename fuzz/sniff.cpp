// Content-Type detection: only the first 512 bytes count, and every input gets a type.
#include <cstdint>

#include "fuzz_input.h"
#include "http/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::string_view type = http::detectContentType(in);
  fuzz::check(!type.empty());
  fuzz::check(http::detectContentType(in.substr(0, http::kSniffLength)) == type);
  return 0;
}
