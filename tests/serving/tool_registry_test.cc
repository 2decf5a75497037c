/*
 * Exercises a tool registry from outside: base64 decoding of list cursors, listing, calling, and
 * the ready-encoded listing. Most tests walk a table of JSON params texts, parse each one, hand it
 * to list(), call() or listEncoded(), and compare names, error codes or encoded text. Recording
 * handlers show whether a call reached the tool and what it was given. Tools are added before they
 * are looked up, and the threaded test adds none once its threads run. The encoded listing is held
 * against list() itself, so the two ways of answering must agree.
 */
#include "serving/tool_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "serving/catalogue_fixture.h"

namespace quillory {
namespace {

using testing::RecordingHandler;

// The text has to be valid JSON, since a parse failure would surface here and not as the
// registry's error. "null" gives a JSON null, a different input from the empty object "{}".
json::value params(const char* text) { return json::parse(text); }

// Joins the names in listing order, so one string comparison checks order, count and duplicates
// together. An empty listing gives "". The comma depends on the text so far being non-empty, so an
// empty name in first place would leave no trace.
std::string namesOf(const json::object& result) {
  std::string names;
  for (const json::value& tool : result.at("tools").as_array()) {
    if (!names.empty()) names += ",";
    names += tool.at("name").as_string();
  }
  return names;
}

// Line breaks are skipped wherever they fall, inside a group ("QU\r\nJD") or between two padding
// signs ("QQ=\n="). The last two rows need the symbols "/" and "+", which the URL alphabet
// replaces.
TEST(DecodeBase64, DecodesPaddedStandardAlphabet) {
  const struct {
    const char* Input;
    const char* Output;
  } kCases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"QU\r\nJD", "ABC"},
      {"QQ=\n=", "A"},
      {"b3V0bGluZV9nZXRfZG9jdW1lbnQ=", "outline_get_document"},
      {"Pz8/", "???"},
      {"Pj4+", ">>>"},
  };
  for (const auto& c : kCases) {
    // The ASSERT lines leave the whole test at the first bad row, so the trace is what tells which
    // input it was.
    SCOPED_TRACE(c.Input);
    Result<std::string> decoded = decodeBase64(c.Input);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, c.Output);
  }
}

// The offset is a position in the encoded input, not in the decoded output. An illegal symbol is
// reported where it stands, an unfinished group where the group starts: the unpadded 27-symbol
// name has six full groups, 6 * 4 = 24, and then three symbols left over, hence 24.
TEST(DecodeBase64, ReportsTheOffsetWhereDecodingFailed) {
  const struct {
    const char* Input;
    int Offset;
  } kCases[] = {
      {"not base64", 3},                   // the blank
      {"!!!!", 0},       {"QUJ", 0},       // unfinished quantum: where it began
      {"QUJDR", 4},      {"Q===", 1},      // padding after one symbol
      {"====", 0},       {"QQ=", 3},       // second "=" missing at the end
      {"QQ=A", 2},       {"QQ==QQ==", 4},  // bytes after the padding
      {"QUI=QQ==", 4},   {"b3V0bGluZV9nZXRfZG9jdW1lbnQ", 24},
      {"QUJD-_==", 4},  // URL alphabet
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Input);
    Result<std::string> decoded = decodeBase64(c.Input);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text(), "illegal base64 data at input byte " + std::to_string(c.Offset));
  }
}

