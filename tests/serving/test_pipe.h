// A pipe owned by a test: both ends closed when it goes, each end closable alone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace quillory::testing {

struct Pipe {
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    Read = fds[0];
    Write = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void closeRead() {
    if (Read >= 0) close(Read);
    Read = -1;
  }
  void closeWrite() {
    if (Write >= 0) close(Write);
    Write = -1;
  }
  int Read = -1;
  int Write = -1;
};

}  // namespace quillory::testing
