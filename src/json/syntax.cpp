#include "json/syntax.h"

#include <cstdint>
#include <string>

#include "base/quote.h"
#include "json/string_scan.h"

namespace json {

std::string_view contextText(SyntaxContext context) {
  switch (context) {
    case SyntaxContext::kBeginValue:
      return "looking for beginning of value";
    case SyntaxContext::kBeginKey:
      return "looking for beginning of object key string";
    case SyntaxContext::kAfterKey:
      return "after object key";
    case SyntaxContext::kAfterPair:
      return "after object key:value pair";
    case SyntaxContext::kAfterElement:
      return "after array element";
    case SyntaxContext::kAfterTopLevel:
      return "after top-level value";
    case SyntaxContext::kInString:
      return "in string literal";
    case SyntaxContext::kInEscape:
      return "in string escape code";
    case SyntaxContext::kInHexEscape:
      return "in \\u hexadecimal character escape";
    case SyntaxContext::kInNumber:
      return "in numeric literal";
    case SyntaxContext::kAfterDecimalPoint:
      return "after decimal point in numeric literal";
    case SyntaxContext::kInExponent:
      return "in exponent of numeric literal";
    case SyntaxContext::kTrueExpectingR:
      return "in literal true (expecting 'r')";
    case SyntaxContext::kTrueExpectingU:
      return "in literal true (expecting 'u')";
    case SyntaxContext::kTrueExpectingE:
      return "in literal true (expecting 'e')";
    case SyntaxContext::kFalseExpectingA:
      return "in literal false (expecting 'a')";
    case SyntaxContext::kFalseExpectingL:
      return "in literal false (expecting 'l')";
    case SyntaxContext::kFalseExpectingS:
      return "in literal false (expecting 's')";
    case SyntaxContext::kFalseExpectingE:
      return "in literal false (expecting 'e')";
    case SyntaxContext::kNullExpectingU:
      return "in literal null (expecting 'u')";
    case SyntaxContext::kNullExpectingL:
      return "in literal null (expecting 'l')";
    case SyntaxContext::kExceededMaxDepth:
      return "exceeded max depth";
  }
  return "";
}

namespace {

// The offending byte in single quotes, as the character whose code it is: printable characters
// as themselves (a backslash too), others as escapes, and only the single quote escaped among the
// printable ones.
std::string quotedByte(unsigned char byte) {
  if (byte == '\\') return "'\\'";
  return base::quoteRune(byte);
}

}  // namespace

std::string invalidCharacterText(unsigned char byte, SyntaxContext context) {
  std::string text = "invalid character ";
  text += quotedByte(byte);
  text += ' ';
  text += contextText(context);
  return text;
}

namespace {

using detail::findStringSpecial;
using detail::skipWhitespace;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What each open level is, one bit per level. A fixed array, so that no nesting can make the
// pass use more memory or stack than this.
class NestingStack {
 public:
  bool push(bool isObject) {
    if (depth_ == kMaxNestingDepth) return false;
    uint64_t bit = uint64_t{1} << (depth_ % 64);
    if (isObject) {
      bits_[depth_ / 64] |= bit;
    } else {
      bits_[depth_ / 64] &= ~bit;
    }
    ++depth_;
    return true;
  }
  void pop() { --depth_; }
  bool empty() const { return depth_ == 0; }
  bool topIsObject() const { return (bits_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }

 private:
  size_t depth_ = 0;
  uint64_t bits_[(kMaxNestingDepth + 63) / 64];
};

// One pass over the body as a loop over two states, "a value begins here" and "a value has
// ended here", with the open levels on a NestingStack: no recursion, so the depth of the
// input never reaches the call stack.
class SyntaxChecker {
 public:
  explicit SyntaxChecker(std::string_view body) : p_(body.data()), end_(p_ + body.size()) {}

  base::Status run() {
    if (!scanValues()) return fault();
    return base::okStatus();
  }

 private:
  bool scanValues() {
    for (;;) {
      if (!scanValueStart()) return false;
      if (!scanAfterValues()) return false;
      if (stack_.empty()) return true;
    }
  }

