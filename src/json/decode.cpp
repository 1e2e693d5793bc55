#include "json/decode.h"

#include <optional>

#include "json/key_match.h"
#include "json/string_scan.h"
#include "json/unescape.h"

namespace json {
namespace {

using detail::findStringSpecial;
using detail::skipWhitespace;

// The kind of a JSON value as type-mismatch texts name it, from its first byte.
std::string_view kindOf(char first) {
  switch (first) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

std::string fieldMismatchText(std::string_view kind, std::string_view recordName,
                              std::string_view jsonKey) {
  std::string text = "cannot decode ";
  text.append(kind).append(" into field ").append(recordName).append(".");
  text.append(jsonKey).append(" of type string");
  return text;
}

std::string valueMismatchText(std::string_view kind, std::string_view recordName) {
  std::string text = "cannot decode ";
  text.append(kind).append(" into value of type ").append(recordName);
  return text;
}

// The fill pass. It runs only over bodies that passed the syntax pass, so it trusts the
// grammar: it checks no bound but the end of what it skips, and it never recurses.
class RecordFiller {
 public:
  RecordFiller(std::string_view body, std::string_view recordName,
               std::span<const TextField> fields)
      : p_(body.data()), end_(p_ + body.size()), recordName_(recordName), fields_(fields) {}

  base::Status run() {
    p_ = skipWhitespace(p_, end_);
    if (*p_ == 'n') return base::okStatus();
    if (*p_ != '{') return base::Error{valueMismatchText(kindOf(*p_), recordName_)};
    fillObject();
    if (mismatch_) return base::Error{std::move(*mismatch_)};
    return base::okStatus();
  }

 private:
  // p_ stands on the top-level '{'.
  void fillObject() {
    ++p_;
    for (;;) {
      p_ = skipWhitespace(p_, end_);
      if (*p_ == '}') return;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      std::string_view key = readKey();
      p_ = skipWhitespace(p_, end_) + 1;  // past the ':'
      p_ = skipWhitespace(p_, end_);
      const TextField* field = findField(key);
      if (!field) {
        skipValue();
      } else if (*p_ == '"') {
        const char* content = p_ + 1;
        p_ = stringEnd(content);
        unescapeString(std::string_view(content, p_ - content), *field->target);
        ++p_;
      } else if (*p_ == 'n') {
        p_ += 4;  // null leaves the field as it is
      } else {
        if (!mismatch_) mismatch_ = fieldMismatchText(kindOf(*p_), recordName_, field->jsonKey);
        skipValue();
      }
    }
  }

  // p_ stands on a key's opening quote; leaves p_ after the closing one and returns the key's
  // text, which is the raw content itself unless it holds an escape.
  std::string_view readKey() {
    const char* content = p_ + 1;
    bool escaped = false;
    p_ = stringEnd(content, &escaped);
    std::string_view raw(content, p_ - content);
    ++p_;
    if (!escaped) return raw;
    unescapeString(raw, keyScratch_);
    return keyScratch_;
  }

  const TextField* findField(std::string_view key) const {
    for (const TextField& field : fields_) {
      if (field.jsonKey == key) return &field;
    }
    for (const TextField& field : fields_) {
      if (equalFoldKey(field.jsonKey, key)) return &field;
    }
    return nullptr;
  }

  // The closing quote of the string whose content starts at p.
  const char* stringEnd(const char* p, bool* escaped = nullptr) const {
    for (;;) {
      p = findStringSpecial(p, end_);
      if (*p == '"') return p;
      if (escaped) *escaped = true;
      p += 2;  // a backslash and the byte it escapes; \u's digits are plain bytes
    }
  }

  void skipValue() {
    switch (*p_) {
      case '"':
        p_ = stringEnd(p_ + 1) + 1;
        return;
      case '{':
      case '[':
        skipContainer();
        return;
      default:
        while (p_ != end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' &&
               !detail::isJsonWhitespace(*p_)) {
          ++p_;
        }
    }
  }

  // p_ stands on '{' or '['; counts brackets (those inside strings aside) to its partner.
  void skipContainer() {
    size_t depth = 0;
    for (;;) {
      switch (*p_++) {
        case '"':
          p_ = stringEnd(p_) + 1;
          break;
        case '{':
        case '[':
          ++depth;
          break;
        case '}':
        case ']':
          if (--depth == 0) return;
          break;
        default:
          break;
      }
    }
  }

  const char* p_;
  const char* end_;
  std::string_view recordName_;
  std::span<const TextField> fields_;
  std::string keyScratch_;
  std::optional<std::string> mismatch_;
};

}  // namespace

base::Status decodeRecord(std::string_view body, std::string_view recordName,
                          std::span<const TextField> fields) {
  if (base::Status syntax = checkSyntax(body); !syntax.ok()) return syntax;
  return RecordFiller(body, recordName, fields).run();
}

}  // namespace json
