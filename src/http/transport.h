// The one HTTP transport of the process, over libcurl. Every request of the
// program goes through transport(); it is safe to use from any thread, keeps
// open connections for later requests, and aborts a request promptly when the
// stop token passed with it fires.
//
// Policy for every request: only http and https (requests and redirects), at
// most 10 redirects, TLS verified against the system store (SSL_CERT_FILE and
// SSL_CERT_DIR honoured), proxies from HTTP_PROXY, HTTPS_PROXY, NO_PROXY and
// their lower-case forms, no time limit on a whole request, the whole body
// read into memory. Header values are never logged.
#pragma once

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
  // Text in the shape `Post "<url>": <cause>`; Cause.isCanceled() when the
  // stop token ended the request (the cause then reads "context canceled").
  Error Cause;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request and reads the whole answer. Any status is a success
  // here; callers judge the status.
  [[nodiscard]] virtual Result<HTTPResponse, HTTPFailure> send(std::stop_token stop, const HTTPRequest& request) = 0;
  // Closes the kept connections that no request is using; later requests
  // open new ones. Requests in flight are not affected.
  virtual void closeIdleConnections() {}
};

// The process-wide transport, created on first use.
Transport& transport();

}  // namespace quillory
