#include "serving/protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <variant>

#include "fakes/fake_server.h"
#include "serving/catalogue_fixture.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using testing::RecordingHandler;

constexpr auto kWait = 10s;

const char* const kServerInfo = R"({"name":"quillory","version":"1.2.3"})";
const std::string kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
const std::string kDecoratedMeta = std::string(R"("_meta":{"io.modelcontextprotocol/serverInfo":)") + kServerInfo + "}";

// The line a reply's pieces make, its text escaped in one go.
std::string joined(const LinePieces& line) {
  std::string text;
  appendJSONString(text, line.Text);
  return line.Head + text.substr(1, text.size() - 2) + line.Tail;
}

// accept(), then call() for a tools/call: one message handled whole.
Result<std::optional<LinePieces>> handle(Protocol& protocol, std::stop_token context, json::value message) {
  Result<Protocol::Accepted> accepted = protocol.accept(std::move(context), std::move(message));
  if (!accepted) return accepted.error();
  if (LinePieces* reply = std::get_if<LinePieces>(&*accepted)) return std::optional<LinePieces>(std::move(*reply));
  Protocol::ToolCall* call = std::get_if<Protocol::ToolCall>(&*accepted);
  if (call == nullptr) return std::optional<LinePieces>();
  Result<LinePieces> reply = protocol.call(std::move(*call));
  if (!reply) return reply.error();
  return std::optional<LinePieces>(std::move(*reply));
}

// Hands one line to the protocol; the reply's line, or "" when there is none.
std::string answer(Protocol& protocol, std::string_view line, std::stop_token context = {}) {
  Result<std::optional<LinePieces>> reply = handle(protocol, context, json::parse(line));
  if (!reply) return "encoding failed: " + reply.error().text();
  return *reply ? joined(**reply) : "";
}

std::string errorLine(const char* id, int code, const std::string& message) {
  return std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":")" + message + R"("}})";
}

// Collects what the protocol writes through the session's writer.
class CapturedWriter {
 public:
  MessageWriter writer() {
    return [this](const json::value& message) -> Result<void> {
      Result<std::string> encoded = encodeJSON(message);
      if (!encoded) return encoded.error();
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(*encoded);
      }
      written_.notify_all();
      return ok();
    };
  }

  // The lines written once there are at least n, or what there is after the wait.
  std::vector<std::string> waitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    written_.wait_for(lock, kWait, [&] { return lines_.size() >= n; });
    return lines_;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable written_;
  std::vector<std::string> lines_;
};

std::vector<std::string> drainNotifications(Protocol& protocol) {
  std::vector<std::string> out;
  protocol.notifications().close();
  while (std::optional<json::value> n = protocol.notifications().pop(std::stop_token{})) out.push_back(*encodeJSON(*n));
  return out;
}

class ProtocolTest : public ::testing::Test {
 protected:
  ProtocolTest() {
    testing::registerCatalogue(registry_, handler_);
    protocol_.registerSession(writer_.writer());
  }
  ~ProtocolTest() override { protocol_.unregisterSession(); }

  std::string answer(std::string_view line, std::stop_token context = {}) {
    return quillory::answer(protocol_, line, context);
  }

  RecordingHandler handler_;
  ToolRegistry registry_;
  Protocol protocol_{ServerInfo{"quillory", "1.2.3"}, registry_};
  CapturedWriter writer_;
};

TEST_F(ProtocolTest, ListsTheWholeCatalogueForAClassicRequest) {
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
            std::string(R"({"jsonrpc":"2.0","id":1,"result":{"tools":)") + testing::kCatalogueToolsJSON + "}}");
  EXPECT_EQ(
      answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"b3V0bGluZV9nZXRfZG9jdW1lbnQ="}})"),
      std::string(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)") +
          R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},"description":"Lista todas las colecciones de Outline con su ID, nombre y descripción","inputSchema":{"properties":{},"required":[],"type":"object"},"name":"outline_list_collections"},)"
          R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},"description":"Busca documentos en Outline por texto","inputSchema":{"properties":{"query":{"description":"Texto de búsqueda","type":"string"}},"required":["query"],"type":"object"},"name":"outline_search"}]}})");
}

