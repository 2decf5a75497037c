// Test stand-ins below the level of an HTTP server: a raw TCP server on
// 127.0.0.1 whose script writes whatever bytes (or faults) a test needs, a
// self-signed certificate for a TLS stand-in, a guard that restores
// environment variables, a port that refuses connections, and an answer held
// for as long as a test needs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/fake_server.h"
#include "http/transport.h"

namespace httplib {
class SSLServer;
}

namespace quillory::standins {

// The transport these tests share, as the program's requests share the one
// main makes.
Transport& testTransport();

// Closes the connections the shared transport keeps, by putting a new curl
// transport in place of its current one; no request may be in flight.
void dropTestConnections();

// The stand-in Outline, let go of by the shared transport when it ends: the
// connections the transport keeps would otherwise hold the stand-in's
// shutdown for its whole keep-alive time.
class StandIn : public fakes::FakeServer {
 public:
  ~StandIn() { dropTestConnections(); }
};

// An answer of status 200 and body "{}" that the stand-in holds until this
// goes (or the gate's own 30 s pass): a held answer never outlives its test.
class HeldAnswer {
 public:
  HeldAnswer() = default;
  ~HeldAnswer() { gate_->open(); }
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;

  fakes::FakeAnswer answer() const { return {200, "{}", "application/json", {}, gate_}; }

 private:
  std::shared_ptr<fakes::Gate> gate_ = std::make_shared<fakes::Gate>();
};

// Accepts one connection at a time, reads one request (head and a body of
// Content-Length bytes), records it and hands the socket to the script; the
// connection is closed when the script returns. Every read and write on the
// server side has a time limit, and the destructor ends the server even while
// a client keeps a connection open.
class RawServer {
 public:
  using Script = std::function<void(int fd, const std::string& request)>;

  explicit RawServer(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // http://127.0.0.1:PORT

  std::vector<std::string> requests() const;  // raw bytes, head and body
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // For a script that keeps its connection: reads and records the next
  // request on fd; nullopt when the client closed it or sent nothing in time.
  std::optional<std::string> nextRequest(int fd);

 private:
  void serve();
  std::optional<std::string> readRequest(int fd);

  Script script_;
  int listen_ = -1;
  int wake_ = -1;  // eventfd: readable once the server must end
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Writes all of data within 10 s; false on a timeout or error.
bool writeAll(int fd, std::string_view data);
// Makes the coming close of fd send a reset instead of an orderly end.
void resetOnClose(int fd);

// A port on 127.0.0.1 that refuses connections and stays so while the test
// process runs (bound, never listening).
int refusedPort();

// A self-signed certificate for 127.0.0.1 and localhost, written into a fresh
// temporary directory that goes away with the record: CertFile and KeyFile in
// PEM, and CertDir holding the certificate under its subject hash as
// OpenSSL's directory lookup expects.
struct TestCertificate {
  std::string CertFile;
  std::string KeyFile;
  std::string CertDir;
  std::string Dir;

  TestCertificate() = default;
  TestCertificate(TestCertificate&& other) noexcept;
  TestCertificate& operator=(TestCertificate&&) = delete;
  ~TestCertificate();
};
TestCertificate makeSelfSignedCertificate();

// An HTTPS server on 127.0.0.1 with the given certificate that answers every
// POST with status 200 and the Authorization header it received (a POST to
// /start or a path under it with a redirect instead, once one is set).
class TLSStandIn {
 public:
  explicit TLSStandIn(const TestCertificate& cert);
  ~TLSStandIn();
  TLSStandIn(const TLSStandIn&) = delete;
  TLSStandIn& operator=(const TLSStandIn&) = delete;

  std::string url() const;  // https://127.0.0.1:PORT
  int port() const { return port_; }
  bool valid() const { return port_ > 0; }

  // From now on a POST to /start... is answered with 307 and this Location.
  void redirectStartTo(const std::string& location);

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string startRedirect_;  // guarded by mutex_; empty: no redirect
};

// Sets (or unsets, with nullopt) environment variables and restores their
// earlier values when destroyed.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The proxy and trust-store variables the transport reads, all unset, so that
// the machine's own settings cannot change a test.
void clearTransportEnv(ScopedEnv& env);

}  // namespace quillory::standins
