/*
 * Answers HTTP requests on a loopback port from a table of handlers and keeps a copy of each
 * request. The constructor binds and starts a thread for the accept loop; handlers run on the
 * server's threads, so one mutex guards the table, the fallback and the request list. A request is
 * recorded and announced before its answer is looked up and held on its gate, so a test can see it
 * arrive while the answer is pending.
 */
#include "fakes/fake_server.h"

#include <httplib.h>
#include <strings.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillory::fakes {

void Gate::open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag stays set, so a wait that starts after this returns at once.
    open_ = true;
  }
  opened_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return opened_.wait_for(lock, timeout, [&] { return open_; });
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : Headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  for (const auto& [key, value] : Headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

FakeServer::FakeServer() : server_(std::make_unique<httplib::Server>()) {
  // The sample is read for each unmatched request, not during construction.
  fallback_ = [](const RecordedRequest&) { return FakeAnswer{404, outlineSample("unknown-endpoint.404.json")}; };
  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.Method = req.method;
    recorded.Path = req.path;
    recorded.Body = req.body;
    recorded.RemoteAddress = req.remote_addr;
    for (const auto& [key, value] : req.headers) recorded.Headers.emplace(key, value);
    for (const auto& [key, value] : req.params) {
      // Rebuilt from the parsed parameters, so it holds decoded text: a target ending in ?q=a%20b
      // is recorded as q=a b.
      recorded.Query += (recorded.Query.empty() ? "" : "&") + key + "=" + value;
    }
    {
      // Released before dispatch, which takes the same non-recursive mutex and would deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(recorded);
    }
    arrived_.notify_all();
    FakeAnswer answer = dispatch(recorded);
    if (answer.WaitFor) answer.WaitFor->wait();
    res.status = answer.Status;
    for (const auto& [key, value] : answer.Headers) res.set_header(key, value);
    res.set_content(answer.Body, answer.ContentType.c_str());
  };
  server_->Get(".*", route);
  server_->Post(".*", route);
  server_->Put(".*", route);
  server_->Delete(".*", route);
  server_->Patch(".*", route);
  // Without it an answer written in two parts waits for the client's delayed
  // acknowledgement, some 40 ms per request.
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  // Idle kept-alive connections hold the server's stop for this long.
  server_->set_keep_alive_timeout(2);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is lost on a server whose accept loop has not started yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeServer::~FakeServer() {
  // Ends the accept loop so that the join returns; the join must finish before the members go, as
  // the handlers use them.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::answer(const std::string& method, const std::string& path, FakeAnswer answer) {
  // Each request gets a copy of the answer, but the copies share one Gate, so a single open
  // releases them all.
  handle(method, path, [answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

void FakeServer::handle(const std::string& method, const std::string& path, FakeHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_[{method, path}] = std::move(handler);
}

void FakeServer::fallback(FakeHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallback_ = std::move(handler);
}

FakeAnswer FakeServer::dispatch(const RecordedRequest& request) {
  FakeHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = table_.find({request.Method, request.Path});
    // Copied so that the handler runs without the lock: it may call back into this server, and the
    // test may replace the table entry meanwhile.
    handler = it != table_.end() ? it->second : fallback_;
  }
  return handler(request);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t FakeServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

bool FakeServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The list never shrinks, so n counts from construction: after two requests, waiting for one
  // more takes n = 3.
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::string outlineSample(const std::string& name) {
  std::ifstream in(std::string(QUILLORY_SAMPLES_DIR) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing Outline sample " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quillory::fakes