TEST_F(ProtocolTest, AnswersEnvelopeFaultsAsTheErrorTableSays) {
  const struct {
    const char* Line;
    std::string Reply;
  } kCases[] = {
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", errorLine("null", -32700, "Failed to parse message")},
      {R"(5)", errorLine("null", -32700, "Failed to parse message")},
      {R"("ping")", errorLine("null", -32700, "Failed to parse message")},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})", errorLine("null", -32700, "Failed to parse message")},
      {R"({"jsonrpc":"2.0","id":1,"method":["ping"]})", errorLine("null", -32700, "Failed to parse message")},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", errorLine("null", -32700, "Failed to parse message")},
      {R"({"jsonrpc":"2.0","id":[-1e999],"method":"ping"})", errorLine("null", -32700, "Failed to parse message")},
      {R"({"jsonrpc":"2.0","id":1,"result":{"n":1e400}})", errorLine("null", -32700, "Failed to parse message")},
      {R"(null)", errorLine("null", -32600, "Invalid JSON-RPC version")},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", errorLine("3", -32600, "Invalid JSON-RPC version")},
      {R"({"jsonrpc":"1.0","method":"ping"})", errorLine("null", -32600, "Invalid JSON-RPC version")},
      {R"({"id":"a","method":"ping"})", errorLine("\"a\"", -32600, "Invalid JSON-RPC version")},
      {R"({"jsonrpc":null,"id":1.0,"method":"ping"})", errorLine("1", -32600, "Invalid JSON-RPC version")},
      {R"({"jsonrpc":"2.0","method":"tools/list","params":5})",
       errorLine("null", -32700, "Failed to parse notification")},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":[7]})",
       errorLine("null", -32700, "Failed to parse notification")},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized","params":null})", ""},
      {R"({"jsonrpc":"2.0","method":"ping","id":null})", ""},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":1,"result":5,"method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", errorLine("1", -32601, "Method  not found")},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"no"}})", errorLine("1", -32601, "Method  not found")},
      {R"({"jsonrpc":"2.0","id":1})", errorLine("1", -32601, "Method  not found")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Line);
    EXPECT_EQ(answer(c.Line), c.Reply);
  }
  EXPECT_EQ(protocol_.requestsInFlight(), 0u);
}

TEST_F(ProtocolTest, EchoesIdsAsTheyWereRead) {
  const struct {
    const char* ID;
    const char* Echo;
  } kCases[] = {
      {R"("a")", R"("a")"},
      {"1.0", "1"},
      {"7", "7"},
      {"-0.5", "-0.5"},
      {"1e21", "1e+21"},
      {"1e-7", "1e-7"},
      {"123456789012", "123456789012"},
      {"9007199254740993", "9007199254740992"},
      {"true", "true"},
      {R"({"b":1,"a":[2]})", R"({"b":1,"a":[2]})"},
      {R"("<&>")", R"("\u003c\u0026\u003e")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ID);
    EXPECT_EQ(answer(std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + c.ID + "}"),
              std::string(R"({"jsonrpc":"2.0","id":)") + c.Echo + R"(,"result":{}})");
  }
}

TEST_F(ProtocolTest, AnswersEveryMethodOfTheTableForClassicAndModernRequests) {
  const struct {
    const char* Method;
    const char* Classic;  // message of the -32601 error; "" for a result
    const char* Modern;
  } kCases[] = {
      {"ping", "", R"(\"ping\" was removed in protocol version 2026-07-28)"},
      {"initialize", "", R"(\"initialize\" was removed in protocol version 2026-07-28)"},
      {"server/discover", R"(\"server/discover\" requires protocol version 2026-07-28 or later)", ""},
      {"subscriptions/listen", R"(\"subscriptions/listen\" requires protocol version 2026-07-28 or later)", ""},
      {"prompts/list", "prompts not supported", "prompts not supported"},
      {"prompts/get", "prompts not supported", "prompts not supported"},
      {"resources/list", "resources not supported", "resources not supported"},
      {"resources/read", "resources not supported", "resources not supported"},
      {"resources/templates/list", "resources not supported", "resources not supported"},
      {"resources/subscribe", "resources not supported",
       R"(\"resources/subscribe\" was removed in protocol version 2026-07-28)"},
      {"resources/unsubscribe", "resources not supported",
       R"(\"resources/unsubscribe\" was removed in protocol version 2026-07-28)"},
      {"logging/setLevel", "logging not supported",
       R"(\"logging/setLevel\" was removed in protocol version 2026-07-28)"},
      {"completion/complete", "completions not supported", "completions not supported"},
      {"tasks/get", "tasks not supported", "tasks not supported"},
      {"tasks/cancel", "tasks not supported", "tasks not supported"},
      {"tasks/list", "tasks not supported", R"(\"tasks/list\" was removed in protocol version 2026-07-28)"},
      {"tasks/result", "tasks not supported", R"(\"tasks/result\" was removed in protocol version 2026-07-28)"},
      {"foo/bar", "Method foo/bar not found", "Method foo/bar not found"},
      {"Ping", "Method Ping not found", "Method Ping not found"},
      {"", "Method  not found", "Method  not found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Method);
    const std::string classic = answer(std::string(R"({"jsonrpc":"2.0","id":4,"method":")") + c.Method + R"("})");
    const std::string modern = answer(std::string(R"({"jsonrpc":"2.0","id":4,"method":")") + c.Method +
                                      R"(","params":{)" + kModernMeta + "}}");
    if (*c.Classic != '\0') {
      EXPECT_EQ(classic, errorLine("4", -32601, c.Classic));
    } else {
      EXPECT_NE(classic.find(R"("result":)"), std::string::npos) << classic;
    }
    if (*c.Modern != '\0') {
      EXPECT_EQ(modern, errorLine("4", -32601, c.Modern));
    } else if (std::string_view(c.Method) != "subscriptions/listen") {
      EXPECT_NE(modern.find(R"("result":)"), std::string::npos) << modern;
    }
  }
}

TEST_F(ProtocolTest, RefusesParamsOfTheWrongType) {
  const struct {
    std::string Line;
    std::string Reply;
  } kCases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":5})",
       errorLine("1", -32600,
                 "unparsable ping request: json: cannot unmarshal number into field params of type object")},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":[]})",
       errorLine("1", -32600,
                 "unparsable initialize request: json: cannot unmarshal array into field params of type object")},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":20250618}})",
       errorLine("1", -32600,
                 "unparsable initialize request: json: cannot unmarshal number into field params.protocolVersion of "
                 "type string")},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"roots":{"listChanged":"yes"}}}})",
       errorLine("1", -32600,
                 "unparsable initialize request: json: cannot unmarshal string into field "
                 "params.capabilities.roots.listChanged of type bool")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":"x"})",
       errorLine("1", -32600,
                 "unparsable tools/call request: json: cannot unmarshal string into field params of type object")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":1}})",
       errorLine(
           "1", -32600,
           "unparsable tools/list request: json: cannot unmarshal number into field params.cursor of type string")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"not base64"}})",
       errorLine("1", -32602, "illegal base64 data at input byte 3")},
      {std::string(R"({"jsonrpc":"2.0","id":1,"method":"subscriptions/listen","params":{"notifications":[],)") +
           kModernMeta + "}}",
       errorLine(
           "1", -32600,
           "unparsable subscriptions/listen request: json: cannot unmarshal array into field params.notifications "
           "of type object")},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"c","icons":[{},null,5]}}})",
       errorLine("1", -32600,
                 "unparsable initialize request: json: cannot unmarshal number into field params.clientInfo.icons of "
                 "type object")},
      // The first mismatch in the form's order of members, not the text's.
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"sampling":{"tools":[]}},"protocolVersion":5}})",
       errorLine("1", -32600,
                 "unparsable initialize request: json: cannot unmarshal number into field params.protocolVersion of "
                 "type string")},
      {std::string(
           R"({"jsonrpc":"2.0","id":1,"method":"subscriptions/listen","params":{"notifications":{"resourceSubscriptions":["a",null]},)") +
           kModernMeta + "}}",
       errorLine("1", -32600,
                 "unparsable subscriptions/listen request: json: cannot unmarshal null into field "
                 "params.notifications.resourceSubscriptions of type string")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Line);
    EXPECT_EQ(answer(c.Line), c.Reply);
  }
}

