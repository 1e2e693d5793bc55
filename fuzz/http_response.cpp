// The registration client's answer reader. The head is read from a prefix (cut at the first
// byte's choice) and from the whole input: a prefix may only be complete or broken the way the
// whole is. The body framing is taken for GET and HEAD, and the bytes after the head go through
// the chunked decoder whole and in two pieces, which must give the same body and outcome.
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "http/client/response.h"

using http::client::HeadParse;

namespace {

struct Decoded {
  std::string body;
  bool done = false;
  std::string error;
  size_t used = 0;
};

Decoded decode(std::string_view in, size_t cut) {
  http::client::ChunkedDecoder decoder;
  Decoded out;
  for (std::string_view piece : {in.substr(0, cut), in.substr(cut)}) {
    auto used = decoder.feed(piece, &out.body);
    if (!used.ok()) {
      out.error = used.error().text;
      return out;
    }
    fuzz::check(*used <= piece.size());
    out.used += *used;
    if (decoder.done()) break;
    fuzz::check(*used == piece.size());  // an unfinished body takes every byte it is given
  }
  out.done = decoder.done();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  uint8_t headCut = fuzz::takeByte(in);
  uint8_t bodyCut = fuzz::takeByte(in);
  size_t cut = fuzz::cutAt(headCut, in.size());

  http::client::ResponseHead head;
  HeadParse whole = http::client::parseResponseHead(in, head);
  http::client::ResponseHead partialHead;
  HeadParse partial = http::client::parseResponseHead(in.substr(0, cut), partialHead);
  if (partial.state == HeadParse::Done) {
    fuzz::check(whole.state == HeadParse::Done && whole.consumed == partial.consumed);
    fuzz::check(partialHead.statusCode == head.statusCode && partialHead.status == head.status);
  }
  if (partial.state == HeadParse::Failed)
    fuzz::check(whole.state == HeadParse::Failed && whole.error == partial.error);

  std::string_view body = in;
  if (whole.state == HeadParse::Done) {
    fuzz::check(whole.consumed <= in.size());
    for (std::string_view method : {"GET", "HEAD"}) (void)http::client::bodyFraming(head, method);
    body = in.substr(whole.consumed);
  }
  Decoded one = decode(body, body.size());
  Decoded two = decode(body, fuzz::cutAt(bodyCut, body.size()));
  fuzz::check(one.body == two.body && one.done == two.done && one.error == two.error);
  if (one.error.empty()) fuzz::check(one.used == two.used);
  return 0;
}
