// The HTTP transport, over libcurl. main makes the program's one transport and
// passes it to whatever sends requests; it is safe to use from any thread,
// keeps open connections for later requests, and aborts a request promptly
// when the stop token passed with it fires.
//
// Policy for every request: only http and https (requests and redirects); 10
// redirects followed at most, an 11th fails the request; 301, 302 and 303 turn
// a POST into a GET without body, 307 and 308 resend it as it was; the
// Authorization header follows a redirect only while scheme, host and port
// stay the first's. TLS verified against the system store (SSL_CERT_FILE and
// SSL_CERT_DIR honoured). A request whose body has gone out whole is not sent
// again unless it is Resendable: when a kept connection closes before the
// answer, it fails. The proxy for an http address comes from HTTP_PROXY (or
// http_proxy), for https from HTTPS_PROXY (or https_proxy); NO_PROXY (or
// no_proxy) lists the exceptions, and a request to this machine (localhost,
// 127.0.0.0/8, ::1) never takes a proxy.
// No time limit on a whole request; the whole body read into memory, up to the
// request's MaxBody; trailer fields bounded like the head (300 KiB), and not
// kept. Header values are never logged nor put in an error.
// A stop answers at once, also during a name lookup; such a lookup runs on to
// its end on libcurl's thread, and while 32 of them do, later requests wait
// (their stop still ends the wait at once). A thread of the transport's own,
// started by the first such stop, waits for them.
#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quillory {

struct HTTPRequest {
  std::string Method;  // "GET" or "POST"
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // The most bytes of the answer's body that are read; 0 is no bound. A
  // longer (or announced longer) body ends the transfer at once.
  std::size_t MaxBody = 0;
  // Whether the server carrying the request out twice is harmless (a
  // request that only reads), so that it may be sent again, whole, on a new
  // connection when a kept one closes before the answer. Otherwise a
  // request whose body went out whole is never sent again.
  bool Resendable = false;
};

struct HTTPResponse {
  long Status = 0;
  std::string Body;
};

// Where a request failed, so that callers can name the step in their message.
enum class HTTPStage {
  Create,  // the address could not be parsed
  Send,    // no answer: connection, TLS, scheme, redirects, stop before the headers
  Read,    // the answer's headers came, its body could not be read whole
};

struct HTTPFailure {
  HTTPStage Stage;
  // Text in the shape `Post "<url>": <cause>`, a password in the address
  // shown as "***" whether it parses or not; Cause.isCanceled() when the
  // stop token ended the request (the cause then reads "context canceled").
  Error Cause;
  bool TooLarge = false;  // the body passed the request's MaxBody, or the trailers the head's bound
  // At the Read stage (the stop aside), the status of the answer whose body
  // failed, which callers may judge before the body; 0 otherwise.
  long Status = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request and reads the whole answer. Any status is a success
  // here; callers judge the status.
  [[nodiscard]] virtual Result<HTTPResponse, HTTPFailure> send(std::stop_token stop, const HTTPRequest& request) = 0;
};

// A transport over the libcurl found under libraryName (a file name for
// dlopen), loaded at its first request; when it cannot be, every request
// fails at the Send stage with `Post "<url>": libcurl.so.4 could not be
// loaded: <reason> (install the package that brings libcurl.so.4: libcurl4 on
// Debian 12, ...)`. Destroying it closes its connections and waits for the
// lookups that stopped requests left; no request may be in flight then.
std::unique_ptr<Transport> newCurlTransport(const std::string& libraryName = "libcurl.so.4");

}  // namespace quillory
