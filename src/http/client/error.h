// The failures of the HTTP client, as codes that callers decide on; the texts are made where the
// failure happens.
#pragma once

#include "base/result.h"

namespace http::client {

enum class ClientError {
  InvalidMethod = 1,
  InvalidHeaderName,
  InvalidHeaderValue,
  InvalidHost,
  UnsupportedScheme,
  NoHost,
  InvalidPort,
  Lookup,
  Dial,
  Write,
  Read,
  PeerClosed,     // the peer closed the connection before any byte of the answer
  UnexpectedEof,  // the peer closed it within an answer
  MalformedAnswer,
  HeadTooLarge,
  TooManyInformational,
  DeadlineExceeded,
  MissingLocation,
  BadLocation,
  TooManyRedirects,
  ProxyConnect,
  Socks,
  Internal,
};
constexpr base::Room errorRoom(ClientError) {
  return base::Room::HttpClient;
}

}  // namespace http::client
