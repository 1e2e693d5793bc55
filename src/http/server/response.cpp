/*
 * Collects a handler's answer in memory and turns it into the bytes to send. BufferedResponse
 * fixes the status and headers at the first writeHeader; plan combines them with the body and the
 * request's facts to settle the framing, and frameAnswer writes out the result. answerCloses uses
 * the same plan, so both agree on closing when given the same context. plan edits a copy of the
 * headers, which leaves the response itself unchanged.
 */
#include "http/server/response.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "http/canonical.h"
#include "http/server/request_check.h"
#include "http/server/request_head.h"
#include "http/sniff.h"
#include "http/status.h"
#include "http/wire/text.h"

namespace http::server {

void BufferedResponse::writeHeader(int statusCode) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = statusCode;
  // Later changes through header() reach only header_, so they are not sent. Later calls to
  // writeHeader change nothing.
  sent_ = header_;
}

base::Result<size_t> BufferedResponse::write(std::string_view data) {
  if (!wroteHeader_) writeHeader(200);
  if (!bodyAllowedForStatus(status_)) return base::Error{std::string(kErrBodyNotAllowed)};
  body_.append(data);
  return data.size();
}

void BufferedResponse::reset() {
  header_.clear();
  sent_.clear();
  wroteHeader_ = false;
  status_ = 200;
  body_.clear();
  // clear() usually keeps the storage for the next answer; above 4 * 2048 = 8192 bytes, the swap
  // releases it.
  if (body_.capacity() > 4 * kMaxLengthBufferedBody) std::string().swap(body_);
}

namespace {

bool isHead(const AnswerContext& c) {
  return c.method == "HEAD";
}
bool atLeast11(const AnswerContext& c) {
  return c.protoMajor > 1 || (c.protoMajor == 1 && c.protoMinor >= 1);
}

// Every decision of the framing, made once for both public functions.
struct Plan {
  Header header;  // the handler's headers, less those the framing drops
  int status = 200;
  bool sendBody = false;
  bool chunked = false;
  bool closeAfter = false;
  size_t bodyLimit = SIZE_MAX;  // a handler's declared length caps what is sent
  std::string contentLength;    // added by the server, or empty
  std::string_view contentType;
  std::string_view connection;
  bool date = false;
};

bool parseLength(std::string_view text, uint64_t& out) {
  return wire::parseContentLength(text, wire::requests::kMaxLengthDigits, out);
}

Plan plan(const BufferedResponse& r, const AnswerContext& c) {
  Plan p;
  p.header = r.sentHeader();
  p.status = r.status();
  const std::string& body = r.body();
  bool bodyAllowed = bodyAllowedForStatus(p.status);
  bool hasTE = p.header.has("Transfer-Encoding");
  std::string te(p.header.get("Transfer-Encoding"));
  p.closeAfter = c.closeAfter;

  uint64_t declared = 0;
  bool hasCL = false;
  if (!bodyAllowed) {
    // dropped below with the other headers that describe a body
  } else if (p.header.has("Content-Length")) {
    // An unreadable length is dropped and no computed one replaces it, so the answer falls through
    // to chunks or to closing.
    hasCL = parseLength(p.header.get("Content-Length"), declared);
    if (!hasCL) p.header.remove("Content-Length");
    // A body that does not match its declared length leaves the stream unusable.
    else if (!isHead(c) && declared != body.size())
      p.closeAfter = true;
    // With 10 declared and 12 written, 10 bytes go out; with 7 written, all 7 do. Unless the
    // request is HEAD, the connection closes in both cases.
    if (hasCL && declared < body.size()) p.bodyLimit = size_t(declared);
  } else if (!hasTE && bodyAllowed && (!isHead(c) || !body.empty()) &&
             body.size() <= kMaxLengthBufferedBody) {
    // An empty body under HEAD gets no length, since 0 might not be what a GET would report.
    p.contentLength = std::to_string(body.size());
    hasCL = true;
  }

  // A 1.0 connection can stay open only if the client can tell where the answer ends: by a length,
  // or because HEAD has no body.
  if (c.wants10KeepAlive && (hasCL || isHead(c)) && !p.closeAfter) {
    if (!p.header.has("Connection")) p.connection = "keep-alive";
  } else if (!atLeast11(c)) {
    p.closeAfter = true;
  }
  if (equalFold(p.header.get("Connection"), "close")) p.closeAfter = true;
  if (c.bodyTooBig) {
    p.closeAfter = true;
    p.header.remove("Connection");
    p.connection = "close";
  }

  if (bodyAllowed) {
    // Encoded bytes would show the type of the encoding, not of the content, so a Content-Encoding
    // turns detection off.
    if (!p.header.has("Content-Type") && p.header.get("Content-Encoding").empty() && !hasTE &&
        !body.empty())
      p.contentType = detectContentType(body);
  } else {
    // These answers have no body, so nothing may describe one.
    if (p.status == 304) p.header.remove("Content-Type");
    p.header.remove("Content-Length");
    p.header.remove("Transfer-Encoding");
    p.contentLength.clear();
    hasCL = false;
  }
  p.date = !p.header.has("Date");

  // A length and a transfer coding must not be sent together, so the coding wins, except
  // "identity", which yields to the length.
  if (hasCL && hasTE && !equalFold(te, "identity")) {
    p.header.remove("Content-Length");
    p.contentLength.clear();
    hasCL = false;
  }

  if (isHead(c) || !bodyAllowed) {
    p.header.remove("Transfer-Encoding");
  } else if (hasCL) {
    p.header.remove("Transfer-Encoding");
    p.sendBody = true;
  } else if (atLeast11(c)) {
    p.sendBody = true;
    // "identity" without a length sends the plain bytes, and only the close marks their end.
    if (hasTE && equalFold(te, "identity")) {
      p.closeAfter = true;
      p.header.remove("Transfer-Encoding");
    } else {
      p.chunked = true;
      // frameAnswer adds its own "chunked" line, so keeping the handler's would send the header
      // twice.
      p.header.remove("Transfer-Encoding");
      p.header.remove("Content-Length");
    }
  } else {
    p.sendBody = true;
    p.closeAfter = true;
    p.header.remove("Transfer-Encoding");
  }

  // Must follow every step that can set closeAfter. A 1.1 client is told "close"; for 1.0 closing
  // is the default, so only the server's keep-alive offer is withdrawn.
  if (p.closeAfter && !hasToken(p.header, "Connection", "close")) {
    p.header.remove("Connection");
    if (atLeast11(c))
      p.connection = "close";
    else if (p.connection == "keep-alive")
      p.connection = {};
  }
  return p;
}

// Header values cannot break the head: line ends inside them become blanks.
void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

}  // namespace

