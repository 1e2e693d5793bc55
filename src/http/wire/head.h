// The head of an HTTP/1 message (start line, header lines, the empty line), read the same way in
// both directions; only the start line and the texts differ (directions.h).
//
// HeadScanner finds where a head ends. It is resumable: scan() is called with every byte buffered
// for the current head (the same bytes again plus what has arrived since) and looks at each byte
// once, however the head is cut into reads. Lines end in CR LF or a bare LF.
#pragma once

#include <cstddef>
#include <string_view>

namespace http::wire {

class HeadScanner {
 public:
  enum class State {
    kNeedMore,        // no end yet: call again with more bytes
    kDone,            // the head is complete
    kTooLarge,        // the head is longer than the limit (final until reset)
    kEmptyStartLine,  // an empty line where the start line belongs (final until reset)
  };
  struct Rules {
    size_t maxBytes;      // a head longer than this, or this many bytes with no end, is refused
    bool skipEmptyLines;  // empty lines before the start line are passed over, not refused
  };
  struct Result {
    State state;
    size_t start = 0;  // where the start line begins (kDone, or kNeedMore once it has ended)
    size_t end = 0;    // kDone: just past the empty line that closes the head
    size_t lines = 0;  // kDone: the header lines between the start line and the empty line
    // The start line's length without its line end, once it has fully arrived (else npos).
    size_t startLineSize = std::string_view::npos;
  };

  Result scan(std::string_view data, const Rules& rules);
  // Forgets the scan, for the next head; `data` then begins at that head's first byte.
  void reset() { *this = HeadScanner(); }

 private:
  size_t scanned_ = 0;    // bytes already looked at
  size_t lineStart_ = 0;  // where the line being scanned begins
  size_t start_ = std::string_view::npos;
  size_t startLineSize_ = std::string_view::npos;
  size_t lines_ = 0;
};

// The lines of a complete head after its start line, without their line ends; empty at the end.
class LineReader {
 public:
  explicit LineReader(std::string_view lines) : rest_(lines) {}
  // The next line; false once the closing empty line (or the end) is reached.
  bool next(std::string_view& line);
  // Where the next line begins, counted from the start of the text given.
  size_t offset(std::string_view whole) const { return size_t(rest_.data() - whole.data()); }

 private:
  std::string_view rest_;
};

// `line` without a CR at its end.
std::string_view withoutCr(std::string_view line);

// "METHOD SP target SP HTTP/x.y". The method must be a token; the version is parsed.
struct RequestLine {
  std::string_view method, target, version;
  int major = 0, minor = 0;
};
bool parseRequestLine(std::string_view line, RequestLine& out);

// "HTTP/x.y SP code [SP reason]", further blanks before the code allowed.
struct StatusLine {
  enum class Fault { kNone, kNoSpace, kBadCode, kBadVersion };
  std::string_view proto, code, status;  // status: the code and the reason ("200 OK")
  int major = 0, minor = 0, statusCode = 0;
};
StatusLine::Fault parseStatusLine(std::string_view line, StatusLine& out);

// One header line ("Name: value"): the name as written, the value without blanks around it.
struct FieldLine {
  enum class Kind { kField, kContinuation, kNoColon };
  Kind kind;
  std::string_view name, value;
};
FieldLine parseFieldLine(std::string_view line);

}  // namespace http::wire
