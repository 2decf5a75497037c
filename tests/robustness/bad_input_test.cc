// Hostile input on standard input: whatever arrives, every reply is one valid
// JSON line and the server goes on answering.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <random>
#include <string>
#include <thread>

#include "base/json.h"
#include "fakes/child_process.h"

namespace quillory {
namespace {

using fakes::ChildProcess;
using namespace std::chrono_literals;

// Sends a child process malformed, oversized, deeply nested and random input lines and checks what
// comes back. Each test hands newline-terminated input to sendThenPing together with the number of
// replies it should cause, and gets back every line except the ping's reply. One child serves all
// cases of a test, so damage done by an earlier case shows up in a later one. expectCleanEnd must
// come last, because it closes the child's input.
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":"after","method":"ping"})";
// Matched byte for byte, so no case may use the id "after" itself.
constexpr const char* kPingReply = R"({"jsonrpc":"2.0","id":"after","result":{}})";

// Puts nothing between the openings and the closings: nested("[", "]", 3) gives [[[]]].
std::string nested(const std::string& open, const std::string& close, std::size_t depth) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()));
  for (std::size_t i = 0; i < depth; ++i) s += open;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// Writes input, then a ping, and reads until the ping's reply and `others`
// further lines have come (tool-call replies may follow the ping's). Every
// line must be JSON. Returns the lines other than the ping's reply.
std::vector<std::string> sendThenPing(ChildProcess& child, const std::string& input, std::size_t others) {
  // Written from another thread: replies to a flood of lines fill the pipe back.
  std::thread writer([&] {
    // The input must end in a newline, or the ping would become part of its last line.
    EXPECT_TRUE(child.write(input));
    EXPECT_TRUE(child.writeLine(kPing));
  });
  // Declared after writer, so it is destroyed first and joins on the early return too. Destroying
  // a thread that is still joinable would terminate the test program.
  struct Join {
    std::thread& T;
    ~Join() { T.join(); }
  } join{writer};
  std::vector<std::string> lines;
  bool pinged = false;
  // The ping may be answered first, so both conditions are needed. Surplus lines that arrive
  // before the ping's reply are also collected; callers find them by checking the count.
  while (!pinged || lines.size() < others) {
    // The 60 seconds apply to each line, not to the whole exchange.
    std::optional<std::string> line = child.readLine(60s);
    if (!line) {
      ADD_FAILURE() << "no reply after the bad input (ping answered: " << pinged << ", others: " << lines.size() << ")";
      return lines;
    }
    if (*line == kPingReply) {
      pinged = true;
      continue;
    }
    Result<json::value> parsed = parseJSON(*line);
    EXPECT_TRUE(parsed) << "not JSON: " << line->substr(0, 200);
    if (parsed) {
      EXPECT_TRUE(parsed->is_object() && parsed->as_object().if_contains("jsonrpc")) << line->substr(0, 200);
    }
    // A line that failed the checks is kept as well, so the count stays right.
    lines.push_back(*line);
  }
  // Nothing more may come: the next ping is answered with nothing before it.
  EXPECT_TRUE(child.writeLine(kPing));
  // A late extra line would be read here in place of the ping's reply, and a timeout gives an
  // empty optional; both fail the comparison.
  EXPECT_EQ(child.readLine(60s), std::string(kPingReply));
  return lines;
}

// Exit status 0 and an empty standard error: bad input alone must neither change the status nor be
// logged.
void expectCleanEnd(ChildProcess& child) {
  child.closeStdin();
  EXPECT_EQ(child.wait(30s), 0);
  EXPECT_EQ(child.stderrText(), "");
}

TEST(BadInput, DeepNestingIsRefusedAndServingGoesOn) {
  const std::size_t kDepth = 100000;
  const struct {
    const char* Where;
    std::string Line;
  } kCases[] = {
      {"arguments", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"outline_search","arguments":)" +
                        nested("[", "]", kDepth) + "}}\n"},
      {"id", R"({"jsonrpc":"2.0","method":"ping","id":)" + nested("[", "]", kDepth) + "}\n"},
      {"params", R"({"jsonrpc":"2.0","id":2,"method":"ping","params":)" + nested(R"({"a":)", "}", kDepth) + "}\n"},
  };
  ChildProcess child;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Where);
    std::vector<std::string> replies = sendThenPing(child, c.Line, 1);
    // Stops the test here, since replies[0] does not exist after a timeout.
    ASSERT_EQ(replies.size(), 1u);
    // The line is refused as a whole, so even the readable ids 1 and 2 come back as null.
    EXPECT_EQ(replies[0], R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  }
  expectCleanEnd(child);
}