// The cursor is a position in byte order and need not be a registered name: "zzz" leaves nothing
// and "a" leaves everything. The comparison is strict, so the cursor's own name is not listed
// again. A missing, null or empty cursor starts at the beginning.
TEST(ToolRegistry, ListsNamesInByteOrderAfterTheCursor) {
  RecordingHandler handler;
  ToolRegistry registry;
  testing::registerCatalogue(registry, handler);
  const struct {
    const char* Params;
    const char* Names;
  } kCases[] = {
      {"null", "outline_create_document,outline_get_document,outline_list_collections,outline_search"},
      {"{}", "outline_create_document,outline_get_document,outline_list_collections,outline_search"},
      {R"({"cursor":""})", "outline_create_document,outline_get_document,outline_list_collections,outline_search"},
      {R"({"cursor":null,"_meta":{"k":1}})",
       "outline_create_document,outline_get_document,outline_list_collections,outline_search"},
      // base64 of "outline_get_document"
      {R"({"cursor":"b3V0bGluZV9nZXRfZG9jdW1lbnQ="})", "outline_list_collections,outline_search"},
      // base64 of "outline_search": the last name itself
      {R"({"cursor":"b3V0bGluZV9zZWFyY2g="})", ""},
      // base64 of "zzz": after every name
      {R"({"cursor":"enp6"})", ""},
      // base64 of "a": before every name
      {R"({"cursor":"YQ=="})", "outline_create_document,outline_get_document,outline_list_collections,outline_search"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Params);
    auto result = registry.list(params(c.Params));
    ASSERT_TRUE(result) << result.error().Message;
    EXPECT_EQ(namesOf(*result), c.Names);
    // The rest always comes in one piece, so no row may offer a cursor for a further page.
    EXPECT_FALSE(result->contains("nextCursor"));
  }
  // The rows above look at names only; this compares the complete text, with descriptions, schemas
  // and key order.
  EXPECT_EQ(*encodeJSON(*registry.list(nullptr)), std::string(R"({"tools":)") + testing::kCatalogueToolsJSON + "}");
}

// Bytes count as unsigned: "B" is 0x42, "a" 0x61, "b" 0x62, and the two-byte name starts with
// 0xC3, so it comes last. With signed bytes it would come first, and with case ignored "B" would
// not precede "a".
TEST(ToolRegistry, SortsByBytesAndReplacesOnTheSameName) {
  RecordingHandler first(ToolResult::success("primero"));
  RecordingHandler second(ToolResult::success("segundo"));
  ToolRegistry registry;
  registry.add({.Name = "b", .Description = "uno"}, first.handler());
  registry.add({.Name = "\xC3\xA9"}, first.handler());
  registry.add({.Name = "B"}, first.handler());
  registry.add({.Name = "a"}, first.handler());
  registry.add({.Name = "b", .Description = "dos"}, second.handler());

  auto listed = registry.list(nullptr);
  ASSERT_TRUE(listed);
  EXPECT_EQ(namesOf(*listed), "B,a,b,\xC3\xA9");
  // Index 2 is "b", after "B" and "a". The replacement keeps a single entry and carries the new
  // description.
  EXPECT_EQ(listed->at("tools").as_array()[2].at("description"), "dos");

  auto called = registry.call({}, params(R"({"name":"b"})"));
  ASSERT_TRUE(called);
  EXPECT_EQ(called->Text, "segundo");
  // The handler must be replaced along with the description; a call reaching the first one would
  // be recorded here.
  EXPECT_TRUE(first.calls().empty());
}

// Two kinds of refusal: -32602 when the cursor is a string that does not decode, -32600 when
// params or the cursor has the wrong JSON type. The first passes on the decoder's own message with
// its offset.
TEST(ToolRegistry, RefusesListRequestsItCannotDecode) {
  RecordingHandler handler;
  ToolRegistry registry;
  testing::registerCatalogue(registry, handler);
  const struct {
    const char* Params;
    int Code;
    const char* Message;
  } kCases[] = {
      {R"({"cursor":"not base64"})", -32602, "illegal base64 data at input byte 3"},
      {R"({"cursor":"QUJ"})", -32602, "illegal base64 data at input byte 0"},
      {R"({"cursor":5})", -32600,
       "unparsable tools/list request: json: cannot unmarshal number into field params.cursor of type string"},
      {R"({"cursor":["x"]})", -32600,
       "unparsable tools/list request: json: cannot unmarshal array into field params.cursor of type string"},
      {R"([])", -32600, "unparsable tools/list request: json: cannot unmarshal array into field params of type object"},
      {R"("x")", -32600,
       "unparsable tools/list request: json: cannot unmarshal string into field params of type object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Params);
    auto result = registry.list(params(c.Params));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Code, c.Code);
    EXPECT_EQ(result.error().Message, c.Message);
    EXPECT_TRUE(result.error().Data.is_null());
  }
}

