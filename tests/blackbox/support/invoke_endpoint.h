// The invoke endpoint as the black-box suites speak to it: its port, the raw bytes of a request
// to it, and the pieces of an expected answer. Header-only, like traced_extension.h.
#pragma once

#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace bb {

// The port the extension serves invoke notifications on.
inline constexpr int kPort = 8081;

// Stands for a Date header's value in an expected answer: only the value's form is checked.
inline constexpr const char* kDate = "<date>";

// Header names and values in wire order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One request with a Host line and, after `headers` (whole lines, each ending in CR LF), a
// Content-Length line for `body`.
inline std::string request(const std::string& method, const std::string& target,
                           const std::string& headers, const std::string& body,
                           const std::string& version = "HTTP/1.1") {
  return method + " " + target + " " + version + "\r\nHost: 127.0.0.1:8081\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One invoke notification carrying `body`.
inline std::string invoke(const std::string& body, const std::string& method = "POST") {
  return request(method, "/extension/invoke", "", body);
}

// An answer as a test expects it.
struct ExpectedAnswer {
  std::string statusLine;
  Headers headers;  // every header, in wire order; kDate checks the value's form only
  std::string body;
  bool head = false;  // the answer to a HEAD request: no body follows
  int status() const { return std::stoi(statusLine.substr(9, 3)); }
};

// The handler's answers: a notification served, a body that is no JSON notification, and a body
// that could not be read (the connection closes after it).
inline ExpectedAnswer succeededAnswer() {
  return {
      "HTTP/1.1 200 OK",
      {{"Date", kDate}, {"Content-Length", "29"}, {"Content-Type", "text/plain; charset=utf-8"}},
      "succeed to get invoke request"};
}
inline ExpectedAnswer undecodableAnswer() {
  return {
      "HTTP/1.1 500 Internal Server Error",
      {{"Date", kDate}, {"Content-Length", "28"}, {"Content-Type", "text/plain; charset=utf-8"}},
      "failed to unmarshal the json"};
}
inline ExpectedAnswer unreadableBodyAnswer() {
  return {"HTTP/1.1 500 Internal Server Error",
          {{"Date", kDate},
           {"Content-Length", "35"},
           {"Content-Type", "text/plain; charset=utf-8"},
           {"Connection", "close"}},
          "failed to parse invoke request body"};
}

inline bool isHttpDate(const std::string& value) {
  static const std::regex form(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  return std::regex_match(value, form);
}

}  // namespace bb