TEST_F(ProtocolTest, NegotiatesTheRevisionInInitialize) {
  const struct {
    const char* Params;
    const char* Chosen;
  } kCases[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2026-07-28"})", "2025-11-25"},
      {R"({"protocolVersion":"2027-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":"2024-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":"latest"})", "2025-11-25"},
      {R"({"protocolVersion":""})", "2025-03-26"},
      {R"({})", "2025-03-26"},
      {R"(null)", "2025-03-26"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Params);
    EXPECT_EQ(answer(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)") + c.Params + "}"),
              std::string(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")") + c.Chosen +
                  R"(","capabilities":{"tools":{"listChanged":true}},"serverInfo":)" + kServerInfo + "}}");
  }
}

TEST_F(ProtocolTest, AnswersWhateverClientItIsToldOf) {
  EXPECT_TRUE(protocol_.sessionRegistered());
  const std::string modernMeta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},)";
  const struct {
    std::string Line;
    std::string ReplyStart;
  } kCases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
       R"("capabilities":{"roots":{"listChanged":true}},"clientInfo":{"name":"host","version":"9"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)"},
      // A modern request's client info that cannot be read is left alone.
      {R"({"jsonrpc":"2.0","id":2,"method":"server/discover","params":{)" + modernMeta +
           R"("io.modelcontextprotocol/clientInfo":{"name":"v2","version":"2.0"}}}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"_meta":)"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{)" + modernMeta +
           R"("io.modelcontextprotocol/clientInfo":{"name":5}}}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"_meta":)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Line);
    EXPECT_EQ(answer(c.Line).rfind(c.ReplyStart, 0), 0u);
  }
  protocol_.unregisterSession();
  EXPECT_FALSE(protocol_.sessionRegistered());
}

TEST_F(ProtocolTest, ClassifiesModernRequestsInTheErrorOrder) {
  const std::string missing =
      errorLine("1", -32021, R"(missing required client capability: \"io.modelcontextprotocol/clientCapabilities\")");
  const std::string mismatch =
      errorLine("1", -32020, "header mismatch: invalid _meta field io.modelcontextprotocol/clientCapabilities");
  const std::string unsupported =
      R"x({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"unsupported protocol version: \"2027-01-01\" (supported: [2026-07-28 2025-11-25 2025-06-18 2025-03-26 2024-11-05])",)x"
      R"("data":{"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"requested":"2027-01-01"}}})";
  const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  const struct {
    const char* Meta;
    std::string Reply;
  } kCases[] = {
      {R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28"})", missing},
      {R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":null})",
       missing},
      {R"({"io.modelcontextprotocol/protocolVersion":"2027-01-01"})", missing},
      {R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":"all"})",
       mismatch},
      {R"({"io.modelcontextprotocol/protocolVersion":"2027-01-01","io.modelcontextprotocol/clientCapabilities":[]})",
       mismatch},
      {R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"roots":true}})",
       mismatch},
      {R"({"io.modelcontextprotocol/protocolVersion":"2027-01-01","io.modelcontextprotocol/clientCapabilities":{}})",
       unsupported},
      // Classic requests, whatever else their metadata holds.
      {R"({"io.modelcontextprotocol/protocolVersion":"2025-11-25"})", pong},
      {R"({"io.modelcontextprotocol/protocolVersion":20260728})", pong},
      {R"({"io.modelcontextprotocol/clientCapabilities":"all"})", pong},
      {R"({})", pong},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Meta);
    EXPECT_EQ(answer(std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":)") + c.Meta + "}}"),
              c.Reply);
  }
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":"x"}})"),
            errorLine("1", -32600,
                      "unparsable ping request: json: cannot unmarshal string into field params._meta of type object"));
}

