// The URL reader: the first line is read as a URL, written out and read again, which must give
// the same text; the second line is read as a reference and resolved against the first. The
// escaping modes must undo themselves on the rest.
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::string_view rest = in;
  std::string_view first = fuzz::firstLine(rest);
  std::string_view second = fuzz::firstLine(rest);

  auto base = url::parse(first);
  if (base.ok()) {
    std::string written = base->string();
    auto again = url::parse(written);
    if (!fuzz::zoneWithNonAscii(base->host)) {
      fuzz::check(again.ok());
      fuzz::check(again->string() == written);
    }
    (void)base->redacted();
    (void)base->requestURI();
    (void)base->hostname();
    (void)base->port();
    auto resolved = base->parseReference(second);
    if (resolved.ok()) (void)resolved->string();
  } else {
    (void)url::redactText(first);
  }

  using url::Encoding;
  for (Encoding mode : {Encoding::Path, Encoding::PathSegment, Encoding::UserPassword,
                        Encoding::QueryComponent, Encoding::Fragment}) {
    auto back = url::unescape(url::escape(rest, mode), mode);
    fuzz::check(back.ok() && *back == rest);
    (void)url::unescape(rest, mode);
  }
  (void)url::unescape(rest, Encoding::Host);
  (void)url::unescape(rest, Encoding::Zone);
  (void)url::hostToASCII(second);
  return 0;
}
