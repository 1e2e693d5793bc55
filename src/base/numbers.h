// Number readers for settings and propagation headers.
//
// parseInt: an optional sign, then digits in `base`. With base 0 the base comes from a prefix:
// "0x" 16, "0o" 8, "0b" 2 (either letter case), a lone leading "0" 8, else 10; and single
// underscores may stand between digits or between the prefix and a digit. The value must fit in
// `bitSize` signed bits.
// parseFloat: the usual decimal and exponent forms (also "inf", "infinity", "nan" and hexadecimal
// "0x1p-2" forms), within the 64-bit floating-point range.
//
// Errors read `parseInt: parsing "<text>": invalid syntax` (or `value out of range`), and
// likewise for parseFloat.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace base {

Result<int64_t> parseInt(std::string_view text, int base, int bitSize);
Result<double> parseFloat(std::string_view text);

}  // namespace base