TEST_F(ProtocolTest, ShowsAnUnknownRevisionInItsErrorExactlyAsItCame) {
  const struct {
    std::string Version;
    const char* Shown;
  } kCases[] = {
      {"2027-01-01 \"q\" \\", R"("2027-01-01 \"q\" \\")"},
      {"2027\a\b\f\n\r\t\v", R"("2027\a\b\f\n\r\t\v")"},
      {std::string("2027\0\x1f\x7f", 7), R"("2027\x00\x1f\x7f")"},
      {"2027\u0085\u00a0\u00ad\u200b\u200f\u2028\u2029\u2060\u2064\ufeff",
       R"("2027\u0085\u00a0\u00ad\u200b\u200f\u2028\u2029\u2060\u2064\ufeff")"},
      {"2027 é € \u00a1 \u2065 😀", "\"2027 é € \u00a1 \u2065 😀\""},
      {"2027\xff\xc3(\xe2\x82", R"("2027\xff\xc3(\xe2\x82")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Shown);
    json::object meta{{"io.modelcontextprotocol/protocolVersion", json::string(c.Version)},
                      {"io.modelcontextprotocol/clientCapabilities", json::object()}};
    json::object params{{"_meta", std::move(meta)}};
    json::object message{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}, {"params", std::move(params)}};
    Result<std::optional<LinePieces>> reply = handle(protocol_, {}, std::move(message));
    ASSERT_TRUE(reply && *reply);
    json::value parsed = json::parse(joined(**reply));
    EXPECT_EQ(std::string(parsed.at("error").at("message").as_string()),
              std::string("unsupported protocol version: ") + c.Shown +
                  " (supported: [2026-07-28 2025-11-25 2025-06-18 2025-03-26 2024-11-05])");
  }
}

TEST_F(ProtocolTest, DecoratesModernResults) {
  ToolRegistry small;
  small.add({.Name = "outline_search", .Description = "Busca"}, handler_.handler());
  small.add({.Name = "outline_fail"},
            [](std::stop_token, const CallToolRequest&) { return ToolResult::failure("falló <&>"); });
  Protocol protocol(ServerInfo{"quillory", ""}, small);
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quillory","version":""}})";
  const struct {
    std::string Line;
    std::string Reply;
  } kCases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + kModernMeta + "}}",
       R"({"jsonrpc":"2.0","id":1,"result":{)" + meta +
           R"(,"resultType":"complete","ttlMs":0,"cacheScope":"private","tools":[{"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},"inputSchema":{"properties":{},"required":[],"type":"object"},"name":"outline_fail"},{"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},"description":"Busca","inputSchema":{"properties":{},"required":[],"type":"object"},"name":"outline_search"}]}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"outline_search",)" + kModernMeta + "}}",
       R"({"jsonrpc":"2.0","id":2,"result":{)" + meta +
           R"(,"content":[{"type":"text","text":"hecho"}],"resultType":"complete"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"outline_fail",)" + kModernMeta + "}}",
       R"({"jsonrpc":"2.0","id":3,"result":{)" + meta +
           R"(,"content":[{"type":"text","text":"falló \u003c\u0026\u003e"}],"isError":true,"resultType":"complete"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"server/discover","params":{)" + kModernMeta + "}}",
       R"({"jsonrpc":"2.0","id":4,"result":{)" + meta +
           R"(,"resultType":"complete","ttlMs":0,"cacheScope":"private","supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"capabilities":{"tools":{"listChanged":true}}}})"},
      // Classic requests get none of it.
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"outline_fail","_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25"}}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"falló \u003c\u0026\u003e"}],"isError":true}})"},
      // Errors are never decorated.
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"nope",)" + kModernMeta + "}}",
       errorLine("6", -32602, "tool 'nope' not found: tool not found")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Line);
    EXPECT_EQ(quillory::answer(protocol, c.Line), c.Reply);
  }
}

TEST_F(ProtocolTest, TakesToolCallsWithoutIdAsNotifications) {
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"outline_search"}})"), "");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"outline_search"}})"), "");
  EXPECT_TRUE(handler_.calls().empty());
  EXPECT_EQ(
      answer(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"outline_search","task":{"ttl":1}}})"),
      R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"hecho"}]}})");
  EXPECT_EQ(handler_.calls().size(), 1u);
}

