// The collector connection's message reader: DATA payloads cut at two points taken from the
// input must give the same messages and outcome as the bytes in one payload; a message framed
// by the writer must come back as it was.
#include <cstdint>
#include <string>

#include "agent/grpc/framing.h"
#include "fuzz_input.h"

using agent::grpc::MessageReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  uint8_t a = fuzz::takeByte(in), b = fuzz::takeByte(in);
  size_t first = fuzz::cutAt(a, in.size()), second = fuzz::cutAt(b, in.size());
  if (first > second) std::swap(first, second);

  MessageReader whole;
  auto once = whole.feed(in);
  MessageReader pieces;
  auto result = pieces.feed(in.substr(0, first));
  if (result == MessageReader::Result::kOk) result = pieces.feed(in.substr(first, second - first));
  if (result == MessageReader::Result::kOk) result = pieces.feed(in.substr(second));
  fuzz::check(result == once);
  fuzz::check(pieces.messageCount() == whole.messageCount());
  fuzz::check(pieces.firstMessage() == whole.firstMessage());
  fuzz::check(pieces.refusedLength() == whole.refusedLength());
  if (once == MessageReader::Result::kOk) fuzz::check(pieces.partial() == whole.partial());
  // A failed reader stays failed.
  if (once != MessageReader::Result::kOk) fuzz::check(whole.feed(in) == once);

  std::string framed;
  agent::grpc::appendFramedMessage(framed, in);
  agent::grpc::appendFramedMessage(framed, "");
  MessageReader reader;
  fuzz::check(reader.feed(framed) == MessageReader::Result::kOk);
  fuzz::check(reader.messageCount() == 2 && !reader.partial() && reader.firstMessage() == in);
  return 0;
}
