// The router's path forms: a clean path starts with "/", holds no "//", "/./" or "/../", and
// stays as it is when cleaned again; escaping for HTML leaves no markup byte behind.
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "http/router/clean_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::string clean = http::cleanPath(in);
  fuzz::check(!clean.empty() && clean.front() == '/');
  fuzz::check(http::cleanPath(clean) == clean);
  std::string_view c = clean;
  fuzz::check(c.find("//") == std::string_view::npos);
  fuzz::check(c.find("/./") == std::string_view::npos && c.find("/../") == std::string_view::npos);
  fuzz::check(!c.ends_with("/.") && !c.ends_with("/.."));

  (void)http::escapePath(in);
  std::string html = http::htmlEscape(in);
  fuzz::check(html.find_first_of("<>\"'") == std::string::npos);
  return 0;
}