// Names match byte for byte, so another case or a trailing blank is a different name. A missing
// name, a null name and null params all end up as the empty name and are reported as not found,
// while a name of the wrong type is a decoding error. The out-of-range numbers pass the parser and
// are refused by call(), even though the tool exists.
TEST(ToolRegistry, AnswersUnknownNamesAndUndecodableCallsWithErrors) {
  RecordingHandler handler;
  ToolRegistry registry;
  testing::registerCatalogue(registry, handler);
  const struct {
    const char* Params;
    int Code;
    const char* Message;
  } kCases[] = {
      {R"({"name":"outline_Search"})", -32602, "tool 'outline_Search' not found: tool not found"},
      {R"({"name":"OUTLINE_SEARCH","arguments":{"query":"x"}})", -32602,
       "tool 'OUTLINE_SEARCH' not found: tool not found"},
      {R"({"name":"outline_search "})", -32602, "tool 'outline_search ' not found: tool not found"},
      {R"({"arguments":{}})", -32602, "tool '' not found: tool not found"},
      {R"({"name":null})", -32602, "tool '' not found: tool not found"},
      {"null", -32602, "tool '' not found: tool not found"},
      {R"({"name":5})", -32600,
       "unparsable tools/call request: json: cannot unmarshal number into field params.name of type string"},
      {R"([{"name":"outline_search"}])", -32600,
       "unparsable tools/call request: json: cannot unmarshal array into field params of type object"},
      {R"({"name":"outline_search","arguments":{"query":1e400}})", -32600,
       "unparsable tools/call request: json: number out of range in field params.arguments"},
      {R"({"name":"outline_search","arguments":[-1e999]})", -32600,
       "unparsable tools/call request: json: number out of range in field params.arguments"},
      {R"({"name":"outline_search","_meta":"x"})", -32600,
       "unparsable tools/call request: json: cannot unmarshal string into field params._meta of type object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Params);
    auto result = registry.call({}, params(c.Params));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Code, c.Code);
    EXPECT_EQ(result.error().Message, c.Message);
  }
  // One handler serves all the rows, so a single check after the loop covers them: no refused call
  // may run a tool.
  EXPECT_TRUE(handler.calls().empty());
}

