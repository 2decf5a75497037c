// A stand-in HTTP server for tests: cpp-httplib on 127.0.0.1 with a port the
// kernel picks, one catch-all route answering from a table the test fills,
// and a record of every request. Slow answers wait on a Gate the test opens.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace quillory::fakes {

// A latch: answers that hold one wait until the test opens it (or 30 s pass,
// so that no test can hang on a forgotten gate).
class Gate {
 public:
  void open();
  // True once open; false if timeout passed first.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

struct RecordedRequest {
  std::string Method;
  std::string Path;  // without the query
  std::string Query;
  std::string Body;
  std::multimap<std::string, std::string> Headers;  // names as sent
  std::string RemoteAddress;

  // The first header of that name, compared without regard to case; "" if none.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct FakeAnswer {
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> Headers;
  std::shared_ptr<Gate> WaitFor;  // held until opened, when set
};

using FakeHandler = std::function<FakeAnswer(const RecordedRequest&)>;

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string url() const;  // http://127.0.0.1:PORT
  int port() const { return port_; }

  // Answers method+path with a fixed answer or with a function of the request.
  void answer(const std::string& method, const std::string& path, FakeAnswer answer);
  void handle(const std::string& method, const std::string& path, FakeHandler handler);
  // Answer for everything the table does not name (default: Outline's 404).
  void fallback(FakeHandler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Waits until at least n requests have arrived; false on timeout.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  FakeAnswer dispatch(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::pair<std::string, std::string>, FakeHandler> table_;
  FakeHandler fallback_;
  std::vector<RecordedRequest> requests_;
};

// The bytes of a real Outline answer kept under tests/data/outline.
std::string outlineSample(const std::string& name);

}  // namespace quillory::fakes
