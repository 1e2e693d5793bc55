// The number readers and Base64: whatever they read must read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/numbers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int bits : {8, 32, 64}) {
    // The text is read with base 0, but the value is printed in decimal, so the second read names
    // base 10 and must accept it at the same width.
    auto n = base::parseInt(text, 0, bits);
    if (n.ok()) {
      auto again = base::parseInt(std::to_string(*n), 10, bits);
      if (!again.ok() || *again != *n) std::abort();
    }
    (void)base::parseInt(text, 10, bits);
  }
  (void)base::parseFloat(text);
  auto decoded = base::decodeBase64(text);
  // Compares decoded bytes rather than text, so an input that the encoder would spell differently
  // still passes.
  if (decoded.ok() && base::decodeBase64(base::encodeBase64(*decoded)).value() != *decoded)
    std::abort();
  return 0;
}