// A tool that reports whether its context was cancelled; it waits for the
// cancellation, or for its release, whichever comes first.
class WaitingTool {
 public:
  ToolHandler handler() {
    return [this](std::stop_token stop, const CallToolRequest&) {
      started_.open();
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, stop, kWait, [&] { return released_; });
      return ToolResult::success(stop.stop_requested() ? "cancelada" : "terminada");
    };
  }
  bool waitStarted() { return started_.wait(kWait); }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  fakes::Gate started_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool released_ = false;
};

TEST(ProtocolCancellation, CancelsTheRunningCallNamedByItsPrintedId) {
  const struct {
    const char* ID;
    const char* RequestID;
  } kCases[] = {
      {"7", "7"},
      {"7", R"("7")"},
      {"7.0", "7"},
      {R"("abc")", R"("abc")"},
      {"1000000", R"("1e+06")"},
      {"0.000015", R"("1.5e-05")"},
      {"123456", R"("123456")"},
      {"0.0001", R"("0.0001")"},
      {"-2.5", R"("-2.5")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.ID) + " / " + c.RequestID);
    WaitingTool tool;
    ToolRegistry registry;
    registry.add({.Name = "wait"}, tool.handler());
    Protocol protocol(ServerInfo{"quillory", "1"}, registry);
    std::string reply;
    std::jthread call([&] {
      reply = answer(protocol, std::string(R"({"jsonrpc":"2.0","id":)") + c.ID +
                                   R"(,"method":"tools/call","params":{"name":"wait"}})");
    });
    ASSERT_TRUE(tool.waitStarted());
    EXPECT_EQ(protocol.requestsInFlight(), 1u);
    EXPECT_EQ(
        answer(protocol, std::string(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)") +
                             c.RequestID + R"(,"reason":"user"}})"),
        "");
    call.join();
    EXPECT_NE(reply.find(R"("text":"cancelada")"), std::string::npos) << reply;
    EXPECT_EQ(protocol.requestsInFlight(), 0u);
  }
}

TEST(ProtocolCancellation, IgnoresIdsThatAreNotInFlight) {
  WaitingTool tool;
  ToolRegistry registry;
  registry.add({.Name = "wait"}, tool.handler());
  Protocol protocol(ServerInfo{"quillory", "1"}, registry);
  std::string reply;
  std::jthread call(
      [&] { reply = answer(protocol, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"wait"}})"); });
  ASSERT_TRUE(tool.waitStarted());
  for (const char* other : {"8", R"("07")", R"("7.0")", "null", R"({"id":7})"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(
        answer(protocol, std::string(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)") +
                             other + "}}"),
        "");
  }
  EXPECT_EQ(answer(protocol, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})"), "");
  EXPECT_EQ(answer(protocol, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1e400}})"),
            "");
  EXPECT_EQ(protocol.requestsInFlight(), 1u);
  tool.release();
  call.join();
  EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"terminada"}]}})");
}

TEST(ProtocolCancellation, ReachesEveryRequestWithTheKeyAndLeavesEachEntryToItsOwnRequest) {
  const struct {
    const char* Name;
    const char* Second;  // handled while the first call runs, under the same key
    bool SecondWaits;    // a call that runs until cancelled, or a request answered at once
    const char* SecondReply;
  } kCases[] = {
      {"a second call", R"({"jsonrpc":"2.0","id":7.0,"method":"tools/call","params":{"name":"second"}})", true,
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"cancelada"}]}})"},
      {"a ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", false, R"({"jsonrpc":"2.0","id":7,"result":{}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    WaitingTool first;
    WaitingTool second;
    ToolRegistry registry;
    registry.add({.Name = "first"}, first.handler());
    registry.add({.Name = "second"}, second.handler());
    Protocol protocol(ServerInfo{"quillory", "1"}, registry);
    std::string firstReply;
    std::string secondReply;
    std::jthread a([&] {
      firstReply = answer(protocol, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"first"}})");
    });
    ASSERT_TRUE(first.waitStarted());
    std::jthread b;
    if (c.SecondWaits) {
      b = std::jthread([&] { secondReply = answer(protocol, c.Second); });
      ASSERT_TRUE(second.waitStarted());
      EXPECT_EQ(protocol.requestsInFlight(), 2u);
    } else {
      secondReply = answer(protocol, c.Second);
      EXPECT_EQ(protocol.requestsInFlight(), 1u);  // the ping took only its own entry away
    }

    answer(protocol, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
    a.join();
    if (b.joinable()) b.join();
    EXPECT_EQ(firstReply, R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"cancelada"}]}})");
    EXPECT_EQ(secondReply, c.SecondReply);
    EXPECT_EQ(protocol.requestsInFlight(), 0u);
  }
}

