/*
 * Splits an address into host and port by finding the colon between them: the one right after the
 * closing bracket, or else the last one. Both branches leave its position in `colon`, from which
 * the port is cut at the end. The port is not checked to be a number.
 */
#include "net/host_port.h"

namespace net {
namespace {

base::Error addressError(AddressError code, std::string_view address, std::string_view reason) {
  return base::Error::of(code, "address " + std::string(address) + ": " + std::string(reason));
}

}  // namespace

base::Result<HostPort> splitHostPort(std::string_view address) {
  HostPort out;
  size_t colon;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos)
      return addressError(AddressError::MissingBracket, address, "missing ']' in address");
    // The length test comes first, because "[::1]" ends at its bracket and has no next byte to
    // read.
    if (close + 1 >= address.size() || address[close + 1] != ':')
      return addressError(AddressError::MissingPort, address, "missing port in address");
    out.host = std::string(address.substr(1, close - 1));
    colon = close + 1;
    // One bracketed host, then one port: "[::1]:1::2]:3" is no address.
    if (address.find(':', colon + 1) != std::string_view::npos)
      return addressError(AddressError::TooManyColons, address, "too many colons in address");
    if (out.host.find('[') != std::string::npos)
      return addressError(AddressError::UnexpectedBracket, address, "unexpected '[' in address");
    if (size_t bad = address.find_first_of("[]", colon + 1); bad != std::string_view::npos)
      return addressError(AddressError::UnexpectedBracket, address,
                          std::string("unexpected '") + address[bad] + "' in address");
  } else {
    // Taking the last colon leaves surplus ones in the host, where the check below finds them:
    // "::1:80" gives host "::1" and fails.
    colon = address.rfind(':');
    if (colon == std::string_view::npos)
      return addressError(AddressError::MissingPort, address, "missing port in address");
    out.host = std::string(address.substr(0, colon));
    if (out.host.find(':') != std::string::npos)
      return addressError(AddressError::TooManyColons, address, "too many colons in address");
  }
  // An address that ends in its colon, like "host:", succeeds with an empty port.
  out.port = std::string(address.substr(colon + 1));
  return out;
}

}  // namespace net
