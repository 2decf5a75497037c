#include "http/transport.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

namespace quillory {

namespace {

constexpr int kMaxRedirects = 10;
// Idle handles kept for later requests; more than the number of requests that
// ever run at once in this program, so the pool never throws connections away.
constexpr std::size_t kMaxIdleChannels = 16;
// curl_multi_poll also returns on curl's own timers and on wakeups; this only
// bounds a wait in which neither happens.
constexpr int kPollMilliseconds = 1000;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

// One easy handle that only ever runs inside its own multi handle. The multi
// handle owns the connection cache, so a channel taken again from the pool
// reuses the connections its earlier requests opened.
struct Channel {
  MultiHandle Multi;
  EasyHandle Easy;
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string firstEnv(const char* upper, const char* lowerName) {
  std::string value = envValue(upper);
  return value.empty() ? envValue(lowerName) : value;
}

// "POST" -> "Post", the word that starts every error text of a request.
std::string methodWord(std::string_view method) {
  if (method.empty()) return "Get";
  std::string word = lower(method);
  word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

struct Scheme {
  std::string Name;      // lower case; empty when the address has none
  bool Missing = false;  // the address begins with ':'
};

// The scheme as RFC 3986 reads it, without guessing one: libcurl would take an
// address without a scheme for http, which must not happen here.
Scheme schemeOf(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return {"", true};
      return {lower(url.substr(0, i)), false};
    }
    return {};
  }
  return {};
}

bool supportedScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// Parses an absolute address; the error is curl's description of the fault.
Result<URLHandle, std::string> parseURL(const std::string& url) {
  URLHandle handle(curl_url());
  if (!handle) return std::string("out of memory");
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
  return handle;
}

std::string hostOf(const std::string& url) {
  Result<URLHandle, std::string> parsed = parseURL(url);
  if (!parsed) return "";
  return lower(urlPart(parsed->get(), CURLUPART_HOST).value_or(""));
}

// The address as error texts show it: a password in it becomes "***".
std::string redacted(const std::string& url) {
  Result<URLHandle, std::string> parsed = parseURL(url);
  if (!parsed) return url;
  std::optional<std::string> password = urlPart(parsed->get(), CURLUPART_PASSWORD);
  if (!password) return url;
  std::string needle = ":" + *password + "@";
  std::size_t at = url.find(needle);
  if (at == std::string::npos) return url;
  std::string out = url;
  out.replace(at, needle.size(), ":***@");
  return out;
}

// True when host is parent itself or a name under it; credentials follow a
// redirect only that far.
bool isDomainOrSubdomain(const std::string& host, const std::string& parent) {
  if (host == parent) return true;
  if (host.find_first_of(":%") != std::string::npos) return false;  // IPv6 literals match only exactly
  return host.size() > parent.size() && host.ends_with(parent) && host[host.size() - parent.size() - 1] == '.';
}

bool sensitiveHeader(const std::string& name) {
  std::string n = lower(name);
  return n == "authorization" || n == "www-authenticate" || n == "cookie" || n == "cookie2";
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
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

bool followableRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one exchange (one request, one answer) left behind.
struct Exchange {
  long Status = 0;
  bool HeadersDone = false;  // the status line and headers of a final (non-1xx) answer arrived
  std::string Location;
  std::string Body;
  bool KeepBody = true;
  bool OutOfMemory = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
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
    x->HeadersDone = false;
    x->Location.clear();
  } else if (line == "\r\n" || line == "\n") {
    if (x->Status >= 200 || x->Status < 100) {
      x->HeadersDone = true;
      x->KeepBody = !(followableRedirect(x->Status) && !x->Location.empty());
    }
  } else if (!x->HeadersDone && line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    try {
      x->Location = std::string(trimBlanks(line.substr(9)));
    } catch (const std::bad_alloc&) {
      x->OutOfMemory = true;
      return 0;
    }
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (!x->KeepBody) return size * count;
  try {
    x->Body.append(data, size * count);
  } catch (const std::bad_alloc&) {
    x->OutOfMemory = true;
    return 0;
  }
  return size * count;
}

struct Hop {
  std::string Method;
  std::string URL;
  bool WithBody = true;
  std::vector<std::pair<std::string, std::string>> Headers;
};

class CurlTransport final : public Transport {
 public:
  Result<HTTPResponse, HTTPFailure> send(std::stop_token stop, const HTTPRequest& request) override;
  void closeIdleConnections() override;

 private:
  struct Outcome {
    bool Canceled = false;
    CURLcode Code = CURLE_OK;
    std::string Cause;
  };

  // A channel taken from the pool and given back, with the connections it
  // holds, on every way out of a request.
  class Lease {
   public:
    explicit Lease(CurlTransport& owner) : owner_(owner), channel_(owner.acquire()) {}
    ~Lease() {
      if (channel_) owner_.release(std::move(channel_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    explicit operator bool() const { return channel_ != nullptr; }
    Channel& operator*() const { return *channel_; }

   private:
    CurlTransport& owner_;
    std::unique_ptr<Channel> channel_;
  };

  std::unique_ptr<Channel> acquire();
  void release(std::unique_ptr<Channel> channel);
  Outcome exchange(Channel& channel, std::stop_token stop, const Hop& hop, const std::string& body, Exchange& x);

  std::mutex mutex_;  // guards idle_
  std::vector<std::unique_ptr<Channel>> idle_;
};

std::unique_ptr<Channel> CurlTransport::acquire() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      // The most recently used channel holds the freshest connections.
      std::unique_ptr<Channel> channel = std::move(idle_.back());
      idle_.pop_back();
      return channel;
    }
  }
  auto channel = std::make_unique<Channel>();
  channel->Multi.reset(curl_multi_init());
  channel->Easy.reset(curl_easy_init());
  if (!channel->Multi || !channel->Easy) return nullptr;
  return channel;
}

void CurlTransport::release(std::unique_ptr<Channel> channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.size() < kMaxIdleChannels) idle_.push_back(std::move(channel));
  // Otherwise the channel and its connections close here, after the lock.
}

void CurlTransport::closeIdleConnections() {
  std::vector<std::unique_ptr<Channel>> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing.swap(idle_);
  }
}

CurlTransport::Outcome CurlTransport::exchange(Channel& channel, std::stop_token stop, const Hop& hop,
                                               const std::string& body, Exchange& x) {
  CURL* easy = channel.Easy.get();
  CURLM* multi = channel.Multi.get();
  // Reset clears the options of the last request; the connections stay with the multi handle.
  curl_easy_reset(easy);

  char errorText[CURL_ERROR_SIZE] = {0};
  HeaderList headers;
  bool hasContentType = false;
  std::vector<std::string> lines;
  for (const auto& [name, value] : hop.Headers) {
    if (lower(name) == "content-type") hasContentType = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // No waiting for "100 Continue" before large bodies, and no default form type.
  lines.push_back("Expect:");
  if (!hasContentType) lines.push_back("Content-Type:");
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return {false, CURLE_OUT_OF_MEMORY, "out of memory"};
    std::ignore = headers.release();  // grown is the same list, or its first node
    headers.reset(grown);
  }

  std::string scheme = schemeOf(hop.URL).Name;
  std::string proxy = scheme == "https" ? firstEnv("HTTPS_PROXY", "https_proxy") : firstEnv("HTTP_PROXY", "http_proxy");
  std::string noProxy = firstEnv("NO_PROXY", "no_proxy");
  std::string caFile = envValue("SSL_CERT_FILE");
  std::string caDir = envValue("SSL_CERT_DIR");

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, hop.URL.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below, one exchange each
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, &x);
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, &x);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) {
    set(CURLOPT_CAINFO, caFile.c_str());
    set(CURLOPT_PROXY_CAINFO, caFile.c_str());
  }
  if (!caDir.empty()) {
    set(CURLOPT_CAPATH, caDir.c_str());
    set(CURLOPT_PROXY_CAPATH, caDir.c_str());
  }
  // An empty proxy turns off libcurl's own reading of the environment, so
  // only the variables chosen here count.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, noProxy.c_str());
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  // A stop during a name lookup leaves the resolver thread to finish alone
  // instead of waiting for it.
  set(CURLOPT_QUICK_EXIT, 1L);
  if (hop.Method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (hop.Method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (hop.Method != "POST") set(CURLOPT_CUSTOMREQUEST, hop.Method.c_str());
    if (hop.Method == "POST" || (hop.WithBody && !body.empty())) {
      std::string_view sent = hop.WithBody ? std::string_view(body) : std::string_view();
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.size()));
      set(CURLOPT_POSTFIELDS, sent.empty() ? "" : sent.data());
    }
  }
  if (rc != CURLE_OK) return {false, rc, curl_easy_strerror(rc)};

  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    return {false, CURLE_FAILED_INIT, curl_multi_strerror(mc)};
  }
  Outcome outcome;
  {
    // Wakes the poll below from whichever thread stops the request.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      if (stop.stop_requested()) {
        outcome.Canceled = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        outcome = {false, CURLE_FAILED_INIT, curl_multi_strerror(mc)};
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) outcome.Code = msg->data.result;
        }
        break;
      }
      mc = curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
      if (mc != CURLM_OK) {
        outcome = {false, CURLE_FAILED_INIT, curl_multi_strerror(mc)};
        break;
      }
    }
  }
  curl_multi_remove_handle(multi, easy);
  if (!outcome.Canceled && outcome.Code != CURLE_OK && outcome.Cause.empty()) {
    if (x.OutOfMemory) {
      outcome.Cause = "out of memory while reading the answer";
    } else {
      outcome.Cause = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(outcome.Code));
    }
  }
  return outcome;
}

