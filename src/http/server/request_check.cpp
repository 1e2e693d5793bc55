/*
 * Moves a parsed head into the request, then settles the body framing and the connection's fate in
 * one pass. readFraming picks the body kind first; the version, Host and header syntax checks
 * follow, and the Connection and Expect tokens are read last through hasToken. The first failing
 * check returns at once, so the request and framing are then only partly filled.
 */
#include "http/server/request_check.h"

#include "http/canonical.h"
#include "http/server/request_target.h"
#include "http/wire/text.h"

namespace http::server {
namespace {

using wire::trimBlanks;

// Transfer-Encoding and Content-Length, as a version 1.1 server reads them.
RequestError readFraming(Request& r, RequestFraming& f) {
  std::vector<std::string_view> te = r.header.values("Transfer-Encoding");
  bool chunked = false;
  if (!te.empty() && (r.protoMajor > 1 || (r.protoMajor == 1 && r.protoMinor >= 1))) {
    // One value, "chunked", is accepted; "gzip, chunked" or a second Transfer-Encoding value is
    // refused.
    if (te.size() != 1 || !equalFold(trimBlanks(te[0]), "chunked"))
      return RequestError::kUnsupportedTransfer;
    chunked = true;
  }
  // HTTP/1.0 knows no transfer codings: the header is dropped and the length rules apply.
  if (!chunked) r.header.remove("Transfer-Encoding");

  std::vector<std::string_view> lengths = r.header.values("Content-Length");
  uint64_t length = 0;
  if (!lengths.empty()) {
    std::string_view first = trimBlanks(lengths[0]);
    // Repeated lengths must match as text after trimming: "5" and " 5" agree, "5" and "05" do not.
    // This holds for chunked requests too, although their length is not parsed.
    for (std::string_view other : lengths)
      if (trimBlanks(other) != first) return RequestError::kBadRequest;
    if (!chunked && !wire::parseContentLength(first, wire::requests::kMaxLengthDigits, length))
      return RequestError::kBadRequest;
  }
  if (chunked) {
    f.body = RequestFraming::Body::kChunked;
    if (!lengths.empty()) {
      // Both framings at once: the chunks decide, and the connection is not trusted after it.
      r.header.remove("Content-Length");
      f.wantsClose = true;
    }
  } else if (length > 0) {
    // A declared length of 0 does not get here: the body stays kNone, as with no Content-Length.
    f.body = RequestFraming::Body::kLength;
    f.length = length;
  }
  return RequestError::kNone;
}

}  // namespace

bool hasToken(const Header& header, std::string_view name, std::string_view token) {
  for (std::string_view value : header.values(name)) {
    while (!value.empty()) {
      size_t comma = value.find(',');
      // For "keep-alive, Close" and the token "close", the first round compares "keep-alive", the
      // second "Close", which matches. Without a comma, substr takes the whole rest.
      if (equalFold(trimBlanks(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

RequestError checkRequest(RequestHead&& head, Request& r, RequestFraming& f) {
  f = RequestFraming{};
  r.method = std::move(head.method);
  r.target = std::move(head.target);
  r.protoMajor = head.protoMajor;
  r.protoMinor = head.protoMinor;
  r.header = std::move(head.header);

  RequestTarget target;
  if (!parseRequestTarget(r.target, r.method == "CONNECT", target))
    return RequestError::kBadRequest;
  r.path = std::move(target.path);
  r.rawQuery = std::move(target.rawQuery);

  f.http2Preface = r.method == "PRI" && r.target == "*" && r.protoMajor == 2 && r.protoMinor == 0 &&
                   r.header.empty();
  if (f.http2Preface) {
    // The rest of the preface is no request body; nothing more is read from this connection.
    f.wantsClose = true;
  } else if (RequestError e = readFraming(r, f); e != RequestError::kNone) {
    return e;
  }
  // Comes after the framing check, so a 2.0 request with conflicting lengths gets 400, not 505.
  if (r.protoMajor != 1 && !f.http2Preface) return RequestError::kUnsupportedVersion;

  bool atLeast11 = r.protoMajor > 1 || r.protoMinor >= 1;
  std::vector<std::string_view> hosts = r.header.values("Host");
  if (atLeast11 && hosts.empty() && !f.http2Preface && r.method != "CONNECT")
    return RequestError::kMissingHost;
  if (hosts.size() > 1) return RequestError::kBadRequest;
  if (hosts.size() == 1 && !validHostHeader(hosts[0])) return RequestError::kMalformedHost;
  for (Header::Field field : r.header.fields()) {
    if (!isToken(field.name)) return RequestError::kInvalidHeaderName;
    if (!wire::validHeaderValue(field.value)) return RequestError::kInvalidHeaderValue;
  }
  // A host in the target wins over the Host header. `hosts` holds views, so the value is copied
  // into a string before Host is removed below.
  r.host = !target.host.empty() ? std::move(target.host)
                                : std::string(hosts.empty() ? std::string_view() : hosts[0]);
  r.header.remove("Host");

  bool hasClose = hasToken(r.header, "Connection", "close");
  if (r.protoMajor == 1 && r.protoMinor == 0) {
    f.wants10KeepAlive = hasToken(r.header, "Connection", "keep-alive");
    // Version 1.0 closes by default, and "close" wins when both tokens are sent.
    f.wantsClose = f.wantsClose || hasClose || !f.wants10KeepAlive;
  } else {
    f.wantsClose = f.wantsClose || hasClose;
  }

  std::string_view expect = r.header.get("Expect");
  if (hasToken(r.header, "Expect", "100-continue")) {
    // For a 1.0 request or one without a body the expectation is ignored, not refused.
    f.expectContinue = atLeast11 && f.body != RequestFraming::Body::kNone;
  } else if (!expect.empty()) {
    f.expectationFailed = true;
  }
  return RequestError::kNone;
}

}  // namespace http::server