TEST(ProtocolCancellation, StopsOnlyTheCallWhoseIdIsExactlyTheNamedOne) {
  const struct {
    const char* Named;  // the id in the cancellation, exactly that of one of the calls
    bool NumberStops;   // the call with the number id 7 is the one it stops
  } kCases[] = {
      {R"("7")", false},
      {"7", true},
      {"7.0", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Named);
    WaitingTool number;
    WaitingTool text;
    ToolRegistry registry;
    registry.add({.Name = "number"}, number.handler());
    registry.add({.Name = "text"}, text.handler());
    Protocol protocol(ServerInfo{"quillory", "1"}, registry);
    std::string numberReply;
    std::string textReply;
    std::jthread a([&] {
      numberReply = answer(protocol, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"number"}})");
    });
    std::jthread b([&] {
      textReply = answer(protocol, R"({"jsonrpc":"2.0","id":"7","method":"tools/call","params":{"name":"text"}})");
    });
    ASSERT_TRUE(number.waitStarted());
    ASSERT_TRUE(text.waitStarted());
    answer(protocol, std::string(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)") +
                         c.Named + "}}");
    (c.NumberStops ? a : b).join();
    EXPECT_EQ(protocol.requestsInFlight(), 1u);  // the other one still runs
    number.release();
    text.release();
    a = std::jthread();
    b = std::jthread();
    EXPECT_EQ(numberReply, std::string(R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")") +
                               (c.NumberStops ? "cancelada" : "terminada") + R"("}]}})");
    EXPECT_EQ(textReply, std::string(R"({"jsonrpc":"2.0","id":"7","result":{"content":[{"type":"text","text":")") +
                             (c.NumberStops ? "terminada" : "cancelada") + R"("}]}})");
  }
}

TEST(ProtocolCancellation, ReachesACallThatWaitsToRun) {
  ToolRegistry registry;
  registry.add({.Name = "wait"}, [](std::stop_token stop, const CallToolRequest&) {
    return ToolResult::success(stop.stop_requested() ? "cancelada" : "terminada");
  });
  Protocol protocol(ServerInfo{"quillory", "1"}, registry);
  const struct {
    const char* Message;
    const char* RequestID;  // in the cancellation
    std::string Reply;      // "" when nothing is answered
  } kCases[] = {
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"wait"}})", "9",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"cancelada"}]}})"},
      {R"({"jsonrpc":"2.0","id":"q","method":"tools/call","params":{"name":"wait"}})", R"("q")",
       R"({"jsonrpc":"2.0","id":"q","result":{"content":[{"type":"text","text":"cancelada"}]}})"},
      {R"({"jsonrpc":"2.0","id":9.0,"method":"tools/call","params":{"name":"wait"}})", R"("9")",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"cancelada"}]}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"wait"}})", "8",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"terminada"}]}})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"wait"}})", "null", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"wait"}})", "null", ""},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"tools/call"})", "1e400",
       errorLine("null", -32700, "Failed to parse message")},
      {R"([{"jsonrpc":"2.0","id":9,"method":"tools/call"}])", "9",
       errorLine("null", -32700, "Failed to parse message")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Message) + " / " + c.RequestID);
    Result<Protocol::Accepted> accepted = protocol.accept({}, json::parse(c.Message));
    ASSERT_TRUE(accepted) << accepted.error().text();
    Protocol::ToolCall* call = std::get_if<Protocol::ToolCall>(&*accepted);
    // Accepted calls wait among the requests in flight until they are answered.
    EXPECT_EQ(protocol.requestsInFlight(), call != nullptr ? 1u : 0u);
    answer(protocol, std::string(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)") +
                         c.RequestID + "}}");
    std::string reply;
    if (call != nullptr) {
      Result<LinePieces> pieces = protocol.call(std::move(*call));
      ASSERT_TRUE(pieces) << pieces.error().text();
      reply = joined(*pieces);
    } else if (const LinePieces* pieces = std::get_if<LinePieces>(&*accepted)) {
      reply = joined(*pieces);
    }
    EXPECT_EQ(reply, c.Reply);
    accepted = Protocol::Accepted();
    EXPECT_EQ(protocol.requestsInFlight(), 0u);
  }
}

TEST(ProtocolCancellation, KeepsRepliesAndTheTableStraightUnderConcurrentCalls) {
  ToolRegistry registry;
  registry.add({.Name = "echo"}, [](std::stop_token, const CallToolRequest& request) {
    return ToolResult::success(stringArgument(request, "v"));
  });
  Protocol protocol(ServerInfo{"quillory", "1"}, registry);
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 5; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          const std::string id = std::to_string(t * 1000 + i);
          const std::string reply = answer(
              protocol, R"({"jsonrpc":"2.0","id":)" + id +
                            R"(,"method":"tools/call","params":{"name":"echo","arguments":{"v":")" + id + R"("}}})");
          if (reply !=
              R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":")" + id + R"("}]}})") {
            ++wrong;
          }
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; i += 3) {
        answer(protocol, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                             std::to_string(i) + "}}");
      }
    });
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(protocol.requestsInFlight(), 0u);
}

TEST(ProtocolCancellation, StopsRequestsWhenTheirContextStops) {
  WaitingTool tool;
  ToolRegistry registry;
  registry.add({.Name = "wait"}, tool.handler());
  Protocol protocol(ServerInfo{"quillory", "1"}, registry);
  std::stop_source root;
  std::string reply;
  std::jthread call([&] {
    reply = answer(protocol, R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":"wait"}})",
                   root.get_token());
  });
  ASSERT_TRUE(tool.waitStarted());
  root.request_stop();
  call.join();
  EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":"x","result":{"content":[{"type":"text","text":"cancelada"}]}})");
}