Result<HTTPResponse, HTTPFailure> CurlTransport::send(std::stop_token stop, const HTTPRequest& request) {
  const std::string word = methodWord(request.Method);
  auto failure = [&](HTTPStage stage, const std::string& url, const std::string& cause,
                     Error::Kind kind = Error::Kind::Failure) {
    return HTTPFailure{stage, Error(word + " \"" + redacted(url) + "\": " + cause, kind)};
  };
  auto canceled = [&](HTTPStage stage, const std::string& url) {
    return failure(stage, url, Error::canceled().text(), Error::Kind::Canceled);
  };

  Scheme scheme = schemeOf(request.URL);
  if (scheme.Missing) {
    return HTTPFailure{HTTPStage::Create, Error("parse \"" + request.URL + "\": missing protocol scheme")};
  }
  if (supportedScheme(scheme.Name)) {
    if (Result<URLHandle, std::string> parsed = parseURL(request.URL); !parsed) {
      return HTTPFailure{HTTPStage::Create, Error("parse \"" + request.URL + "\": " + parsed.error())};
    }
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
  if (!supportedScheme(scheme.Name)) {
    return failure(HTTPStage::Send, request.URL, "unsupported protocol scheme \"" + scheme.Name + "\"");
  }

  Lease channel(*this);
  if (!channel) return failure(HTTPStage::Send, request.URL, "out of memory");

  const std::string firstHost = hostOf(request.URL);
  Hop hop{request.Method.empty() ? "GET" : request.Method, request.URL, true, request.Headers};
  for (int redirects = 0;; ++redirects) {
    Exchange x;
    Outcome outcome = exchange(*channel, stop, hop, request.Body, x);
    const bool redirect = x.HeadersDone && followableRedirect(x.Status) && !x.Location.empty();
    // The body of a redirect is never read by the caller, so a stop or a
    // broken body there counts as a failure of the send.
    const HTTPStage stage = x.HeadersDone && !redirect ? HTTPStage::Read : HTTPStage::Send;
    if (outcome.Canceled) {
      return canceled(stage, hop.URL);
    }
    if (outcome.Code != CURLE_OK && !redirect) {
      return failure(stage, hop.URL, outcome.Cause);
    }
    if (!redirect) {
      return HTTPResponse{x.Status, std::move(x.Body)};
    }

    if (redirects == kMaxRedirects) {
      return failure(HTTPStage::Send, hop.URL, "stopped after 10 redirects");
    }
    Scheme target = schemeOf(x.Location);
    if (!target.Name.empty() && !supportedScheme(target.Name)) {
      return failure(HTTPStage::Send, x.Location, "unsupported protocol scheme \"" + target.Name + "\"");
    }
    URLHandle next(curl_url());
    CURLUcode uc = next ? curl_url_set(next.get(), CURLUPART_URL, hop.URL.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
    if (uc == CURLUE_OK) uc = curl_url_set(next.get(), CURLUPART_URL, x.Location.c_str(), 0);
    std::optional<std::string> nextURL = uc == CURLUE_OK ? urlPart(next.get(), CURLUPART_URL) : std::nullopt;
    if (!nextURL) {
      return failure(HTTPStage::Send, hop.URL,
                     "failed to parse Location header \"" + x.Location + "\": " + curl_url_strerror(uc));
    }

    if (x.Status == 301 || x.Status == 302 || x.Status == 303) {
      if (hop.Method != "GET" && hop.Method != "HEAD") hop.Method = "GET";
      hop.WithBody = false;
    }
    if (!isDomainOrSubdomain(lower(urlPart(next.get(), CURLUPART_HOST).value_or("")), firstHost)) {
      std::erase_if(hop.Headers, [](const auto& header) { return sensitiveHeader(header.first); });
    }
    hop.URL = *nextURL;
  }
}

}  // namespace

Transport& transport() {
  // Never destroyed: threads may still send while the process exits.
  static Transport& instance = []() -> Transport& {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return *new CurlTransport();
  }();
  return instance;
}

}  // namespace quillory
