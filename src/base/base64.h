// Base64 with the standard alphabet of RFC 4648 ("+" and "/"), padded with "=" to a multiple of
// four characters. Decoding fails with "illegal base64 data at input byte N", N being the offset
// of the first character that cannot stand where it is.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

std::string encodeBase64(std::string_view bytes);
Result<std::string> decodeBase64(std::string_view text);

}  // namespace base
