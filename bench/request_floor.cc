// The CPU cost of the Outline requests of the tool-call figure with nothing
// around them: five threads (as quillory has five tool-call workers) send
// the same four requests in turn over keep-alive connections, once through
// libcurl (the HTTP library quillory uses) and once over bare sockets, and
// the process's CPU time per request is printed for each.
//
// Usage: request_floor <stand-in base address, e.g. http://127.0.0.1:PORT/lat0> <requests>
// Prints one JSON line: {"curlCpuUs":...,"curlMultiCpuUs":...,"rawCpuUs":...}
// (libcurl's easy and multi interfaces, bare sockets).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 5;

struct Call {
  const char* Path;
  const char* Body;
};

// The requests of the harness's tool-call workload, as quillory sends them.
constexpr Call kCalls[] = {
    {"/api/collections.list", "{}"},
    {"/api/documents.search", R"({"query":"payments"})"},
    {"/api/documents.info", R"({"id":"doc-1k"})"},
    {"/api/documents.create",
     R"({"collectionId":"c1","publish":true,"text":"a \u003c b \u0026 c \u003e d\nñ","title":"Nota «bench»"})"},
};

double cpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One request through libcurl: curl_easy_perform, or the multi interface
// as quillory's transport drives it.
bool perform(CURL* curl, CURLM* multi) {
  if (multi == nullptr) return curl_easy_perform(curl) == CURLE_OK;
  curl_multi_add_handle(multi, curl);
  int running = 1;
  bool ok = true;
  while (running != 0 && ok) {
    ok = curl_multi_perform(multi, &running) == CURLM_OK;
    if (ok && running != 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &queued)) ok = ok && m->data.result == CURLE_OK;
  curl_multi_remove_handle(multi, curl);
  return ok;
}

bool curlLoop(const std::string& base, int requests, bool withMulti) {
  CURL* curl = curl_easy_init();
  CURLM* multi = withMulti ? curl_multi_init() : nullptr;
  if (curl == nullptr || (withMulti && multi == nullptr)) return false;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer bench-token");
  std::string body;
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  bool ok = true;
  for (int i = 0; i < requests && ok; ++i) {
    const Call& call = kCalls[i % 4];
    const std::string url = base + call.Path;
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.Body);
    ok = perform(curl, multi) && !body.empty();
  }
  if (multi != nullptr) curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return ok;
}

bool rawLoop(const std::string& host, int port, const std::string& prefix, int requests) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string answer;
  char buffer[65536];
  bool ok = true;
  for (int i = 0; i < requests && ok; ++i) {
    const Call& call = kCalls[i % 4];
    const std::string body = call.Body;
    const std::string request = "POST " + prefix + call.Path + " HTTP/1.1\r\nHost: " + host +
                                "\r\nContent-Type: application/json\r\nAuthorization: Bearer bench-token\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    answer.clear();
    std::size_t whole = 0;
    while (ok && (whole == 0 || answer.size() < whole)) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ok = false;
        break;
      }
      answer.append(buffer, static_cast<std::size_t>(n));
      const std::size_t end = answer.find("\r\n\r\n");
      if (whole == 0 && end != std::string::npos) {
        std::size_t at = answer.find("ontent-Length: ");
        if (at == std::string::npos || at > end) at = answer.find("ontent-length: ");
        if (at == std::string::npos || at > end) return false;
        whole = end + 4 + std::strtoul(answer.c_str() + at + 15, nullptr, 10);
      }
    }
  }
  close(fd);
  return ok;
}

template <class Loop>
double cpuPerRequest(int requests, Loop loop) {
  const int each = requests / kThreads;
  // A warm-up round opens the connections first.
  {
    std::vector<std::thread> warm;
    for (int t = 0; t < kThreads; ++t) warm.emplace_back([&] { loop(50); });
    for (std::thread& w : warm) w.join();
  }
  std::atomic<bool> ok = true;
  const double before = cpuMicros();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { ok = loop(each) && ok; });
  for (std::thread& thread : threads) thread.join();
  if (!ok) return -1;
  return (cpuMicros() - before) / (each * kThreads);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: request_floor http://127.0.0.1:PORT/prefix requests\n");
    return 2;
  }
  const std::string base = argv[1];
  const int requests = std::atoi(argv[2]);
  // http://HOST:PORT/prefix
  const std::size_t hostStart = base.find("//") + 2;
  const std::size_t colon = base.find(':', hostStart);
  const std::size_t slash = base.find('/', colon);
  const std::string host = base.substr(hostStart, colon - hostStart);
  const int port = std::atoi(base.c_str() + colon + 1);
  const std::string prefix = slash == std::string::npos ? "" : base.substr(slash);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Each loop keeps its own connection for the whole measurement, like a
  // worker's pooled channel.
  const double curl = cpuPerRequest(requests, [&](int n) { return curlLoop(base, n, false); });
  const double multi = cpuPerRequest(requests, [&](int n) { return curlLoop(base, n, true); });
  const double raw = cpuPerRequest(requests, [&](int n) { return rawLoop(host, port, prefix, n); });
  std::printf("{\"curlCpuUs\":%.2f,\"curlMultiCpuUs\":%.2f,\"rawCpuUs\":%.2f}\n", curl, multi, raw);
  return curl < 0 || multi < 0 || raw < 0 ? 1 : 0;
}