TEST(ProtocolCancellation, AnswersAnExceptionOutOfAToolAsAnInternalErrorAndForgetsTheRequest) {
  ToolRegistry registry;
  registry.add({.Name = "throws"},
               [](std::stop_token, const CallToolRequest&) -> ToolResult { throw std::runtime_error("boom"); });
  registry.add({.Name = "throws-anything"}, [](std::stop_token, const CallToolRequest&) -> ToolResult { throw 7; });
  Protocol protocol(ServerInfo{"quillory", "1"}, registry);
  const struct {
    const char* Tool;
    const char* Message;
  } kCases[] = {
      {"throws", "internal panic: boom"},
      {"throws-anything", "internal panic: unknown exception"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Tool);
    EXPECT_EQ(answer(protocol, std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") +
                                   c.Tool + R"("}})"),
              errorLine("1", -32603, c.Message));
    EXPECT_EQ(protocol.requestsInFlight(), 0u);
  }
}

TEST_F(ProtocolTest, HoldsAGrantedListenUntilItIsCancelled) {
  const std::string listen =
      R"({"jsonrpc":"2.0","id":5,"method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true,"promptsListChanged":true,"resourceSubscriptions":["a"]},)" +
      kModernMeta + "}}";
  EXPECT_EQ(answer(listen), "");
  // Reading goes on while it is held.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":6,"method":"ping"})"), R"({"jsonrpc":"2.0","id":6,"result":{}})");
  EXPECT_EQ(protocol_.requestsInFlight(), 1u);
  EXPECT_TRUE(writer_.lines().empty());

  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})"), "");
  const std::vector<std::string> written = writer_.waitFor(1);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], R"({"jsonrpc":"2.0","id":5,"result":{"_meta":{"io.modelcontextprotocol/serverInfo":)" +
                            std::string(kServerInfo) +
                            R"(,"io.modelcontextprotocol/subscriptionId":5},"resultType":"complete"}})");
  EXPECT_EQ(
      drainNotifications(protocol_),
      std::vector<std::string>{
          R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":5},"notifications":{"toolsListChanged":true}}})"});
}

TEST_F(ProtocolTest, AnswersHeldListensWhenServingStops) {
  // On the heap: g++ 12 with sanitizers warns wrongly about a local one here.
  auto root = std::make_unique<std::stop_source>();
  const std::string listen =
      R"({"jsonrpc":"2.0","id":"l1","method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true},)" +
      kModernMeta + "}}";
  EXPECT_EQ(answer(listen, root->get_token()), "");
  root->request_stop();
  ASSERT_EQ(writer_.waitFor(1).size(), 1u);

  // One still held when the session ends is answered before the writer goes.
  EXPECT_EQ(answer(std::string(listen).replace(listen.find("l1"), 2, "l2")), "");
  protocol_.unregisterSession();
  const std::vector<std::string> written = writer_.lines();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NE(written[1].find(R"("id":"l2")"), std::string::npos);
  EXPECT_EQ(protocol_.requestsInFlight(), 0u);
}

TEST_F(ProtocolTest, AnswersOnlyTheListenThatIsCancelled) {
  const auto listen = [&](int id) {
    return answer(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                  R"(,"method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true},)" +
                  kModernMeta + "}}");
  };
  EXPECT_EQ(listen(1), "");
  EXPECT_EQ(listen(2), "");
  answer(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"2"}})");
  ASSERT_EQ(writer_.waitFor(1).size(), 1u);
  EXPECT_NE(writer_.lines()[0].find(R"("id":2,)"), std::string::npos) << writer_.lines()[0];
  EXPECT_EQ(listen(3), "");
  EXPECT_EQ(protocol_.requestsInFlight(), 2u);
  protocol_.unregisterSession();
  EXPECT_EQ(writer_.lines().size(), 3u);
  EXPECT_EQ(protocol_.requestsInFlight(), 0u);
}

TEST_F(ProtocolTest, FreesEachHeldListenAsItIsAnsweredInAnyOrder) {
  const auto listen = [&](int id, std::stop_token context = {}) {
    const std::string reply =
        answer(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                   R"(,"method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true},)" +
                   kModernMeta + "}}",
               context);
    std::ignore = protocol_.notifications().pop({});  // its acknowledgement
    return reply;
  };
  constexpr int kHeld = 300;
  for (int id = 1; id <= kHeld; ++id) ASSERT_EQ(listen(id), "");
  // One whose context has already stopped is answered as it is held, and
  // freed with the next message that frees answered ones.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(listen(kHeld + 1, stopped.get_token()), "");
  ASSERT_EQ(writer_.lines().size(), 1u);
  EXPECT_EQ(protocol_.requestsInFlight(), static_cast<std::size_t>(kHeld + 1));
  // From the last one held back: each cancellation answers and frees its own.
  for (int id = kHeld; id >= 1; --id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                     std::to_string(id) + "}}"),
              "");
    const std::vector<std::string> written = writer_.lines();
    ASSERT_EQ(written.size(), static_cast<std::size_t>(kHeld + 2 - id));
    EXPECT_EQ(written.back().rfind(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",", 0), 0u) << written.back();
    EXPECT_EQ(protocol_.requestsInFlight(), static_cast<std::size_t>(id - 1));
  }
}

