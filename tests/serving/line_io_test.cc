// The line reader and writer on real pipes: lines of every length across
// buffer boundaries, the stop, and replies gathered and written together.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "serving/line_reader.h"
#include "serving/line_writer.h"
#include "serving/test_pipe.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 10s;

using testing::Pipe;

// Requests a stop once kWait has passed, so that a reader that would wait
// forever gives up instead.
class Watchdog {
 public:
  Watchdog()
      : thread_([this](std::stop_token done) {
          std::unique_lock lock(mutex_);
          wake_.wait_for(lock, done, kWait, [] { return false; });
          if (!done.stop_requested()) stop_.request_stop();
        }) {}
  std::stop_token token() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

// Writes bytes to fd from a thread of its own; gives up on a pipe that
// stays full past kWait.
std::jthread feed(int fd, std::string bytes) {
  return std::jthread([fd, bytes = std::move(bytes)] {
    std::string_view rest = bytes;
    const auto deadline = Clock::now() + kWait;
    while (!rest.empty() && Clock::now() < deadline) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::write(fd, rest.data(), std::min<std::size_t>(rest.size(), 8192));
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
}

// Everything readable from fd until end of file, or what came within kWait.
std::string drain(int fd) {
  std::string out;
  const auto deadline = Clock::now() + kWait;
  char chunk[65536];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(LineReader, HandsOutEveryLineOfAStreamOfMixedLengths) {
  // Lengths around and far past the buffer size, and runs of short lines
  // that share one read.
  std::vector<std::string> lines;
  std::string stream;
  for (std::size_t i = 0; i < 400; ++i) {
    const std::size_t length = (i * 7919) % (3 * LineReader::kBufferSize) + (i % 5 == 0 ? 0 : 1);
    std::string line(length, static_cast<char>('a' + i % 26));
    line.push_back('\n');
    stream += line;
    lines.push_back(std::move(line));
  }
  Pipe pipe;
  Watchdog watchdog;
  LineReader reader(pipe.Read, watchdog.token());
  std::jthread writer = feed(pipe.Write, stream + "unterminated");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Result<std::optional<std::string>> line = reader.readLine();
    ASSERT_TRUE(line.has_value()) << i;
    ASSERT_TRUE(line->has_value()) << i;
    ASSERT_EQ(**line, lines[i]) << i;
  }
  writer.join();
  pipe.closeWrite();
  EXPECT_FALSE(reader.hasBufferedLine());
  Result<std::optional<std::string>> end = reader.readLine();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());  // the bytes after the last newline are dropped
}

TEST(LineReader, TellsWhetherAWholeLineIsHeld) {
  Pipe pipe;
  Watchdog watchdog;
  LineReader reader(pipe.Read, watchdog.token());
  EXPECT_FALSE(reader.hasBufferedLine());
  const std::string bytes = "one\ntwo\nthr";
  ASSERT_EQ(::write(pipe.Write, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(*reader.readLine(), "one\n");
  EXPECT_TRUE(reader.hasBufferedLine());
  EXPECT_EQ(*reader.readLine(), "two\n");
  EXPECT_FALSE(reader.hasBufferedLine());
  ASSERT_EQ(::write(pipe.Write, "ee\n", 3), 3);
  EXPECT_EQ(*reader.readLine(), "three\n");
  EXPECT_FALSE(reader.hasBufferedLine());
}

TEST(LineReader, AStopAbandonsALineThatIsStillArriving) {
  const struct {
    const char* Name;
    std::size_t Bytes;  // sent without a newline before the stop
  } kCases[] = {{"nothing read", 0}, {"part of a buffer", 100}, {"several full buffers", 3 * LineReader::kBufferSize}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    Pipe pipe;
    std::stop_source stop;
    LineReader reader(pipe.Read, stop.get_token());
    const std::string partial(c.Bytes, 'x');
    if (!partial.empty()) {
      ASSERT_EQ(::write(pipe.Write, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
    }
    // The stop may come before or during the wait: either way the read ends.
    std::jthread stopper([&stop] { stop.request_stop(); });
    Result<std::optional<std::string>> line = reader.readLine();
    ASSERT_TRUE(line.has_value());
    ASSERT_TRUE(line->has_value());
    EXPECT_EQ(**line, "");
  }
}

TEST(LineWriter, WritesGatheredLinesWholeAndInOrderAheadOfOtherWriters) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  std::string written;
  std::jthread reader([&] { written = drain(pipe.Read); });
  std::string expected;
  {
    LineWriter writer(pipe.Write, std::stop_token());
    // Far more than the gathering limit, with a line from another writer
    // now and then and one line too big to be gathered.
    const std::string pad(300, 'g');
    for (int i = 0; i < 1000; ++i) {
      std::string line = std::to_string(i) + pad;
      ASSERT_TRUE(writer.gather(line)) << i;
      expected += line + "\n";
      if (i % 97 == 0) {
        const std::string other = "other " + std::to_string(i);
        ASSERT_TRUE(writer.write(LinePieces{other, {}, {}})) << i;
        expected += other + "\n";
      }
      if (i == 500) {
        const std::string big(LineWriter::kGatherLimit + 1, 'B');
        ASSERT_TRUE(writer.gather(big));
        expected += big + "\n";
      }
    }
    ASSERT_TRUE(writer.flush());
    ASSERT_TRUE(writer.flush());  // nothing left: writes nothing
  }
  pipe.closeWrite();
  reader.join();
  EXPECT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected);
}

TEST(LineWriter, WritesALineInPiecesAsOneWholeLineEscapedLikeTheEncoder) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  std::string written;
  std::jthread reader([&] { written = drain(pipe.Read); });
  // A text of several escaping chunks, with characters that grow or need
  // care on every side of the chunk boundaries; then an empty text.
  std::string text;
  while (text.size() < 3 * LineWriter::kEscapeChunk) text += "a<\"\n\xC3\xAD\xE2\x80\xA8\xF0\x9F\x98\x80\xff b";
  const LinePieces lines[] = {{"{\"text\":\"", text, "\"}"}, {"{\"text\":\"", "", "\"}"}};
  std::string expected;
  {
    Watchdog watchdog;
    LineWriter writer(pipe.Write, watchdog.token());
    ASSERT_FALSE(writer.setupError());
    ASSERT_TRUE(writer.gather("gathered"));
    expected += "gathered\n";
    for (const LinePieces& line : lines) {
      ASSERT_TRUE(writer.write(line));
      Result<std::string> encoded = encodeJSON(json::object{{"text", line.Text}});
      ASSERT_TRUE(encoded);
      expected += *encoded + "\n";
    }
  }
  pipe.closeWrite();
  reader.join();
  EXPECT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected);
}

TEST(LineWriter, ReportsGatheredLinesThatAnotherWriterFailedToWrite) {
  int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  LineWriter writer(readOnly, std::stop_token());
  ASSERT_TRUE(writer.gather("kept"));
  Result<void> other = writer.write(LinePieces{"other", {}, {}});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(), "write stdout: Bad file descriptor");
  Result<void> flushed = writer.flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().text(), "write stdout: Bad file descriptor");
  EXPECT_TRUE(writer.flush());  // reported once; nothing is held any more
  ::close(readOnly);
}

