// The server's request reader: the head parser fed in two pieces (the split point comes from the
// first byte) must agree with the head fed whole; a complete head then goes through the request
// checks, and the raw target through the target reader in both its forms.
#include <cstdint>

#include "fuzz_input.h"
#include "http/server/request_check.h"
#include "http/server/request_head.h"
#include "http/server/request_target.h"

using http::server::HeadParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  size_t cut = fuzz::cutAt(fuzz::takeByte(in), in.size());

  HeadParser whole;
  http::server::RequestHead wholeHead;
  auto once = whole.parse(in, wholeHead);

  HeadParser pieces;
  http::server::RequestHead head;
  auto outcome = pieces.parse(in.substr(0, cut), head);
  if (outcome.state == HeadParser::State::kDone) fuzz::check(outcome.consumed <= cut);
  if (outcome.state == HeadParser::State::kNeedMore) outcome = pieces.parse(in, head);

  fuzz::check(outcome.state == once.state);
  fuzz::check(outcome.error == once.error);
  if (once.state == HeadParser::State::kDone) {
    fuzz::check(once.consumed <= in.size() && outcome.consumed == once.consumed);
    fuzz::check(head.method == wholeHead.method && head.target == wholeHead.target &&
                head.header.size() == wholeHead.header.size());
    http::Request request;
    http::server::RequestFraming framing;
    std::string target = wholeHead.target;
    auto error = http::server::checkRequest(std::move(wholeHead), request, framing);
    if (error == http::server::RequestError::kNone) {
      fuzz::check(request.target == target);
      if (framing.body == http::server::RequestFraming::Body::kLength)
        fuzz::check(framing.length > 0);
    }
  }

  // The whole input as a request target, as origin form and as CONNECT's authority form.
  for (bool connect : {false, true}) {
    http::server::RequestTarget target;
    (void)http::server::parseRequestTarget(in, connect, target);
  }
  std::string decoded;
  if (http::server::percentDecode(in, decoded)) fuzz::check(decoded.size() <= in.size());
  return 0;
}