TEST_F(ProtocolTest, AnswersAListenWithNothingGrantedAtOnce) {
  EXPECT_EQ(
      answer(
          R"({"jsonrpc":"2.0","id":"s","method":"subscriptions/listen","params":{"notifications":{"promptsListChanged":true,"toolsListChanged":false},)" +
          kModernMeta + "}}"),
      R"({"jsonrpc":"2.0","id":"s","result":{"_meta":{"io.modelcontextprotocol/serverInfo":)" +
          std::string(kServerInfo) + R"(,"io.modelcontextprotocol/subscriptionId":"s"},"resultType":"complete"}})");
  EXPECT_EQ(
      drainNotifications(protocol_),
      std::vector<std::string>{
          R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"s"},"notifications":{}}})"});
  EXPECT_EQ(protocol_.requestsInFlight(), 0u);
}

TEST_F(ProtocolTest, RefusesAListenWhenTheNotificationQueueIsFull) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(protocol_.notifications().tryPush(json::object()));
  EXPECT_EQ(
      answer(
          R"({"jsonrpc":"2.0","id":1,"method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true},)" +
          kModernMeta + "}}"),
      errorLine("1", -32603,
                "sending subscriptions/acknowledged: notification channel queue is full - client may not be "
                "processing notifications fast enough"));
  EXPECT_EQ(protocol_.requestsInFlight(), 0u);
}

TEST(ProtocolToolCalls, WritesToolResultsInBothFormsAroundTheirText) {
  const std::string kText = "l\xC3\xADnea 1\n<b>\"x\"</b> \\ \xE2\x80\xA8 \x01 \xff";
  const std::string kEscaped = R"(línea 1\n\u003cb\u003e\"x\"\u003c/b\u003e \\ \u2028 \u0001 \ufffd)";
  ToolRegistry registry;
  registry.add({.Name = "ok"}, [&](std::stop_token, const CallToolRequest&) { return ToolResult::success(kText); });
  registry.add({.Name = "fails"},
               [](std::stop_token, const CallToolRequest&) { return ToolResult::failure("fall\xC3\xB3"); });
  registry.add({.Name = "empty"}, [](std::stop_token, const CallToolRequest&) { return ToolResult::success(""); });
  Protocol protocol(ServerInfo{"quillory", "1.2.3"}, registry);
  const std::string decorated = R"({"_meta":{"io.modelcontextprotocol/serverInfo":)" + std::string(kServerInfo) + "},";
  const struct {
    std::string Line;
    std::string Head;
    std::string Text;
    std::string Tail;
  } kCases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ok"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")", kText, R"("}]}})"},
      {R"({"jsonrpc":"2.0","id":"a<","method":"tools/call","params":{"name":"fails"}})",
       R"({"jsonrpc":"2.0","id":"a\u003c","result":{"content":[{"type":"text","text":")", "fall\xC3\xB3",
       R"("}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":2.0,"method":"tools/call","params":{"name":"empty"}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":")", "", R"("}]}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"ok",)" + kModernMeta + "}}",
       R"({"jsonrpc":"2.0","id":3,"result":)" + decorated + R"("content":[{"type":"text","text":")", kText,
       R"("}],"resultType":"complete"}})"},
      {R"({"jsonrpc":"2.0","id":-2.5e-3,"method":"tools/call","params":{"name":"fails",)" + kModernMeta + "}}",
       R"({"jsonrpc":"2.0","id":-0.0025,"result":)" + decorated + R"("content":[{"type":"text","text":")",
       "fall\xC3\xB3", R"("}],"isError":true,"resultType":"complete"}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Line);
    Result<std::optional<LinePieces>> reply = handle(protocol, {}, json::parse(c.Line));
    ASSERT_TRUE(reply) << reply.error().text();
    ASSERT_TRUE(reply->has_value());
    EXPECT_EQ((*reply)->Head, c.Head);
    EXPECT_EQ((*reply)->Text, c.Text);
    EXPECT_EQ((*reply)->Tail, c.Tail);
  }
  EXPECT_EQ(answer(protocol, kCases[0].Line),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" + kEscaped + R"("}]}})");
  EXPECT_EQ(protocol.requestsInFlight(), 0u);
}

TEST_F(ProtocolTest, AnswersAClassicListingFromTheKeptEncoding) {
  const std::string kLines[] = {
      R"({"jsonrpc":"2.0","id":"x","method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":"x","method":"tools/list","params":{}})",
      R"({"jsonrpc":"2.0","id":"x","method":"tools/list","params":{"cursor":""}})",
      R"({"jsonrpc":"2.0","id":"x","method":"tools/list","params":null})",
  };
  for (const std::string& line : kLines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(answer(line),
              std::string(R"({"jsonrpc":"2.0","id":"x","result":{"tools":)") + testing::kCatalogueToolsJSON + "}}");
  }
  EXPECT_EQ(protocol_.requestsInFlight(), 0u);
}

}  // namespace
}  // namespace quillory
