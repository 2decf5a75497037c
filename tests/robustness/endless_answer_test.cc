// An Outline (or a proxy in front of it) that sends an answer without end:
// the tool call must fail at some bound instead of reading until memory is
// gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "fakes/child_process.h"
#include "http/stand_ins.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;

constexpr auto kGuard = 60s;  // bound on the wait for the reply
// Far beyond any document an Outline keeps; the stand-in stops sending there.
constexpr std::size_t kGiveUpAfter = std::size_t{1} << 30;

TEST(EndlessAnswer, AToolCallGivesUpAnEndlessOutlineAnswer) {
  std::atomic<std::size_t> written{0};
  std::atomic<bool> gaveUp{false};
  standins::RawServer outline([&](int fd, const std::string&) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string start = R"({"data":{"id":"d1","title":"T","text":")";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", start.size());
    if (!standins::writeAll(fd, head + size + start + "\r\n")) return;
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";
    while (written < kGiveUpAfter) {
      if (!standins::writeAll(fd, chunk)) return;
      written += 0x100000;
    }
    gaveUp = true;
  });
  fakes::ChildProcess child(fakes::againstOutline(outline.url(), "k"));
  ASSERT_TRUE(child.writeLine(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"outline_get_document","arguments":{"id":"d1"}}})"));
  std::optional<std::string> reply = child.readLine(kGuard);
  ASSERT_TRUE(reply) << "no reply";
  EXPECT_EQ(*reply, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"error leyendo respuesta: Post \")" +
                        outline.url() + R"(/api/documents.info\": answer body larger than 268435456 bytes"}],"isError":true}})");
  EXPECT_FALSE(gaveUp) << written << " bytes were read";
}

// A head or trailer fields without end fail the call at libcurl's bound on a
// head, the head before any body, the trailers in the reading of it.
TEST(EndlessAnswer, AToolCallGivesUpAnEndlessHeadOrEndlessTrailers) {
  const struct {
    const char* Name;
    std::string Start;
    std::string Error;  // before the address
    std::string Size;   // of the head or trailers when given up
  } kCases[] = {
      {"head", "HTTP/1.1 200 OK\r\n", "error ejecutando petición", "308159"},
      {"trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n", "error leyendo respuesta",
       "308142"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    std::atomic<bool> gaveUp{false};
    standins::RawServer outline([&](int fd, const std::string&) {
      if (!standins::writeAll(fd, c.Start)) return;
      const std::string field = "X-A: " + std::string(1000, 'a') + "\r\n";
      for (std::size_t written = 0; written < kGiveUpAfter; written += field.size()) {
        if (!standins::writeAll(fd, field)) return;
      }
      gaveUp = true;
    });
    fakes::ChildProcess child(fakes::againstOutline(outline.url(), "k"));
    ASSERT_TRUE(child.writeLine(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"outline_list_collections","arguments":{}}})"));
    std::optional<std::string> reply = child.readLine(kGuard);
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_EQ(*reply, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" + c.Error +
                          R"(: Post \")" + outline.url() + R"(/api/collections.list\": Too large response headers: )" +
                          c.Size + R"( \u003e 307200"}],"isError":true}})");
    EXPECT_FALSE(gaveUp) << "the fields were read on to the stand-in's end";
  }
}

}  // namespace
}  // namespace quillory
