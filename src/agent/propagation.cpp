/*
 * Turns the two header values into one PropagationContext. readPropagationHeaders decodes "sw8"
 * first, and only its success marks the context valid and lets the correlation items be read. Both
 * decoders cut their text with Pieces, which hands out views into the caller's text, so the header
 * must outlive the call. They differ in strictness: the first bad "sw8" field ends the reading
 * with an error, while a bad correlation item is passed over.
 */
#include "agent/propagation.h"

#include <array>
#include <utility>

#include "base/base64.h"
#include "base/numbers.h"

namespace agent {
namespace {

constexpr size_t kSw8Fields = 8;
// Neither this nor the two separators below belong to the standard Base64 alphabet, so an encoded
// text cannot be cut in the middle.
constexpr char kSw8Separator = '-';
constexpr char kItemSeparator = ',';
constexpr char kKeyValueSeparator = ':';

// Walks the pieces of a text split at every `sep`; an empty text is one empty piece.
class Pieces {
 public:
  Pieces(std::string_view text, char sep) : rest_(text), sep_(sep) {}
  // Gives false only after the last piece has been handed out: "a-b-" split at '-' gives "a", "b"
  // and "", then false.
  bool next(std::string_view& piece) {
    if (done_) return false;
    size_t at = rest_.find(sep_);
    piece = rest_.substr(0, at);
    if (at == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(at + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
  char sep_;
  bool done_ = false;
};

base::Error fieldError(std::string_view field, const base::Error& reason) {
  std::string text(field);
  text += ": ";
  text += reason.text;
  return base::Error{std::move(text)};
}

// Decodes one Base64 field of "sw8" into `out`, or gives the field's error.
base::Status decodeField(std::string_view piece, std::string_view field, std::string& out) {
  auto decoded = base::decodeBase64(piece);
  if (!decoded) return fieldError(field, decoded.error());
  out = std::move(decoded).value();
  return {};
}

// Fills `ctx` field by field, so after an error it holds the fields read so far; the caller must
// then discard it.
base::Status decodeSw8(std::string_view value, PropagationContext& ctx) {
  // Pieces after the eighth are ignored, so they are not even looked for.
  std::array<std::string_view, kSw8Fields> pieces;
  size_t count = 0;
  Pieces split(value, kSw8Separator);
  while (count < kSw8Fields && split.next(pieces[count])) ++count;
  if (count < kSw8Fields) {
    std::string text = "header string: ";
    text += value;
    text += ": insufficient header entities";
    return base::Error{std::move(text)};
  }

  auto sample = base::parseInt(pieces[0], 10, 8);
  // This error carries the piece itself and not the parser's reason, unlike those of the other
  // fields.
  if (!sample) {
    std::string text = "str to int8 error ";
    text += pieces[0];
    return base::Error{std::move(text)};
  }
  ctx.sample = static_cast<int8_t>(*sample);

  if (auto s = decodeField(pieces[1], "trace id parse error", ctx.traceId); !s) return s;
  if (auto s = decodeField(pieces[2], "parent segment id parse error", ctx.parentSegmentId); !s)
    return s;

  auto spanId = base::parseInt(pieces[3], 0, 32);
  if (!spanId) return fieldError("parent span id parse error", spanId.error());
  ctx.parentSpanId = static_cast<int32_t>(*spanId);

  // The order is that of the header: entry i takes piece 4 + i, so "parent endpoint" at index 2
  // reads pieces[6]. Moving an entry would put a text into the wrong member.
  const std::array<std::pair<std::string_view, std::string*>, 4> texts = {{
      {"parent service parse error", &ctx.parentService},
      {"parent service instance parse error", &ctx.parentServiceInstance},
      {"parent endpoint parse error", &ctx.parentEndpoint},
      {"network address parse error", &ctx.addressUsedAtClient},
  }};
  for (size_t i = 0; i < texts.size(); ++i) {
    if (auto s = decodeField(pieces[4 + i], texts[i].first, *texts[i].second); !s) return s;
  }
  return {};
}

std::map<std::string, std::string> readCorrelation(std::string_view value) {
  std::map<std::string, std::string> items;
  Pieces split(value, kItemSeparator);
  for (std::string_view item; split.next(item);) {
    // Exactly two parts: one colon, no more.
    size_t colon = item.find(kKeyValueSeparator);
    // Skips "abc" and "a:b:c" alike, and also the empty item that a trailing comma leaves.
    if (colon == std::string_view::npos ||
        item.find(kKeyValueSeparator, colon + 1) != std::string_view::npos)
      continue;
    auto key = base::decodeBase64(item.substr(0, colon));
    if (!key) continue;
    auto val = base::decodeBase64(item.substr(colon + 1));
    if (!val) continue;
    // When two items decode to the same key, the later one wins.
    items.insert_or_assign(std::move(key).value(), std::move(val).value());
  }
  return items;
}

}  // namespace

base::Result<PropagationContext> readPropagationHeaders(std::string_view sw8,
                                                        std::string_view correlation) {
  PropagationContext ctx;
  if (!sw8.empty()) {
    // Returning only the error drops the partly filled `ctx`.
    if (auto s = decodeSw8(sw8, ctx); !s) return std::move(s).error();
    ctx.valid = true;
  }
  // Items travel only with a continued trace; without one they would be dropped at once.
  if (ctx.valid && !correlation.empty()) ctx.correlation = readCorrelation(correlation);
  return ctx;
}

}  // namespace agent