bool answerCloses(const BufferedResponse& response, const AnswerContext& context) {
  return plan(response, context).closeAfter;
}

FramedAnswer frameAnswer(const BufferedResponse& r, const AnswerContext& c, std::string_view date) {
  Plan p = plan(r, c);
  FramedAnswer answer;
  answer.closeAfter = p.closeAfter;
  std::string& out = answer.bytes;
  const std::string& body = r.body();
  out.reserve(256 + (p.sendBody ? body.size() + 32 : 0));

  out.append(atLeast11(c) ? "HTTP/1.1 " : "HTTP/1.0 ");
  char code[16];
  std::snprintf(code, sizeof code, "%03d ", p.status);
  out.append(code);
  // If a status such as 599 has no text, the line reads "599 status code 599".
  std::string_view text = statusText(p.status);
  if (text.empty())
    out.append("status code ").append(std::to_string(p.status));
  else
    out.append(text);
  out.append("\r\n");

  std::vector<Header::Field> fields;
  // A name that is not a token is left out, because appendHeader cleans only values.
  for (Header::Field f : p.header.fields())
    if (isToken(f.name)) fields.push_back(f);
  // Stable, so repeated headers of one name keep the handler's order.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Header::Field& a, const Header::Field& b) { return a.name < b.name; });
  for (const Header::Field& f : fields) appendHeader(out, f.name, f.value);

  if (p.date) appendHeader(out, "Date", date);
  if (!p.contentLength.empty()) appendHeader(out, "Content-Length", p.contentLength);
  if (!p.contentType.empty()) appendHeader(out, "Content-Type", p.contentType);
  if (!p.connection.empty()) appendHeader(out, "Connection", p.connection);
  if (p.chunked) appendHeader(out, "Transfer-Encoding", "chunked");
  out.append("\r\n");

  if (p.sendBody) {
    if (p.chunked) {
      // A chunk of size 0 ends the body, so an empty body must write only the terminator below.
      if (!body.empty()) {
        char size[24];
        // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
        std::snprintf(size, sizeof size, "%zx\r\n", body.size());
        out.append(size).append(body).append("\r\n");
      }
      out.append("0\r\n\r\n");
    } else {
      // Without a smaller declared length, bodyLimit is SIZE_MAX and substr takes the whole body.
      out.append(std::string_view(body).substr(0, p.bodyLimit));
    }
  }
  return answer;
}

}  // namespace http::server
