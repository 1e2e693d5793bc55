/*
 * Tests the leading bytes against signatures in a fixed order, and the first match decides the
 * type. Markup, document prefixes and byte order marks come first, then the masked tables and the
 * MP4 and WebM parsers. Only when all of these fail does a scan for binary bytes choose between
 * unknown binary and plain text. The returned type is a view of a string literal, so it outlives
 * the input.
 */
#include "http/sniff.h"

#include <cstdint>

namespace http {
namespace {

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

size_t skipWhitespace(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && isWhitespace(static_cast<unsigned char>(d[i]))) ++i;
  return i;
}

unsigned char upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

// A byte pattern with a mask; `pattern` holds the masked bytes expected.
struct Masked {
  // Compared with the data after masking, so a byte under a zero mask must itself be zero, or the
  // entry can never match.
  std::string_view pattern;
  std::string_view mask;  // same length as pattern
  std::string_view type;
  bool skipLeadingWhitespace = false;
};

bool matchMasked(std::string_view d, const Masked& m) {
  if (m.skipLeadingWhitespace) d.remove_prefix(skipWhitespace(d));
  if (d.size() < m.pattern.size()) return false;
  for (size_t i = 0; i < m.pattern.size(); ++i)
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pattern[i]))
      return false;
  return true;
}

bool startsWith(std::string_view d, std::string_view prefix) {
  return d.substr(0, prefix.size()) == prefix;
}

// "<TAG" case-insensitively after leading whitespace, then a tag-terminating byte (a comment
// opener needs none).
bool matchHtmlTag(std::string_view d, std::string_view tag) {
  d.remove_prefix(skipWhitespace(d));
  if (d.size() < tag.size()) return false;
  for (size_t i = 0; i < tag.size(); ++i)
    if (upper(static_cast<unsigned char>(d[i])) != static_cast<unsigned char>(tag[i])) return false;
  if (tag == "<!--") return true;
  // Data that stops right after the tag is no match, since the byte that would end it has not been
  // seen: "<b>" matches "<B", but "<b" alone does not.
  if (d.size() == tag.size()) return false;
  char end = d[tag.size()];
  return end == ' ' || end == '>';
}

// Entries are in upper case because only the data is folded. Their order is free: "<body>" fails
// against "<B", which needs a space or ">" next, and goes on to "<BODY".
constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};

constexpr std::string_view kFF = "\xFF\xFF\xFF\xFF";

// Patterns holding a zero byte give their length, as a view built from a bare literal stops at the
// first zero. The icon patterns would become empty and match any data.
const Masked kImages[] = {
    {std::string_view("\x00\x00\x01\x00", 4), kFF, "image/x-icon"},
    {std::string_view("\x00\x00\x02\x00", 4), kFF, "image/x-icon"},
    {"BM", "\xFF\xFF", "image/bmp"},
    {"GIF87a", "\xFF\xFF\xFF\xFF\xFF\xFF", "image/gif"},
    {"GIF89a", "\xFF\xFF\xFF\xFF\xFF\xFF", "image/gif"},
    {std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14),
     std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14),
     "image/webp"},
    {"\x89PNG\r\n\x1A\n", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "image/png"},
    {"\xFF\xD8\xFF", "\xFF\xFF\xFF", "image/jpeg"},
};

// Where a hexadecimal escape comes before an A, the literal is split, because the escape would
// otherwise take that letter as another digit. The zero mask bytes let the four bytes before the
// format name hold anything.
const Masked kAudioVideo[] = {
    {std::string_view("FORM\x00\x00\x00\x00"
                      "AIFF",
                      12),
     std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), "audio/aiff"},
    {"ID3", "\xFF\xFF\xFF", "audio/mpeg"},
    {std::string_view("OggS\x00", 5), "\xFF\xFF\xFF\xFF\xFF", "application/ogg"},
    {std::string_view("MThd\x00\x00\x00\x06", 8), "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"},
    {std::string_view("RIFF\x00\x00\x00\x00"
                      "AVI ",
                      12),
     std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), "video/avi"},
    {std::string_view("RIFF\x00\x00\x00\x00WAVE", 12),
     std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), "audio/wave"},
};

const Masked kArchives[] = {
    {"\x1F\x8B\x08", "\xFF\xFF\xFF", "application/x-gzip"},
    {"PK\x03\x04", kFF, "application/zip"},
    {std::string_view("Rar!\x1A\x07\x00", 7), "\xFF\xFF\xFF\xFF\xFF\xFF\xFF",
     "application/x-rar-compressed"},
};

// The standard's MP4 signature: a box of type "ftyp" whose brands include "mp4".
bool isMp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t boxSize = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
                     (uint32_t(uint8_t(d[2])) << 8) | uint32_t(uint8_t(d[3]));
  // The whole box must lie within the sniffed bytes, which also keeps the brand loop below inside
  // `d`.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Brands after the first begin at 16, as bytes 12 to 15 hold the minor version. A box of 24
  // bytes has brands checked at 16 and 20.
  for (size_t at = 16; at + 3 <= boxSize; at += 4)
    if (d.substr(at, 3) == "mp4") return true;
  return false;
}

// The standard's WebM signature: an EBML header whose DocType element says "webm".
bool isWebm(std::string_view d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  size_t end = d.size() < 38 ? d.size() : 38;
  for (size_t i = 4; i + 1 < end; ++i) {
    if (d[i] != '\x42' || d[i + 1] != '\x82') continue;
    i += 2;
    if (i >= d.size()) return false;
    // Skip the element's variable-length size.
    unsigned char first = static_cast<unsigned char>(d[i]);
    // The highest set bit gives the length of the size field: 0x84 has it in first place, so one
    // byte is passed and "webm" must follow. A zero byte yields 9, which the bounds check below
    // covers.
    size_t length = 1;
    while (length <= 8 && !(first & (0x80 >> (length - 1)))) ++length;
    i += length;
    return i + 4 <= d.size() && d.substr(i, 4) == "webm";
  }
  return false;
}

// Tab, LF, form feed, CR and ESC count as text, as do 0x7F and the bytes from 0x80 up, so UTF-8
// passes.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view detectContentType(std::string_view data) {
  std::string_view d = data.substr(0, kSniffLength);

  for (std::string_view tag : kHtmlTags)
    if (matchHtmlTag(d, tag)) return "text/html; charset=utf-8";
  if (startsWith(d.substr(skipWhitespace(d)), "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(d, "%PDF-")) return "application/pdf";
  if (startsWith(d, "%!PS-Adobe-")) return "application/postscript";
  // Byte order marks must be tested before the binary scan, since ASCII text in UTF-16 is full of
  // zero bytes.
  if (startsWith(d, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (startsWith(d, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (startsWith(d, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  for (const Masked& m : kImages)
    if (matchMasked(d, m)) return m.type;
  for (const Masked& m : kAudioVideo)
    if (matchMasked(d, m)) return m.type;
  if (isMp4(d)) return "video/mp4";
  if (isWebm(d)) return "video/webm";
  for (const Masked& m : kArchives)
    if (matchMasked(d, m)) return m.type;

  // Empty data gets this far too and comes out as plain text.
  for (char c : d)
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace http
