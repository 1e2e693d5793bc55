/*
 * Checks, one row per body, the content type that detectContentType picks from a body's leading
 * bytes. An empty body and readable text give text/plain, a known signature gives its own type,
 * and a control byte without a signature gives application/octet-stream.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(DetectContentType, Table) {
  using namespace std::string_literals;
  // Rows whose data holds a NUL carry the s suffix, since a plain literal would be cut at its
  // first NUL on becoming a string. The MP4 row is split into two literals because the f of ftyp
  // is a hex digit and would be read as part of the \x18 escape. The last row puts its control
  // byte at index 512, just after the 512 bytes that decide, so the answer stays text.
  const struct {
    std::string data;
    std::string_view type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"succeed to get invoke request", "text/plain; charset=utf-8"},
      {"failed to parse invoke request body", "text/plain; charset=utf-8"},
      {"{\"traceId\":\"x\"}", "text/plain; charset=utf-8"},
      {"\xc3\xa9t\xc3\xa9", "text/plain; charset=utf-8"},
      {" \n<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<HtMl><head>", "text/html; charset=utf-8"},
      {"<a href=\"/x\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8"},
      {"<p>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<!--c", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // not a tag of the list
      {"<html", "text/plain; charset=utf-8"},  // no tag-terminating byte
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFFhi", "text/plain; charset=utf-16be"},
      {"\xFF\xFEhi", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1A\nrest", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BMxxxx", "image/bmp"},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"RIFF1234WEBPVP8 ", "image/webp"},
      {"RIFF1234WAVEfmt ", "audio/wave"},
      {"RIFF1234AVI LIST", "video/avi"},
      {"FORM1234AIFF", "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06"s, "audio/midi"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"text with a \x01 control", "application/octet-stream"},
      {"\x1b[0m escape is text", "text/plain; charset=utf-8"},
      {std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},  // beyond 512 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(detectContentType(c.data), c.type) << c.data;
}

}  // namespace
}  // namespace http