TEST(LineWriter, ALineCutOffByAFailedWriteIsTheLastOneWritten) {
  // A file that takes only the first bytes of the line: the write is cut off
  // part-way by a failure that is no stop, and the file takes bytes again at
  // once, as a descriptor that failed with EIO may.
  const std::string path = (std::filesystem::temp_directory_path() / "line_writer_cut_XXXXXX").string();
  std::string name = path;
  const int fd = ::mkstemp(name.data());
  ASSERT_GE(fd, 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  void (*const previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
  LineWriter writer(fd, std::stop_token());
  rlimit small = before;
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Result<void> cut = writer.write(LinePieces{"0123456789abcdefghij", {}, {}});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ::signal(SIGXFSZ, previous);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text(), "write stdout: File too large");

  Result<void> next = writer.write(LinePieces{"next", {}, {}});
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().text(), "write stdout: File too large");
  ASSERT_TRUE(writer.gather("gathered"));
  EXPECT_FALSE(writer.flush());
  EXPECT_FALSE(writer.gaveUp());
  char contents[64] = {};
  EXPECT_EQ(::pread(fd, contents, sizeof contents, 0), 10);
  EXPECT_EQ(std::string(contents), "0123456789");
  ::close(fd);
  std::remove(name.c_str());
}

}  // namespace
}  // namespace quillory