TEST(BadInput, IdsNestedToTheDepthLimitAreEchoedAndCancellable) {
  // The message's object is one level, params a second: each id fills the rest.
  const std::string arrays = nested("[", "]", kMaxJSONDepth - 1);
  std::string objects;
  // Starts at 1 to open kMaxJSONDepth - 1 objects, as many as are closed below. With a limit of 4
  // this gives {"a":{"a":{"a":1}}}, and the message around it is the fourth level.
  for (std::size_t i = 1; i < kMaxJSONDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kMaxJSONDepth - 1, '}');
  // requestId sits inside params inside the message, so two levels are already taken: a limit of 4
  // leaves [[]].
  const std::string paramsArrays = nested("[", "]", kMaxJSONDepth - 2);
  const struct {
    const char* Name;
    std::string Line;
    std::string Reply;  // empty: no reply
  } kCases[] = {
      {"ping, arrays", R"({"jsonrpc":"2.0","method":"ping","id":)" + arrays + "}",
       R"({"jsonrpc":"2.0","id":)" + arrays + R"(,"result":{}})"},
      {"ping, objects", R"({"jsonrpc":"2.0","method":"ping","id":)" + objects + "}",
       R"({"jsonrpc":"2.0","id":)" + objects + R"(,"result":{}})"},
      {"tool call, arrays",
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"outline_search"},"id":)" + paramsArrays + "}",
       R"({"jsonrpc":"2.0","id":)" + paramsArrays +
           R"(,"result":{"content":[{"type":"text","text":"OUTLINE_URL y OUTLINE_API_KEY deben estar definidos"}],"isError":true}})"},
      {"cancellation, arrays",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + paramsArrays + "}}", ""},
  };
  // Less stack than the usual 8 MiB: each level of an id must cost a small
  // frame, or none. A sanitized build's frames are many times larger.
  fakes::ChildOptions options;
  // 64 MiB for a sanitized build, 3 MiB otherwise.
  options.Limits = {{RLIMIT_STACK, fakes::kSanitizedBuild ? 64ul << 20 : 3ul << 20}};
  ChildProcess child(options);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    // The cancellation is a notification, so it expects no line besides the ping's reply.
    std::vector<std::string> replies = sendThenPing(child, c.Line + "\n", c.Reply.empty() ? 0 : 1);
    EXPECT_EQ(replies, c.Reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.Reply});
  }
  expectCleanEnd(child);
}

TEST(BadInput, HugeLineIsHandledWhole) {
  ChildProcess child;
  std::string line = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"padding":")";
  // 64 MiB of padding in a single line, inside params that leave the ping's result unchanged.
  line.append(64u << 20, 'x');
  line += "\"}}\n";
  std::vector<std::string> replies = sendThenPing(child, line, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  expectCleanEnd(child);
}

TEST(BadInput, OddBytesAndNumbersGetJSONReplies) {
  const struct {
    const char* Name;
    // Lines with a NUL are built with an explicit length, because a string made from the bare
    // literal would end at the NUL. The 42 counts the NUL and the newline.
    std::string Line;
    std::size_t Replies;
  } kCases[] = {
      {"invalid UTF-8 in a string", "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\xfe\",\"method\":\"ping\"}\n", 1},
      {"invalid UTF-8 in arguments",
       "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"outline_search\","
       "\"arguments\":{\"query\":\"\xc3\x28\"}}}\n",
       1},
      {"NUL inside a string", std::string("{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"pi\0ng\"}\n", 42), 1},
      {"NUL outside", std::string("\0\n", 2), 1},
      {"1e400 as id", R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})" "\n", 1},
      {"-0 as id", R"({"jsonrpc":"2.0","id":-0,"method":"ping"})" "\n", 1},
      {"1e400 in arguments",
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"outline_search","arguments":{"query":1e400}}})"
       "\n",
       1},
      {"-0 in arguments",
       R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"outline_create_document","arguments":{"publish":-0}}})"
       "\n",
       1},
  };
  ChildProcess child;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    // Only the number of replies is compared here; sendThenPing checks that each is JSON.
    EXPECT_EQ(sendThenPing(child, c.Line, c.Replies).size(), c.Replies);
  }
  expectCleanEnd(child);
}

TEST(BadInput, RandomBytesAndGarbageLines) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(20261220);
  std::string noise;
  noise.reserve((1u << 20) + 1);
  while (noise.size() < (1u << 20)) {
    char c = static_cast<char>(random() & 0xFF);
    // Newlines are dropped to keep the 1 MiB of noise a single line, which therefore gets exactly
    // one reply.
    if (c != '\n') noise.push_back(c);
  }
  noise.push_back('\n');
  std::string garbage;
  // Each line, such as "garbage 0 }{", is invalid on its own and earns its own reply, 10,000 in
  // all.
  for (int i = 0; i < 10000; ++i) garbage += "garbage " + std::to_string(i) + " }{\n";

  ChildProcess child;
  EXPECT_EQ(sendThenPing(child, noise, 1).size(), 1u);
  std::vector<std::string> replies = sendThenPing(child, garbage, 10000);
  EXPECT_EQ(replies.size(), 10000u);
  expectCleanEnd(child);
}

}  // namespace
}  // namespace quillory
