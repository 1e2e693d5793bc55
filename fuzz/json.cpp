// The invoke notification's JSON decoder: any bytes end in a record, a syntax error or a type
// mismatch; a syntax verdict of the decoder always matches the syntax check alone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string traceId, urn;
  const json::TextField fields[] = {{"traceId", &traceId}, {"invokedFunctionUrn", &urn}};
  base::Status decoded = json::decodeRecord(body, "ExtensionRequest", fields);
  base::Status syntax = json::checkSyntax(body);
  if (!syntax.ok() && (decoded.ok() || decoded.error().text != syntax.error().text)) std::abort();
  return 0;
}
