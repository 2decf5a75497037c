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

}  // namespace
}  // namespace quillory