  // At the beginning of a value: either scans a whole scalar or opens a level and stops
  // where the level's first value begins (or just after an empty level).
  bool scanValueStart() {
    for (;;) {
      p_ = skipWhitespace(p_, end_);
      if (p_ == end_) return endOfInput();
      switch (*p_) {
        case '{':
        case '[': {
          const bool isObject = *p_ == '{';
          if (!stack_.push(isObject)) return invalid(SyntaxContext::kExceededMaxDepth);
          p_ = skipWhitespace(p_ + 1, end_);
          if (p_ == end_) return endOfInput();
          if (*p_ == (isObject ? '}' : ']')) {
            stack_.pop();
            ++p_;
            return true;
          }
          if (!isObject) continue;
          if (*p_ != '"') return invalid(SyntaxContext::kBeginKey);
          if (!scanKeyAndColon()) return false;
          continue;
        }
        case '"':
          return scanString();
        case 't':
          return scanLiteral("true", SyntaxContext::kTrueExpectingR, SyntaxContext::kTrueExpectingU,
                             SyntaxContext::kTrueExpectingE);
        case 'f':
          return scanLiteral("false", SyntaxContext::kFalseExpectingA,
                             SyntaxContext::kFalseExpectingL, SyntaxContext::kFalseExpectingS,
                             SyntaxContext::kFalseExpectingE);
        case 'n':
          return scanLiteral("null", SyntaxContext::kNullExpectingU, SyntaxContext::kNullExpectingL,
                             SyntaxContext::kNullExpectingL);
        default:
          if (*p_ == '-' || isDigit(*p_)) return scanNumber();
          return invalid(SyntaxContext::kBeginValue);
      }
    }
  }

  // After a value: closes finished levels and stops where the next value of the open level
  // begins, or at the end of the body once the top-level value is complete.
  bool scanAfterValues() {
    for (;;) {
      p_ = skipWhitespace(p_, end_);
      if (stack_.empty()) return p_ == end_ || invalid(SyntaxContext::kAfterTopLevel);
      if (p_ == end_) return endOfInput();
      char c = *p_;
      if (stack_.topIsObject()) {
        if (c == '}') {
          stack_.pop();
          ++p_;
          continue;
        }
        if (c != ',') return invalid(SyntaxContext::kAfterPair);
        p_ = skipWhitespace(p_ + 1, end_);
        if (p_ == end_) return endOfInput();
        if (*p_ != '"') return invalid(SyntaxContext::kBeginKey);
        return scanKeyAndColon();
      }
      if (c == ']') {
        stack_.pop();
        ++p_;
        continue;
      }
      if (c != ',') return invalid(SyntaxContext::kAfterElement);
      ++p_;
      return true;
    }
  }

  bool scanKeyAndColon() {
    if (!scanString()) return false;
    p_ = skipWhitespace(p_, end_);
    if (p_ == end_) return endOfInput();
    if (*p_ != ':') return invalid(SyntaxContext::kAfterKey);
    ++p_;
    return true;
  }

  // p_ stands on the opening double quote.
  bool scanString() {
    ++p_;
    for (;;) {
      p_ = findStringSpecial(p_, end_);
      if (p_ == end_) return endOfInput();
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return invalid(SyntaxContext::kInString);
      if (++p_ == end_) return endOfInput();
      switch (*p_) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p_;
          break;
        case 'u':
          for (int i = 0; i < 4; ++i) {
            if (++p_ == end_) return endOfInput();
            if (!isHexDigit(*p_)) return invalid(SyntaxContext::kInHexEscape);
          }
          ++p_;
          break;
        default:
          return invalid(SyntaxContext::kInEscape);
      }
    }
  }

  bool scanDigits() {
    while (p_ != end_ && isDigit(*p_)) ++p_;
    return true;
  }

  // One or more digits must come next; otherwise a fault in `context`.
  bool requireDigits(SyntaxContext context) {
    if (p_ == end_) return endOfInput();
    if (!isDigit(*p_)) return invalid(context);
    return scanDigits();
  }

  bool scanNumber() {
    if (*p_ == '-') {
      if (++p_ == end_) return endOfInput();
      if (!isDigit(*p_)) return invalid(SyntaxContext::kInNumber);
    }
    if (*p_ == '0') {
      ++p_;  // a leading zero stands alone: a digit after it is not part of the number
    } else {
      scanDigits();
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!requireDigits(SyntaxContext::kAfterDecimalPoint)) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      if (++p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!requireDigits(SyntaxContext::kInExponent)) return false;
    }
    return true;
  }

  // p_ stands on the literal's first letter; each later letter has its own fault context.
  template <typename... Contexts>
  bool scanLiteral(std::string_view literal, Contexts... contexts) {
    const SyntaxContext expecting[] = {contexts...};
    ++p_;
    for (size_t i = 1; i < literal.size(); ++i, ++p_) {
      if (p_ == end_) return endOfInput();
      if (*p_ != literal[i]) return invalid(expecting[i - 1]);
    }
    return true;
  }

  bool endOfInput() {
    atEnd_ = true;
    return false;
  }

  bool invalid(SyntaxContext context) {
    context_ = context;
    return false;
  }

  base::Status fault() const {
    if (atEnd_) return base::Error{std::string(kUnexpectedEnd)};
    return base::Error{invalidCharacterText(static_cast<unsigned char>(*p_), context_)};
  }

  const char* p_;
  const char* end_;
  NestingStack stack_;
  bool atEnd_ = false;
  SyntaxContext context_ = SyntaxContext::kBeginValue;
};

}  // namespace

base::Status checkSyntax(std::string_view body) {
  return SyntaxChecker(body).run();
}

}  // namespace json
