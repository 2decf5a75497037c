// A host written in JavaScript escapes a lone surrogate (half of a pair cut
// off, as a truncated emoji leaves it) as \udXXX, which the JSON grammar
// allows and JavaScript, Python and Go read. Such a message must still be
// answered under its id, not refused as unparsable with a null id, which
// leaves the host waiting for its reply.
#include <gtest/gtest.h>

#include <string>

#include "fakes/child_process.h"
#include "fakes/fake_server.h"

namespace quillory {
namespace {

using fakes::ChildProcess;

TEST(LoneSurrogates, AMessageWithALoneSurrogateIsAnsweredUnderItsID) {
  const struct {
    const char* Name;
    std::string Line;
    std::string Reply;
  } kCases[] = {
      {"a high surrogate in a ping's params", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"note":"\ud83d"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"a low surrogate in a ping's params", R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"note":"a\ude00b"}})",
       R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {"a high surrogate in a tool's arguments",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"outline_search","arguments":{"query":"caf\ud83d"}}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"OUTLINE_URL y OUTLINE_API_KEY deben estar definidos"}],"isError":true}})"},
  };
  ChildProcess child;  // without OUTLINE_URL: a tool answers at once
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(child.writeLine(c.Line));
    EXPECT_EQ(child.readLine(), c.Reply);
  }
}

// Outline runs on Node.js, whose JSON.stringify writes a lone surrogate in a
// document's text the same way: the document must still be readable, with
// the half pair as U+FFFD.
TEST(LoneSurrogates, ADocumentWithALoneSurrogateCanBeRead) {
  fakes::FakeServer outline;
  outline.answer("POST", "/api/documents.info",
                 fakes::FakeAnswer{.Body = R"({"data":{"id":"d1","title":"T","text":"caf\ud83d!"}})"});
  ChildProcess child(fakes::againstOutline(outline.url(), "k"));
  ASSERT_TRUE(child.writeLine(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"outline_get_document","arguments":{"id":"d1"}}})"));
  EXPECT_EQ(child.readLine(),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"# T\\n\\ncaf\xef\xbf\xbd!\"}]}}");
}

}  // namespace
}  // namespace quillory
