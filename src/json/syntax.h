// The syntax pass of the JSON decoder (RFC 8259): is a body exactly one JSON value, with
// nothing but whitespace around it? Bytes in, verdict out; no I/O and no allocation unless
// there is an error to describe.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace json {

// Arrays and objects may be nested this deep; the bracket that opens one level more is refused.
inline constexpr size_t kMaxNestingDepth = 10000;

// The texts of syntax errors. An invalid byte gives "invalid character " + the byte in single
// quotes + " " + one of the contexts below.
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

enum class SyntaxContext {
  kBeginValue,
  kBeginKey,
  kAfterKey,
  kAfterPair,
  kAfterElement,
  kAfterTopLevel,
  kInString,
  kInEscape,
  kInHexEscape,
  kInNumber,
  kAfterDecimalPoint,
  kInExponent,
  kTrueExpectingR,
  kTrueExpectingU,
  kTrueExpectingE,
  kFalseExpectingA,
  kFalseExpectingL,
  kFalseExpectingS,
  kFalseExpectingE,
  kNullExpectingU,
  kNullExpectingL,
  kExceededMaxDepth,
};

std::string_view contextText(SyntaxContext context);

// "invalid character 'x' <context>": the byte is shown as the character whose code it is.
std::string invalidCharacterText(unsigned char byte, SyntaxContext context);

// Succeeds when `body` is one well-formed JSON value; otherwise the error names the first
// fault in body order.
base::Status checkSyntax(std::string_view body);

}  // namespace json
