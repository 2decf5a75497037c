#include "http/stand_ins.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace quillory::standins {

namespace {

constexpr int kIOTimeoutMilliseconds = 10000;

// Port 0 lets the kernel choose a free port, which boundPort reads back. The caller owns the
// returned descriptor.
int listenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Waits until fd is readable; false on timeout or when the server must end.
bool waitReadable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  int n = ::poll(fds, 2, kIOTimeoutMilliseconds);
  // The wake descriptor wins when both are readable, so a busy client cannot delay the server's
  // end. A hang-up on fd also counts as readable, and the recv that follows reports it.
  return n > 0 && (fds[1].revents & POLLIN) == 0;
}

// Looks only after a line break, so the request line is skipped. The number ends at the first
// non-digit: "Content-Length: 5" followed by a line break gives 5. Without the header the body
// counts as empty.
std::size_t contentLength(const std::string& head) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (strncasecmp(head.c_str() + pos, "content-length:", 15) == 0) {
      return std::strtoul(head.c_str() + pos + 15, nullptr, 10);
    }
  }
  return 0;
}

// One address for the tests' whole run, over a curl transport that
// dropTestConnections renews.
class SharedTransport final : public Transport {
 public:
  Result<HTTPResponse, HTTPFailure> send(std::stop_token stop, const HTTPRequest& request) override {
    return current_->send(std::move(stop), request);
  }
  // Callers hold a reference to this wrapper, which stays valid. The old transport is destroyed
  // without a lock, so a send running on another thread would lose the object it uses.
  void renew() { current_ = newCurlTransport(); }

 private:
  std::unique_ptr<Transport> current_ = newCurlTransport();
};

SharedTransport& shared() {
  // Never destroyed: a test's stand-in may still close its connections while
  // the process exits.
  static SharedTransport* const transport = new SharedTransport;
  return *transport;
}

}  // namespace

Transport& testTransport() { return shared(); }

void dropTestConnections() { shared().renew(); }

RawServer::RawServer(Script script) : script_(std::move(script)) {
  listen_ = listenLoopback();
  port_ = boundPort(listen_);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because serve reads the descriptors without a lock.
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  // Nothing reads the eventfd, so it stays readable for every later poll, including one inside
  // nextRequest. The descriptors are closed only after the join, so the thread never polls a
  // closed or reused number. A running script must return before the join can.
  uint64_t one = 1;
  std::ignore = ::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(listen_);
  ::close(wake_);
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RawServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool RawServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::optional<std::string> RawServer::readRequest(int fd) {
  std::string data;
  char buffer[65536];
  std::size_t headEnd = std::string::npos;
  std::size_t wanted = 0;
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      // The total size, fixed once the blank line is found. With the blank line's separator at
      // offset 35 and a Content-Length of 5, wanted is 35 + 4 + 5 = 44. The head is passed with
      // its last line break.
      if (headEnd != std::string::npos) wanted = headEnd + 4 + contentLength(data.substr(0, headEnd + 2));
    }
    if (headEnd != std::string::npos && data.size() >= wanted) return data;
    // The time limit starts anew for each piece, so it bounds a silence and not the whole request.
    if (!waitReadable(fd, wake_)) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

void RawServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // An interrupted poll leaves revents at the zeros set above, so the loop just goes round
    // again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Keeps a client that stops reading from blocking the script's writes for good: 10000 / 1000
    // gives 10 s for each send.
    timeval limit{kIOTimeoutMilliseconds / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::optional<std::string> request = nextRequest(fd);
    // Runs on this thread, so the next client waits in the listen queue until the script returns.
    // The script must not close fd, which is closed below.
    if (request) script_(fd, *request);
    ::close(fd);
  }
}

// Records only complete requests, and before the script answers, so a test woken by
// waitForRequests may still be ahead of the answer.
std::optional<std::string> RawServer::nextRequest(int fd) {
  std::optional<std::string> request = readRequest(fd);
  if (request) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(*request);
    }
    arrived_.notify_all();
  }
  return request;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void resetOnClose(int fd) {
  // Lingering switched on with zero seconds: close drops any data not yet sent and resets the
  // connection.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int refusedPort() {
  // Bound without SO_REUSEADDR and never listening: a connection is refused,
  // and no stand-in of a test running at the same time can take the port.
  // The socket stays open until the process ends.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind on 127.0.0.1 failed");
  }
  return boundPort(fd);
}

