// A stand-in download whose answer is larger than any bound: announced by
// Content-Length, chunked without end, or a short chunked body followed by
// trailer fields without end. Used to check that the update gives
// such a transfer up at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "http/stand_ins.h"

namespace quillory::testing {

// Answers the one request of each connection so, with the given status;
// counts what it could write before the client went away.
class OversizedAnswer {
 public:
  enum class Kind { Announced, Endless, EndlessTrailers };
  static constexpr std::size_t kGiveUpAfter = std::size_t{64} << 20;

  OversizedAnswer(Kind kind, std::size_t announced = 0, int status = 200)
      : server_([this, kind, announced, status](int fd, const std::string&) {
          const std::string statusLine = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error");
          if (kind == Kind::Announced) {
            // The head and a little of the body, then the end: a client that
            // waited for the rest would fail late, not at the head.
            standins::writeAll(fd, statusLine + "\r\nContent-Length: " + std::to_string(announced) +
                                       "\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(1024, 'a'));
            return;
          }
          if (!standins::writeAll(fd, statusLine + "\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
          // A trailer field of 1007 bytes, or a chunk of 64 KiB.
          const std::string chunk = kind == Kind::EndlessTrailers ? "X-A: " + std::string(1000, 'a') + "\r\n"
                                                                  : "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
          if (kind == Kind::EndlessTrailers && !standins::writeAll(fd, "2\r\n{}\r\n0\r\n")) return;
          while (written_ < kGiveUpAfter) {
            if (!standins::writeAll(fd, chunk)) return;
            written_ += chunk.size();
          }
          gaveUp_ = true;
        }) {}

  std::string url(const std::string& path) const { return server_.url() + path; }
  std::size_t written() const { return written_; }
  // True when the client read on past the give-up point.
  bool gaveUp() const { return gaveUp_; }
  std::size_t requests() const { return server_.requests().size(); }

 private:
  std::atomic<std::size_t> written_{0};
  std::atomic<bool> gaveUp_{false};
  standins::RawServer server_;
};

}  // namespace quillory::testing
