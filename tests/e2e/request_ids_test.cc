// Numeric request ids through the built program: each is read as the double
// nearest to it wherever it stands in its line, written back with the fewest
// digits that read back the same, and a cancellation naming it finds its call.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes/child_process.h"
#include "fakes/fake_server.h"

namespace quillory {
namespace {

using fakes::ChildOptions;
using fakes::ChildProcess;

TEST(RequestIDs, NumbersComeBackWithTheirFewestDigitsWhereverTheyStand) {
  const struct {
    const char* ID;
    const char* Echo;
  } kCases[] = {
      {"123456789012345678901", "123456789012345680000"},
      {"49720.8432530163936", "49720.84325301639"},
      {"-49720.8432530163936", "-49720.84325301639"},
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
      {"9223372036854775808", "9223372036854776000"},
      {"1e21", "1e+21"},
      {"7.0", "7"},
  };
  ChildProcess child;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ID);
    const std::string reply = std::string(R"({"jsonrpc":"2.0","id":)") + c.Echo + R"(,"result":{}})";
    // The id last, right before the end of the line, and first, with many
    // bytes after it: both are read as the same number.
    ASSERT_TRUE(child.writeLine(std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + c.ID + "}"));
    EXPECT_EQ(child.readLine(), reply);
    ASSERT_TRUE(child.writeLine(
        std::string(R"({"jsonrpc":"2.0","id":)") + c.ID +
        R"(,"method":"ping","params":{"_meta":{"padding":"0123456789012345678901234567890123456789"}}})"));
    EXPECT_EQ(child.readLine(), reply);
  }
  child.closeStdin();
  EXPECT_EQ(child.readRest(), "");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.stderrText(), "");
}

TEST(RequestIDs, ACancellationFindsTheCallWhoseIdItNamesInAnotherLineLength) {
  auto gate = std::make_shared<fakes::Gate>();
  fakes::FakeServer outline;
  outline.answer("POST", "/api/documents.search", fakes::FakeAnswer{.Body = R"({"data":[]})", .WaitFor = gate});
  struct GateOpener {
    std::shared_ptr<fakes::Gate> gate;
    ~GateOpener() { gate->open(); }  // a held answer must not outlive the test
  } opener{gate};

  ChildProcess child(fakes::againstOutline(outline.url()));
  ASSERT_TRUE(child.writeLine(
      R"({"jsonrpc":"2.0","id":49720.8432530163936,"method":"tools/call","params":{"name":"outline_search","arguments":{"query":"q"}}})"));
  ASSERT_TRUE(outline.waitForRequests(1));
  ASSERT_TRUE(child.writeLine(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":49720.8432530163936}})"));
  // The gate stays shut for longer than this wait: a reply here came from
  // the cancellation.
  EXPECT_EQ(
      child.readLine(),
      R"({"jsonrpc":"2.0","id":49720.84325301639,"result":{"content":[{"type":"text","text":"error ejecutando petición: Post \")" +
          outline.url() + R"(/api/documents.search\": context canceled"}],"isError":true}})");
  child.closeStdin();
  EXPECT_EQ(child.readRest(), "");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.stderrText(), "");
}

}  // namespace
}  // namespace quillory