// Empties the source's Dir explicitly, since a moved-from string has no promised value. The
// destructor takes an empty Dir to mean that it owns nothing; otherwise the source would delete
// the files the new record names.
TestCertificate::TestCertificate(TestCertificate&& other) noexcept
    : CertFile(std::move(other.CertFile)),
      KeyFile(std::move(other.KeyFile)),
      CertDir(std::move(other.CertDir)),
      Dir(std::exchange(other.Dir, std::string())) {}

TestCertificate::~TestCertificate() {
  if (Dir.empty()) return;
  // Receives any failure, so that the destructor does not throw.
  std::error_code ignored;
  std::filesystem::remove_all(Dir, ignored);
}

TestCertificate makeSelfSignedCertificate() {
  char pattern[] = "/tmp/quillory-tls-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  std::string dir = pattern;

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("openssl: cannot create key or certificate");
  // The version field counts from zero, so 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until 24 hours from now, which leaves room for a small clock
  // difference.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same, as a self-signed certificate needs. The name is copied, so
  // the CN must already be in it.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // A client that connects by address checks the IP entry among the alternative names, not the DNS
  // one.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("openssl: cannot build an extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all the fields set above, so later changes to them would break it.
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("openssl: cannot sign");

  TestCertificate out;
  // Set first: if a later step throws, the destructor of out removes the directory.
  out.Dir = dir;
  out.CertFile = dir + "/cert.pem";
  out.KeyFile = dir + "/key.pem";
  out.CertDir = dir + "/certs";
  if (::mkdir(out.CertDir.c_str(), 0700) != 0) throw std::runtime_error("mkdir failed");
  char hashed[32];
  // OpenSSL looks up eight hex digits and a counter, 0 for the first certificate with that hash: a
  // hash of 0x1a2b3c gives "/001a2b3c.0".
  std::snprintf(hashed, sizeof hashed, "/%08lx.0", X509_subject_name_hash(cert));
  for (const std::string& path : {out.CertFile, out.CertDir + hashed}) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr || PEM_write_X509(f, cert) == 0) throw std::runtime_error("cannot write " + path);
    std::fclose(f);
  }
  // Written without a cipher, so loading the key needs no passphrase.
  FILE* f = std::fopen(out.KeyFile.c_str(), "w");
  if (f == nullptr || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 0) {
    throw std::runtime_error("cannot write " + out.KeyFile);
  }
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TLSStandIn::TLSStandIn(const TestCertificate& cert)
    : server_(std::make_unique<httplib::SSLServer>(cert.CertFile.c_str(), cert.KeyFile.c_str())) {
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    // A prefix test, so "/start/a" matches too. Until a redirect is set, these paths get the
    // ordinary answer below.
    if (req.path.starts_with("/start")) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!startRedirect_.empty()) {
        // 307 makes the client repeat the same method and body, so the redirected request is still
        // a POST.
        res.status = 307;
        res.set_header("Location", startRedirect_);
        return;
      }
    }
    res.set_content(req.get_header_value("Authorization"), "text/plain");
  });
  // A failed bind does not throw here; the test finds out through valid().
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

TLSStandIn::~TLSStandIn() {
  // Goes first, since an idle kept connection would hold up the join below. No request may be in
  // flight by now.
  dropTestConnections();
  // stop() only ends a server whose loop has begun.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !server_->is_running() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
  thread_.join();
}

std::string TLSStandIn::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TLSStandIn::redirectStartTo(const std::string& location) {
  std::lock_guard<std::mutex> lock(mutex_);
  startRedirect_ = location;
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    // No saved value means the variable was not set before, so it is removed again and not left as
    // an empty string.
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change of a name saves its value: from "1", setting "2" and then "3" still
  // restores "1". The old text is copied before setenv can overwrite it.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// Names are case-sensitive, so both spellings are cleared. A test that needs one of them sets it
// afterwards through the same guard, which still restores the value from before this call.
void clearTransportEnv(ScopedEnv& env) {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                           "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    env.set(name, std::nullopt);
  }
}

}  // namespace quillory::standins
