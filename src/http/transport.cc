#include "http/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/env.h"

namespace quillory {

namespace {

constexpr int kMaxRedirects = 10;
// Idle handles kept for later requests; more than the number of requests that
// ever run at once in this program, so the pool never throws connections away.
constexpr std::size_t kMaxIdleChannels = 16;
// curl_multi_poll also returns on curl's own timers and on wakeups; this only
// bounds a wait in which neither happens.
constexpr int kPollMilliseconds = 1000;
// The most a Content-Length header may make the body buffer reserve up front;
// a larger (or lying) length only grows the buffer as bytes really arrive.
constexpr long long kMaxBodyReservation = 1LL << 30;
// libcurl's receive buffer: a large document arrives in a few callbacks
// instead of thousands; its pages become resident only as answers fill them.
constexpr long kReceiveBufferBytes = 256L << 10;
// libcurl's own bound on an answer's head, which it does not apply to the
// trailer fields after a chunked body; they get the same one here.
constexpr std::size_t kMaxHeadBytes = 300 << 10;
// The lookups that stopped requests may leave running (each 10 s and more
// against a name server that never answers) before later requests wait.
constexpr std::size_t kMaxLookupsLeft = 32;

// Every libcurl function the transport calls. libcurl is opened at the first
// request rather than linked: its dependency tree (TLS, LDAP, Kerberos, ...)
// costs megabytes of resident pages and milliseconds at exec, and a session
// that never reaches Outline needs none of it.
#define QUILLORY_CURL_FUNCTIONS(X) \
  X(curl_global_init)              \
  X(curl_easy_init)                \
  X(curl_easy_cleanup)             \
  X(curl_easy_reset)               \
  X(curl_easy_setopt)              \
  X(curl_easy_strerror)            \
  X(curl_multi_init)               \
  X(curl_multi_cleanup)            \
  X(curl_multi_add_handle)         \
  X(curl_multi_remove_handle)      \
  X(curl_multi_perform)            \
  X(curl_multi_poll)               \
  X(curl_multi_wakeup)             \
  X(curl_multi_info_read)          \
  X(curl_multi_strerror)           \
  X(curl_slist_append)             \
  X(curl_slist_free_all)           \
  X(curl_url)                      \
  X(curl_url_cleanup)              \
  X(curl_url_set)                  \
  X(curl_url_get)                  \
  X(curl_url_strerror)             \
  X(curl_free)

// Pointers of exactly the declared types, so <curl/curl.h> still checks every
// call; curl_easy_setopt keeps its variadic type.
struct CurlAPI {
#define QUILLORY_CURL_POINTER(name) decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  QUILLORY_CURL_FUNCTIONS(QUILLORY_CURL_POINTER)
#undef QUILLORY_CURL_POINTER
};

// Opens libcurl under name and fills api with its functions; "" when that
// worked, or else why it did not.
std::string loadCurl(const std::string& name, CurlAPI& api) {
  // Never closed: threads may still be inside libcurl while the process exits.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    // Most often the library is simply not installed, and its package has
    // another name on each distribution.
    return name + " could not be loaded: " + (reason != nullptr ? reason : "unknown error") +
           " (install the package that brings " + name +
           ": libcurl4 on Debian 12, libcurl4t64 on Debian 13 and Ubuntu 24.04, libcurl on Fedora)";
  }
  std::string missing;
  auto resolve = [&](auto& pointer, const char* symbol) {
    void* address = dlsym(handle, symbol);
    if (address == nullptr && missing.empty()) missing = symbol;
    pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(address);
  };
#define QUILLORY_CURL_RESOLVE(name) resolve(api.name, #name);
  QUILLORY_CURL_FUNCTIONS(QUILLORY_CURL_RESOLVE)
#undef QUILLORY_CURL_RESOLVE
  if (!missing.empty()) return name + " could not be loaded: it has no " + missing;
  if (CURLcode rc = api.curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return name + " could not be initialised: " + api.curl_easy_strerror(rc);
  }
  return "";
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A header's value without the blanks around it and the line end after it.
std::string_view trimBlanks(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
  return text.substr(0, text.find_last_not_of(" \t\r\n") + 1);  // npos + 1 is 0: nothing but blanks
}

// The scheme as RFC 3986 reads it, in lower case, or "" when the address has
// none: libcurl would take an address without a scheme for http, which must
// not happen here.
std::string schemeOf(std::string_view url) {
  const std::string_view scheme = url.substr(0, url.find(':'));
  if (scheme.size() == url.size() || scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return "";
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  return lower(scheme);
}

bool supportedScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// The part of the address, or "" when it has none (which a whole address never is).
std::string urlPart(const CurlAPI& curl, CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl.curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  curl.curl_free(text);
  return out;
}

// The address as error texts show it: the password in it becomes "***",
// whether the address can be parsed or not. As every URL parser reads it, the
// password runs from the authority's first ':' to its last '@'.
std::string redacted(std::string_view url) {
  std::size_t start = 0;
  if (std::size_t scheme = url.find("://"); scheme != std::string_view::npos && scheme < url.find_first_of("/?#")) {
    start = scheme + 3;
  } else if (url.starts_with("//")) {
    start = 2;
  }
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  const std::size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

// "scheme://host:port" of an address (the port the scheme implies when it
// names none). Credentials follow a redirect only while all three stay those
// of the first request, as libcurl's own rule has it: another port may be
// another program, and https to http sends them in clear.
std::string originOf(const CurlAPI& curl, CURLU* url) {
  return lower(urlPart(curl, url, CURLUPART_SCHEME) + "://" + urlPart(curl, url, CURLUPART_HOST)) + ":" +
         urlPart(curl, url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// Whether an address's host is this machine (localhost, 127.0.0.0/8, ::1):
// such a request never goes through a proxy, which could not reach it and
// would see the key.
bool loopbackHost(const CurlAPI& curl, CURLU* url) {
  std::string host = lower(urlPart(curl, url, CURLUPART_HOST));
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

bool sensitiveHeader(const std::string& name) {
  std::string n = lower(name);
  return n == "authorization" || n == "www-authenticate" || n == "cookie" || n == "cookie2";
}

bool validHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// The decimal length of a Content-Length value, or -1 when it is not one.
long long contentLength(std::string_view value) {
  value = trimBlanks(value);
  if (value.empty()) return -1;
  long long n = 0;
  for (char c : value) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    n = n * 10 + (c - '0');
    if (n > kMaxBodyReservation) return kMaxBodyReservation;
  }
  return n;
}

// What one exchange (one request, one answer) left behind.
struct Exchange {
  long Status = 0;
  bool HeadersDone = false;  // the status line and headers of a final (non-1xx) answer arrived
  std::string Location;
  long long ContentLength = -1;
  std::string Body;
  bool Redirect = false;     // the final answer is a redirect to follow, whose body is dropped
  bool BodyExpected = true;  // false for HEAD, whose answer announces a length it never sends
  bool OutOfMemory = false;
  std::size_t MaxBody = 0;  // the request's bound, 0 for none
  bool TooLarge = false;
  std::size_t TrailerBytes = 0;  // of the trailer fields after a chunked body
  std::string_view Upload;       // the request body that this exchange sends
  std::size_t Uploaded = 0;      // how much of it libcurl has taken so far
  bool ResendRefused = false;    // libcurl wanted to send a body again that it had sent
  bool NewConnection = false;    // a connection was opened for the exchange, none reused
  bool LookingUp = false;        // a name lookup began (and, without NewConnection, may still run)
  bool Canceled = false;         // the stop ended the exchange
  CURLcode Code = CURLE_OK;
  std::string Cause;  // when Code is not CURLE_OK, why, in words
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (x->HeadersDone) {
    // Trailer fields: never the start of another answer, and never kept.
    x->TrailerBytes += line.size();
    if (x->TrailerBytes <= kMaxHeadBytes) return size * count;
    x->TooLarge = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim 1xx one): forget the previous.
    long status = 0;
    std::size_t i = line.find(' ');
    for (i = i == std::string_view::npos ? line.size() : i + 1;
         i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
      status = status * 10 + (line[i] - '0');
      if (status > 999) break;
    }
    x->Status = status;
    x->Location.clear();
    x->ContentLength = -1;
  } else if (line == "\r\n" || line == "\n") {
    if (x->Status >= 200 || x->Status < 100) {
      x->HeadersDone = true;
      x->Redirect = !x->Location.empty() &&
                    (x->Status == 301 || x->Status == 302 || x->Status == 303 || x->Status == 307 || x->Status == 308);
      if (!x->Redirect && x->BodyExpected && x->ContentLength > 0) {
        if (x->MaxBody > 0 && static_cast<unsigned long long>(x->ContentLength) > x->MaxBody) {
          x->TooLarge = true;
          return 0;
        }
        // Only a hint: when it cannot be had, the body grows as it arrives.
        try {
          x->Body.reserve(static_cast<std::size_t>(x->ContentLength));
        } catch (const std::exception&) {
        }
      }
    }
  } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    try {
      x->Location = std::string(trimBlanks(line.substr(9)));
    } catch (const std::bad_alloc&) {
      x->OutOfMemory = true;
      return 0;
    }
  } else if (line.size() >= 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
    x->ContentLength = contentLength(line.substr(15));
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (x->Redirect) return size * count;
  if (x->MaxBody > 0 && size * count > x->MaxBody - x->Body.size()) {
    x->TooLarge = true;
    return 0;
  }
  try {
    x->Body.append(data, size * count);
  } catch (const std::bad_alloc&) {
    x->OutOfMemory = true;
    return 0;
  }
  return size * count;
}

size_t onUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = std::min(size * count, x->Upload.size() - x->Uploaded);
  std::memcpy(buffer, x->Upload.data() + x->Uploaded, n);
  x->Uploaded += n;
  return n;
}

// libcurl sends a request again on a new connection when a kept one closes
// before any answer, which needs the body from its start. Once the whole body
// has gone out the server may have acted on it (a documents.create would make
// a second document), so the request fails instead; a body cut short made no
// request the server could act on.
int onUploadSeek(void* user, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(user);
  if (origin == SEEK_SET && offset == 0 && x->Uploaded < x->Upload.size()) {
    x->Uploaded = 0;
    return CURL_SEEKFUNC_OK;
  }
  x->ResendRefused = true;
  return CURL_SEEKFUNC_CANTSEEK;
}

int onNewSocket(void* user, curl_socket_t, curlsocktype) {
  static_cast<Exchange*>(user)->NewConnection = true;
  return CURL_SOCKOPT_OK;
}

int onLookup(void*, void*, void* user) {
  static_cast<Exchange*>(user)->LookingUp = true;
  return 0;
}

struct Hop {
  std::string Method;
  std::string URL;
  bool Credentials = true;  // false once a redirect left the first request's origin
  bool Direct = false;      // the host is this machine: no proxy
};

// One easy handle that only ever runs inside its own multi handle. The multi
// handle owns the connection cache, so a channel taken again from the pool
// reuses the connections its earlier requests opened. Every exchange resets
// the easy handle (which keeps those connections) and sets all its options
// afresh, so nothing one request chose reaches the next.
class Channel {
 public:
  explicit Channel(const CurlAPI& curl) : curl_(curl), multi_(curl.curl_multi_init()), easy_(curl.curl_easy_init()) {}
  ~Channel() {
    if (easy_ != nullptr) curl_.curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_.curl_multi_cleanup(multi_);
    curl_.curl_slist_free_all(headerList_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool valid() const { return multi_ != nullptr && easy_ != nullptr; }
  // Whether the last exchange, stopped during its name lookup, left the
  // handle in its multi handle; taking it out waits for the lookup's end.
  bool lookupLeft() const { return attached_; }
  void detach() {
    curl_.curl_multi_remove_handle(multi_, easy_);
    attached_ = false;
  }

  // Sends one hop of request (its body when the hop carries one) once and
  // reads its answer, until it ends or stop fires; returns what it left.
  Exchange& exchange(std::stop_token stop, const Hop& hop, const HTTPRequest& request);

 private:
  // Makes the handle ready for the exchange of one hop; CURLE_OK or the
  // option that failed.
  CURLcode prepare(const Hop& hop, const HTTPRequest& request);

  const CurlAPI& curl_;
  CURLM* multi_;
  CURL* easy_;
  Exchange exchange_;
  char errorText_[CURL_ERROR_SIZE] = {0};
  std::string proxy_;                 // the proxy address of the exchange, "" for none
  curl_slist* headerList_ = nullptr;  // the handle's header list
  bool attached_ = false;             // the easy handle is in the multi handle
};

CURLcode Channel::prepare(const Hop& hop, const HTTPRequest& request) {
  errorText_[0] = '\0';
  curl_.curl_easy_reset(easy_);
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_.curl_easy_setopt(easy_, option, value);
  };
  auto callback = [&](CURLoption function, auto pointer, CURLoption data) {
    set(function, pointer);
    set(data, &exchange_);
  };
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by send, one exchange each
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errorText_);
  callback(CURLOPT_HEADERFUNCTION, onHeader, CURLOPT_HEADERDATA);
  callback(CURLOPT_WRITEFUNCTION, onBody, CURLOPT_WRITEDATA);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (const char* caFile = envValue("SSL_CERT_FILE"); caFile[0] != '\0') {
    set(CURLOPT_CAINFO, caFile);
    set(CURLOPT_PROXY_CAINFO, caFile);
  }
  if (const char* caDir = envValue("SSL_CERT_DIR"); caDir[0] != '\0') {
    set(CURLOPT_CAPATH, caDir);
    set(CURLOPT_PROXY_CAPATH, caDir);
  }
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  callback(CURLOPT_RESOLVER_START_FUNCTION, onLookup, CURLOPT_RESOLVER_START_DATA);
  callback(CURLOPT_SOCKOPTFUNCTION, onNewSocket, CURLOPT_SOCKOPTDATA);
  // An empty proxy turns off libcurl's own reading of the environment, so
  // only the variables chosen here count.
  proxy_ = hop.Direct                     ? ""
           : schemeOf(hop.URL) == "https" ? envValue("HTTPS_PROXY", "https_proxy")
                                          : envValue("HTTP_PROXY", "http_proxy");
  set(CURLOPT_PROXY, proxy_.c_str());
  set(CURLOPT_NOPROXY, envValue("NO_PROXY", "no_proxy"));
  // The handle, reset above, no longer points at the previous list.
  curl_.curl_slist_free_all(headerList_);
  headerList_ = nullptr;
  auto header = [&](const std::string& line) {
    curl_slist* grown = curl_.curl_slist_append(headerList_, line.c_str());
    if (grown == nullptr && rc == CURLE_OK) rc = CURLE_OUT_OF_MEMORY;
    if (grown != nullptr) headerList_ = grown;  // the same list, or its first node
  };
  bool hasContentType = false;
  for (const auto& [name, value] : request.Headers) {
    if (!hop.Credentials && sensitiveHeader(name)) continue;
    if (strcasecmp(name.c_str(), "content-type") == 0) hasContentType = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    header(value.empty() ? name + ";" : name + ": " + value);
  }
  // No waiting for "100 Continue" before large bodies, and no default form type.
  header("Expect:");
  if (!hasContentType) header("Content-Type:");
  set(CURLOPT_HTTPHEADER, headerList_);
  set(CURLOPT_URL, hop.URL.c_str());
  if (hop.Method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (hop.Method != "GET") {
    if (hop.Method != "POST") set(CURLOPT_CUSTOMREQUEST, hop.Method.c_str());
    // A redirect that drops the body has made the hop a GET already.
    if (!request.Body.empty() && !request.Resendable) {
      // Read through a callback rather than given whole, so that a second
      // sending of it can be refused (onUploadSeek).
      exchange_.Upload = request.Body;
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
      callback(CURLOPT_READFUNCTION, onUpload, CURLOPT_READDATA);
      callback(CURLOPT_SEEKFUNCTION, onUploadSeek, CURLOPT_SEEKDATA);
    } else if (hop.Method == "POST" || !request.Body.empty()) {
      // Given whole, libcurl sends it with the head, and again by itself
      // when a kept connection turns out closed.
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
      set(CURLOPT_POSTFIELDS, request.Body.c_str());
    }
  }
  return rc;
}

Exchange& Channel::exchange(std::stop_token stop, const Hop& hop, const HTTPRequest& request) {
  exchange_ = Exchange{.BodyExpected = hop.Method != "HEAD", .MaxBody = request.MaxBody};
  auto failed = [this](CURLcode code, const char* cause) -> Exchange& {
    exchange_.Code = code;
    exchange_.Cause = cause;
    return exchange_;
  };
  CURLcode rc = prepare(hop, request);
  if (rc != CURLE_OK) {
    // libcurl (7.88) keeps the receive buffer of a transfer it gave up before
    // the start (a proxy or host it could not use) and then refuses
    // CURLOPT_BUFFERSIZE on that handle for good. A new handle takes its
    // place; the connections stay with the multi handle.
    if (CURL* fresh = curl_.curl_easy_init(); fresh != nullptr) {
      curl_.curl_easy_cleanup(easy_);
      easy_ = fresh;
      rc = prepare(hop, request);
    }
    if (rc != CURLE_OK) return failed(rc, curl_.curl_easy_strerror(rc));
  }

  if (CURLMcode mc = curl_.curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
    return failed(CURLE_FAILED_INIT, curl_.curl_multi_strerror(mc));
  }
  attached_ = true;
  {
    // Wakes the poll below from whichever thread stops the request.
    std::stop_callback wake(stop, [this] { curl_.curl_multi_wakeup(multi_); });
    for (;;) {
      if (stop.stop_requested()) {
        exchange_.Canceled = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_.curl_multi_perform(multi_, &running);
      if (mc == CURLM_OK && running > 0) mc = curl_.curl_multi_poll(multi_, nullptr, 0, kPollMilliseconds, nullptr);
      if (mc != CURLM_OK) {
        failed(CURLE_FAILED_INIT, curl_.curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_.curl_multi_info_read(multi_, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) exchange_.Code = msg->data.result;
        }
        break;
      }
    }
  }
  // A stopped request does not wait for its lookup: the reaper does.
  if (!exchange_.Canceled || !exchange_.LookingUp || exchange_.NewConnection) detach();
  if (!exchange_.Canceled && exchange_.Code != CURLE_OK && exchange_.Cause.empty()) {
    if (exchange_.ResendRefused) {
      exchange_.Cause = "connection closed after the request was sent, before any answer";
    } else if (exchange_.TrailerBytes > kMaxHeadBytes) {
      // In the words libcurl uses for a head past the same bound.
      exchange_.Cause = "Too large response headers: " + std::to_string(exchange_.TrailerBytes) + " > " +
                        std::to_string(kMaxHeadBytes);
    } else if (exchange_.TooLarge) {
      exchange_.Cause = "answer body larger than " + std::to_string(exchange_.MaxBody) + " bytes";
    } else if (exchange_.OutOfMemory) {
      exchange_.Cause = "out of memory while reading the answer";
    } else {
      exchange_.Cause =
          errorText_[0] != '\0' ? std::string(errorText_) : std::string(curl_.curl_easy_strerror(exchange_.Code));
      // libcurl quotes a proxy address it cannot use whole, password and all.
      if (const std::string shown = redacted(proxy_); shown != proxy_) {
        for (std::size_t at = 0; (at = exchange_.Cause.find(proxy_, at)) != std::string::npos; at += shown.size()) {
          exchange_.Cause.replace(at, proxy_.size(), shown);
        }
      }
    }
  }
  return exchange_;
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(std::string libraryName) : libraryName_(std::move(libraryName)) {}
  Result<HTTPResponse, HTTPFailure> send(std::stop_token stop, const HTTPRequest& request) override;

 private:
  // Gives a channel back to the pool, with the connections it holds; one
  // whose name lookup was left running goes to the reaper first.
  struct GiveBack {
    CurlTransport* Owner;
    void operator()(Channel* channel) const {
      std::unique_ptr<Channel> owned(channel);
      std::lock_guard<std::mutex> lock(Owner->mutex_);
      if (owned->lookupLeft()) {
        Owner->lookupsLeft_.push_back(std::move(owned));
        // Started by a request's thread, whose signal mask it inherits.
        if (!Owner->reaper_.joinable()) Owner->reaper_ = std::jthread([o = Owner](std::stop_token s) { o->reap(s); });
        Owner->changed_.notify_all();
      } else if (Owner->idle_.size() < kMaxIdleChannels) {
        Owner->idle_.push_back(std::move(owned));
      }
      // Otherwise the channel and its connections close here, after the lock.
    }
  };
  // Detaches each channel whose lookup was left running and gives it back.
  void reap(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (changed_.wait(lock, stop, [this] { return !lookupsLeft_.empty(); })) {
      // Counted among the lookups left until its lookup has ended.
      Channel* channel = lookupsLeft_.front().get();
      lock.unlock();
      channel->detach();
      lock.lock();
      channel = lookupsLeft_.front().release();
      lookupsLeft_.pop_front();
      changed_.notify_all();
      lock.unlock();
      GiveBack{this}(channel);
      lock.lock();
    }
  }
  // A channel taken from the pool for one request; null when none could be made.
  using Lease = std::unique_ptr<Channel, GiveBack>;
  Lease acquire() {
    std::unique_ptr<Channel> channel;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        // The most recently used channel holds the freshest connections.
        channel = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!channel) channel = std::make_unique<Channel>(curl_);
    return Lease(channel->valid() ? channel.release() : nullptr, GiveBack{this});
  }

  const std::string libraryName_;
  // libcurl, opened by whichever request comes first; its functions are used
  // only when loadFailure_ stayed empty.
  std::once_flag loaded_;
  CurlAPI curl_;
  std::string loadFailure_;
  std::mutex mutex_;  // guards idle_ and lookupsLeft_
  std::condition_variable_any changed_;
  std::vector<std::unique_ptr<Channel>> idle_;
  // Stopped during their name lookup; the reaper takes them from the front.
  std::deque<std::unique_ptr<Channel>> lookupsLeft_;
  std::jthread reaper_;  // started with the first lookup left; last, so joined before the rest goes
};

Result<HTTPResponse, HTTPFailure> CurlTransport::send(std::stop_token stop, const HTTPRequest& request) {
  std::call_once(loaded_, [this] { loadFailure_ = loadCurl(libraryName_, curl_); });
  const std::string method = request.Method.empty() ? "GET" : request.Method;
  auto failure = [&](HTTPStage stage, const std::string& url, const std::string& cause,
                     Error::Kind kind = Error::Kind::Failure) {
    // "POST" -> "Post", the word that starts every error text of a request.
    std::string word = lower(method);
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    return HTTPFailure{stage, Error(word + " \"" + redacted(url) + "\": " + cause, kind)};
  };
  auto unparsable = [&](const std::string& cause) {
    return HTTPFailure{HTTPStage::Create, Error("parse \"" + redacted(request.URL) + "\": " + cause)};
  };
  auto unsupported = [&](const std::string& url, const std::string& scheme) {
    return failure(HTTPStage::Send, url, "unsupported protocol scheme \"" + scheme + "\"");
  };
  if (!loadFailure_.empty()) return failure(HTTPStage::Send, request.URL, loadFailure_);
  const CurlAPI& curl = curl_;

  // The address is judged before the headers, the headers before the scheme.
  if (request.URL.starts_with(':')) return unparsable("missing protocol scheme");
  const std::string scheme = schemeOf(request.URL);
  // The address of the hop being sent; redirects are resolved against it.
  auto cleanup = [&curl](CURLU* url) { curl.curl_url_cleanup(url); };
  std::unique_ptr<CURLU, decltype(cleanup)> address(supportedScheme(scheme) ? curl.curl_url() : nullptr, cleanup);
  if (supportedScheme(scheme)) {
    if (!address) return unparsable("out of memory");
    CURLUcode rc = curl.curl_url_set(address.get(), CURLUPART_URL, request.URL.c_str(), 0);
    if (rc != CURLUE_OK) return unparsable(curl.curl_url_strerror(rc));
  }
  for (const auto& [name, value] : request.Headers) {
    // Names only: a value may be a credential.
    if (!validHeaderName(name)) {
      return failure(HTTPStage::Send, request.URL, "invalid header field name \"" + name + "\"");
    }
    if (!validHeaderValue(value)) {
      return failure(HTTPStage::Send, request.URL, "invalid header field value for \"" + name + "\"");
    }
  }
  if (!supportedScheme(scheme)) return unsupported(request.URL, scheme);

  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait(lock, stop, [this] { return lookupsLeft_.size() < kMaxLookupsLeft; })) {
      return failure(HTTPStage::Send, request.URL, Error::canceled().text(), Error::Kind::Canceled);
    }
  }
  Lease channel = acquire();
  if (!channel) return failure(HTTPStage::Send, request.URL, "out of memory");
  const std::string firstOrigin = originOf(curl, address.get());
  Hop hop{method, request.URL, true, loopbackHost(curl, address.get())};
  for (int redirects = 0;; ++redirects) {
    Exchange& x = channel->exchange(stop, hop, request);
    // A body that could not be written whole on a kept connection (one the
    // server closed while it was idle) never made a request the server could
    // act on, so it goes once more, on a new connection. libcurl does so by
    // itself only when the head cannot be written.
    if (x.Code == CURLE_SEND_ERROR && !x.Upload.empty() && !x.NewConnection && x.Status == 0) {
      channel->exchange(stop, hop, request);
    }
    // The body of a redirect is never read by the caller, so a stop or a
    // broken body there counts as a failure of the send.
    const HTTPStage stage = x.HeadersDone && !x.Redirect ? HTTPStage::Read : HTTPStage::Send;
    if (x.Canceled) return failure(stage, hop.URL, Error::canceled().text(), Error::Kind::Canceled);
    if (x.Code != CURLE_OK && !x.Redirect) {
      HTTPFailure failed = failure(stage, hop.URL, x.Cause);
      failed.TooLarge = x.TooLarge;
      if (stage == HTTPStage::Read) failed.Status = x.Status;
      return failed;
    }
    if (!x.Redirect) return HTTPResponse{x.Status, std::move(x.Body)};

    if (redirects == kMaxRedirects) return failure(HTTPStage::Send, hop.URL, "stopped after 10 redirects");
    const std::string target = schemeOf(x.Location);
    if (!target.empty() && !supportedScheme(target)) return unsupported(x.Location, target);
    const CURLUcode uc = curl.curl_url_set(address.get(), CURLUPART_URL, x.Location.c_str(), 0);
    std::string nextURL = uc == CURLUE_OK ? urlPart(curl, address.get(), CURLUPART_URL) : "";
    if (nextURL.empty()) {
      return failure(HTTPStage::Send, hop.URL,
                     "failed to parse Location header \"" + redacted(x.Location) + "\": " + curl.curl_url_strerror(uc));
    }

    if ((x.Status == 301 || x.Status == 302 || x.Status == 303) && hop.Method != "HEAD") hop.Method = "GET";
    if (originOf(curl, address.get()) != firstOrigin) hop.Credentials = false;
    hop.Direct = loopbackHost(curl, address.get());
    hop.URL = std::move(nextURL);
  }
}

}  // namespace

std::unique_ptr<Transport> newCurlTransport(const std::string& libraryName) {
  return std::make_unique<CurlTransport>(libraryName);
}

}  // namespace quillory