// The registry does not hold arguments against the tool's schema: an array, a string or a number
// for "query" reaches the handler unchanged. Only a missing and a null value become "no
// arguments".
TEST(ToolRegistry, PassesEveryArgumentsValueToTheHandler) {
  const struct {
    const char* Params;
    const char* Arguments;  // encoded; "" for no value
  } kCases[] = {
      {R"({"name":"outline_search"})", ""},
      {R"({"name":"outline_search","arguments":null})", ""},
      {R"({"name":"outline_search","arguments":[1,"q"]})", R"([1,"q"])"},
      {R"({"name":"outline_search","arguments":"query"})", R"("query")"},
      {R"({"name":"outline_search","arguments":5})", "5"},
      {R"({"name":"outline_search","arguments":{"query":5}})", R"({"query":5})"},
      {R"({"name":"outline_search","arguments":{"query":true,"extra":{}}})", R"({"query":true,"extra":{}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Params);
    // Built anew for each row, so that the count of one below belongs to this row alone.
    RecordingHandler handler;
    ToolRegistry registry;
    testing::registerCatalogue(registry, handler);
    auto result = registry.call({}, params(c.Params));
    ASSERT_TRUE(result) << result.error().Message;
    ASSERT_EQ(handler.calls().size(), 1u);
    const CallToolRequest request = handler.calls()[0];
    EXPECT_EQ(request.Name, "outline_search");
    // "" can stand for no value because no JSON value encodes to nothing; even an empty string
    // encodes to two quotes. The text also pins key order: "query" stays ahead of "extra".
    EXPECT_EQ(request.Arguments ? *encodeJSON(*request.Arguments) : "", c.Arguments);
  }
}

// Neither "_meta" nor "task" changes the answer: the tool runs within the call and its own result
// comes back. Neither one leaks into the arguments, which stay absent.
TEST(ToolRegistry, RunsCallsWithMetaAndTaskAtOnce) {
  RecordingHandler handler;
  ToolRegistry registry;
  testing::registerCatalogue(registry, handler);
  auto result = registry.call(
      {}, params(R"({"name":"outline_list_collections","_meta":{"progressToken":"p"},"task":{"ttl":60000}})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Text, "hecho");
  EXPECT_FALSE(result->IsError);
  ASSERT_EQ(handler.calls().size(), 1u);
  EXPECT_EQ(handler.calls()[0].Name, "outline_list_collections");
  EXPECT_FALSE(handler.calls()[0].Arguments);
}

// A tool's failure is still a successful call: the result holds a value and only IsError differs.
// An RPC error is kept for requests that never reach a tool.
TEST(ToolRegistry, ReturnsTheHandlersResultAsItIs) {
  // How a result is written is the protocol's business (see its tests).
  const ToolResult kCases[] = {
      ToolResult::success("ok"),
      ToolResult::failure("El parámetro query es requerido."),
      ToolResult::success(""),
  };
  for (const ToolResult& c : kCases) {
    SCOPED_TRACE(c.Text);
    RecordingHandler handler(c);
    ToolRegistry registry;
    registry.add({.Name = "t"}, handler.handler());
    auto result = registry.call({}, params(R"({"name":"t"})"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Text, c.Text);
    EXPECT_EQ(result->IsError, c.IsError);
  }
}

// The token has to arrive as passed: a default one never reports a stop, so a registry that
// dropped it would give "activo". An exception from a tool is not turned into a result or an RPC
// error; the caller has to deal with it.
TEST(ToolRegistry, GivesTheHandlerTheCallContextAndLetsItsExceptionsThrough) {
  ToolRegistry registry;
  registry.add({.Name = "stopped"}, [](std::stop_token stop, const CallToolRequest&) {
    return ToolResult::success(stop.stop_requested() ? "detenido" : "activo");
  });
  // The return type is spelled out because the body only throws; it would otherwise be deduced as
  // void.
  registry.add({.Name = "throws"},
               [](std::stop_token, const CallToolRequest&) -> ToolResult { throw std::runtime_error("boom"); });
  std::stop_source source;
  source.request_stop();
  auto result = registry.call(source.get_token(), params(R"({"name":"stopped"})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Text, "detenido");
  EXPECT_THROW(std::ignore = registry.call({}, params(R"({"name":"throws"})")), std::runtime_error);
}

TEST(ToolRegistry, ServesListingsAndCallsFromManyThreadsAtOnce) {
  // Filled first, as main does; then only read, with no lock, while the tools run.
  ToolRegistry registry;
  for (int i = 0; i < 20; ++i) {
    // append, not "x" + std::string: g++ 12 at -O3 reports a false -Wrestrict there.
    registry.add({.Name = std::string("t").append(std::to_string(i))},
                 [](std::stop_token, const CallToolRequest& request) { return ToolResult::success(request.Name); });
  }
  // Taken before any thread starts, as the reference that each later answer must equal.
  const std::optional<std::string> whole = registry.listEncoded(nullptr);
  ASSERT_TRUE(whole.has_value());
  // Threads only count mismatches, and the test checks the total once they are done.
  std::atomic<int> wrong{0};
  {
    // The inner block ends the vector's life, and each jthread joins when destroyed. The count is
    // therefore final when it is read, and the captured locals outlive the threads.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is copied because the loop goes on changing it while the thread runs; the rest is shared
      // by reference.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          // Each thread walks all twenty names ten times, shifted by its own number: at i = 19 the
          // four ask for t19, t0, t1 and t2.
          const std::string name = std::string("t").append(std::to_string((t + i) % 20));
          auto listed = registry.list(params(R"({"cursor":"dDE="})"));  // after "t1"
          auto called = registry.call({}, json::object{{"name", name}});
          // Byte order puts t10 to t19 between t1 and t2, so only t0 and t1 are left out: 20 - 2 =
          // 18. The failure tests come first so that an absent result is not read.
          if (!listed || listed->at("tools").as_array().size() != 18 || !called || called->Text != name ||
              registry.listEncoded(nullptr) != whole) {
            ++wrong;
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

// An empty registry already has an encoded listing, not an absent one. Asking for it before and
// between the adds matters: text kept from an earlier answer would show up as stale.
TEST(ToolRegistry, KeepsTheEncodedListingInStepWithEveryAdd) {
  ToolRegistry registry;
  EXPECT_EQ(registry.listEncoded(nullptr), R"({"tools":[]})");
  RecordingHandler handler;
  testing::registerCatalogue(registry, handler);
  EXPECT_EQ(registry.listEncoded(nullptr), std::string(R"({"tools":)") + testing::kCatalogueToolsJSON + "}");

  // A new name sorts into place; a second registration replaces the entry.
  registry.add({.Name = "a_first", .Description = "primera"}, handler.handler());
  registry.add({.Name = "outline_search", .Description = "otra"}, handler.handler());
  const std::string expectedNames =
      "a_first,outline_create_document,outline_get_document,outline_list_collections,outline_search";
  Result<json::object, RPCError> listed = registry.list(nullptr);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(namesOf(*listed), expectedNames);
  // Index 4 is the last of five: the four catalogue tools plus "a_first", with "outline_search"
  // replaced in place.
  EXPECT_EQ(listed->at("tools").at(4).at("description"), "otra");
  std::optional<std::string> encoded = registry.listEncoded(nullptr);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(*encoded, *encodeJSON(*listed));
  // Neither new registration gives a schema, yet the listing must still carry one, an object with
  // no properties. The closing brace in the pattern makes the name the tool's last key.
  EXPECT_NE(
      encoded->find(
          R"("description":"otra","inputSchema":{"properties":{},"required":[],"type":"object"},"name":"outline_search"})"),
      std::string::npos);
}

// Text is kept only for the full listing, however it is asked for; unrelated members do not
// matter. An empty optional does not mean an error: the decodable cursor in the table is a good
// request that list() answers.
TEST(ToolRegistry, KeepsOnlyListingsWithoutACursorEncoded) {
  ToolRegistry registry;
  RecordingHandler handler;
  testing::registerCatalogue(registry, handler);
  const struct {
    const char* Params;
    bool Kept;
  } kCases[] = {
      {"null", true},
      {"{}", true},
      {R"({"cursor":""})", true},
      {R"({"cursor":null})", true},
      {R"({"_meta":{"progressToken":1},"other":[1,2]})", true},
      {R"({"cursor":"b3V0bGluZV9nZXRfZG9jdW1lbnQ="})", false},
      {R"({"cursor":"*"})", false},
      {R"({"cursor":5})", false},
      {R"({"_meta":"x"})", false},
      {"[]", false},
      {R"("params")", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Params);
    const json::value p = params(c.Params);
    std::optional<std::string> encoded = registry.listEncoded(p);
    EXPECT_EQ(encoded.has_value(), c.Kept);
    // With nothing kept there is nothing to compare; what list() says to such params is checked in
    // other tests.
    if (!encoded) continue;
    Result<json::object, RPCError> listed = registry.list(p);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*encoded, *encodeJSON(*listed));
  }
}

}  // namespace
}  // namespace quillory
