#include "serving/protocol.h"

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <list>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "serving/jsonrpc.h"

namespace quillory {

namespace {

constexpr std::string_view kModernVersion = "2026-07-28";
constexpr std::array<std::string_view, 5> kKnownVersions = {"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26",
                                                            "2024-11-05"};
constexpr std::string_view kDefaultRequestedVersion = "2025-03-26";
constexpr std::string_view kFallbackVersion = "2025-11-25";

constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kClientInfoKey = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";
constexpr std::string_view kSubscriptionIDKey = "io.modelcontextprotocol/subscriptionId";

constexpr int kHeaderMismatch = -32020;
constexpr int kMissingClientCapability = -32021;
constexpr int kUnsupportedProtocolVersion = -32022;

const json::value kNull;

bool knownVersion(std::string_view version) {
  return std::find(kKnownVersions.begin(), kKnownVersions.end(), version) != kKnownVersions.end();
}

void appendHex(std::string& out, std::string_view prefix, unsigned long value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// Text in double quotes with escapes for quotes, backslashes, control and
// invisible characters and invalid UTF-8, so an error message shows exactly
// what the client sent.
std::string quotedForError(std::string_view text) {
  // Each byte of kEscaped is written as a backslash and its letter in kEscapes.
  constexpr std::string_view kEscaped = "\"\\\a\b\f\n\r\t\v";
  constexpr std::string_view kEscapes = "\"\\abfnrtv";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    const std::size_t n = c < 0x80 ? 1 : decodeUTF8(text, i, cp);  // 0: not valid UTF-8
    const bool invisible = (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 ||
                           cp == 0x2029 || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
    if (const std::size_t e = kEscaped.find(static_cast<char>(c)); e != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(kEscapes[e]);
    } else if (n == 0 || c < 0x20 || c == 0x7F) {
      appendHex(out, "\\x", c, 2);
    } else if (invisible) {
      appendHex(out, "\\u", cp, 4);
    } else {
      out.append(text.substr(i, n));
    }
    i += n == 0 ? 1 : n;
  }
  out.push_back('"');
  return out;
}

RPCError methodError(std::string message) { return {kMethodNotFound, std::move(message), nullptr}; }
RPCError removedMethod(std::string_view method) {
  return methodError(quotedForError(method) + " was removed in protocol version 2026-07-28");
}
RPCError modernOnlyMethod(std::string_view method) {
  return methodError(quotedForError(method) + " requires protocol version 2026-07-28 or later");
}
RPCError unsupportedMethod(std::string_view word) { return methodError(std::string(word) + " not supported"); }

json::object capabilitiesJSON() { return {{"tools", {{"listChanged", true}}}}; }

json::object serverInfoJSON(const ServerInfo& info) { return {{"name", info.Name}, {"version", info.Version}}; }

// The decoders of request forms follow readObject(): absent and null pass, a
// wrong JSON type fails with its path. readObjects() reads the named members
// as objects too.
Result<void> readObjects(const json::value& v, const std::string& path, std::initializer_list<std::string_view> keys) {
  RecordReader reader(v, path);
  for (std::string_view key : keys) reader.nested(key, readObject);
  return reader.status();
}

Result<void> readClientCapabilities(const json::value& v, const std::string& path) {
  RecordReader reader(v, path);
  reader.nested("experimental", readObject);
  reader.nested("roots", [](const json::value& roots, const std::string& p) {
    RecordReader r(roots, p);
    bool listChanged = false;
    r.boolean("listChanged", listChanged);
    return r.status();
  });
  reader.nested("sampling", [](const json::value& o, const std::string& p) {
    return readObjects(o, p, {"context", "tools"});
  });
  reader.nested("elicitation", [](const json::value& o, const std::string& p) {
    return readObjects(o, p, {"form", "url"});
  });
  reader.nested("tasks", readObject);
  reader.nested("extensions", readObject);
  return reader.status();
}

Result<void> readClientInfo(const json::value& v, const std::string& path) {
  RecordReader reader(v, path);
  std::string text;
  for (std::string_view key : {"name", "version", "title", "description", "websiteUrl"}) reader.string(key, text);
  reader.array("icons", readObject);
  return reader.status();
}

// A request is modern when its params' "_meta" names a revision at or after
// the modern one; anything unreadable on the way makes it classic.
struct RequestClass {
  bool Modern = false;
  const json::object* Meta = nullptr;
  std::string Version;
};

RequestClass classify(const json::value& params) {
  if (!params.is_object()) return {};
  const json::value* meta = params.get_object().if_contains("_meta");
  if (meta == nullptr || !meta->is_object()) return {};
  const json::value* version = meta->get_object().if_contains(kProtocolVersionKey);
  if (version == nullptr || !version->is_string() || std::string_view(version->get_string()) < kModernVersion) {
    return {};
  }
  return {true, &meta->get_object(), std::string(version->get_string())};
}

// The server's identity joins the result's own _meta; the members the
// decoration adds come first. Of the methods that answer with a result, the
// listing and the discovery may be kept by the client.
json::object decorate(json::object&& result, std::string_view method, const ServerInfo& info) {
  json::object meta;
  if (const json::value* m = result.if_contains("_meta"); m != nullptr && m->is_object()) meta = m->get_object();
  meta[kServerInfoKey] = serverInfoJSON(info);
  json::object sorted;
  for (const json::key_value_pair* member : sortedMembers(meta)) sorted[member->key()] = member->value();
  json::object out{{"_meta", std::move(sorted)}, {"resultType", "complete"}};
  if (method == "tools/list" || method == "server/discover") {
    out["ttlMs"] = 0;
    out["cacheScope"] = "private";
  }
  for (auto& member : result) {
    if (!out.contains(member.key())) out[member.key()] = std::move(member.value());
  }
  return out;
}

std::string inFlightKey(const json::value& id) { return std::string(kSessionID) + ":" + printID(id); }

// The line that carries reply; fails with the encoder's error.
Result<Protocol::Accepted> replyLine(const json::value& reply) {
  Result<std::string> encoded = encodeJSON(reply);
  if (!encoded) return encoded.error();
  return Protocol::Accepted(LinePieces{std::move(*encoded), {}, {}});
}

}  // namespace

// Owns one request's context while it is handled: a stop source linked to
// the context the message came with, entered among the requests in flight
// under the request's key and removed again on every way out.
class Protocol::RequestScope {
 public:
  RequestScope(Protocol& owner, std::string key, std::stop_token context)
      : owner_(owner),
        entry_(enter(owner, std::move(key), source_)),
        link_(std::move(context), [this] { source_.request_stop(); }) {}
  ~RequestScope() {
    std::lock_guard lock(owner_.inFlightMutex_);
    owner_.inFlight_.erase(entry_);
  }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  std::stop_source source() const { return source_; }

 private:
  static InFlight::iterator enter(Protocol& owner, std::string key, std::stop_source source) {
    std::lock_guard lock(owner.inFlightMutex_);
    return owner.inFlight_.emplace(std::move(key), std::move(source));
  }

  Protocol& owner_;
  std::stop_source source_;
  InFlight::iterator entry_;
  std::stop_callback<std::function<void()>> link_;
};

Protocol::ToolCall::ToolCall(std::unique_ptr<RequestScope> scope, json::value id, bool modern, json::value params)
    : scope_(std::move(scope)), id_(std::move(id)), modern_(modern), params_(std::move(params)) {}
Protocol::ToolCall::ToolCall(ToolCall&&) noexcept = default;
Protocol::ToolCall& Protocol::ToolCall::operator=(ToolCall&&) noexcept = default;
Protocol::ToolCall::~ToolCall() = default;

bool Protocol::ToolCall::stopped() const { return scope_ != nullptr && scope_->token().stop_requested(); }

bool Protocol::cancel(const std::string& key) {
  std::vector<std::stop_source> sources;
  {
    std::lock_guard lock(inFlightMutex_);
    auto [first, last] = inFlight_.equal_range(key);
    for (auto it = first; it != last; ++it) sources.push_back(it->second);
  }
  // Stop callbacks run here, outside the lock.
  for (std::stop_source& source : sources) source.request_stop();
  return !sources.empty();
}

Result<json::object, RPCError> Protocol::dispatch(std::string_view method, bool modern, const json::value& params) {
  if (method == "initialize") return modern ? removedMethod(method) : initialize(params);
  if (method == "ping" || method == "server/discover") {
    // Only classic requests may ping, only modern ones discover.
    const bool discover = method == "server/discover";
    if (modern != discover) return discover ? modernOnlyMethod(method) : removedMethod(method);
    if (Result<void> r = readObjects(params, "params", {"_meta"}); !r) return unparsableRequest(method, r.error());
    if (!discover) return json::object();
    json::array versions(kKnownVersions.begin(), kKnownVersions.end());
    return json::object{{"supportedVersions", std::move(versions)}, {"capabilities", capabilitiesJSON()}};
  }
  if (method == "tools/list") return tools_.list(params);
  if (method == "subscriptions/listen") return modernOnlyMethod(method);  // modern ones never get here
  if (method == "prompts/list" || method == "prompts/get") return unsupportedMethod("prompts");
  if (method == "resources/list" || method == "resources/read" || method == "resources/templates/list") {
    return unsupportedMethod("resources");
  }
  if (method == "resources/subscribe" || method == "resources/unsubscribe") {
    return modern ? removedMethod(method) : unsupportedMethod("resources");
  }
  if (method == "logging/setLevel") return modern ? removedMethod(method) : unsupportedMethod("logging");
  if (method == "completion/complete") return unsupportedMethod("completions");
  if (method == "tasks/get" || method == "tasks/cancel") return unsupportedMethod("tasks");
  if (method == "tasks/list" || method == "tasks/result") {
    return modern ? removedMethod(method) : unsupportedMethod("tasks");
  }
  return methodError("Method " + std::string(method) + " not found");
}

Result<json::object, RPCError> Protocol::initialize(const json::value& params) {
  std::string requested;
  RecordReader reader(params, "params");
  reader.nested("_meta", readObject);
  reader.string("protocolVersion", requested);
  reader.nested("capabilities", readClientCapabilities);
  reader.nested("clientInfo", readClientInfo);
  if (Result<void> r = reader.status(); !r) return unparsableRequest("initialize", r.error());

  if (requested.empty()) requested = kDefaultRequestedVersion;
  const std::string chosen =
      knownVersion(requested) && requested < kModernVersion ? requested : std::string(kFallbackVersion);

  json::value clientInfo;
  json::value capabilities;
  if (params.is_object()) {
    if (const json::value* v = params.get_object().if_contains("clientInfo")) clientInfo = *v;
    if (const json::value* v = params.get_object().if_contains("capabilities")) capabilities = *v;
  }
  recordClient(std::move(clientInfo), std::move(capabilities), chosen);
  return json::object{
      {"protocolVersion", chosen}, {"capabilities", capabilitiesJSON()}, {"serverInfo", serverInfoJSON(info_)}};
}

Result<Protocol::Accepted> Protocol::listen(std::unique_ptr<RequestScope> scope, const json::value& params,
                                            const json::value& id) {
  bool toolsListChanged = false;
  RecordReader reader(params, "params");
  reader.nested("_meta", readObject);
  reader.nested("notifications", [&](const json::value& v, const std::string& path) {
    RecordReader r(v, path);
    bool ignored = false;
    r.boolean("toolsListChanged", toolsListChanged);
    r.boolean("promptsListChanged", ignored);
    r.boolean("resourcesListChanged", ignored);
    r.array("resourceSubscriptions", [](const json::value& uri, const std::string& p) -> Result<void> {
      if (uri.is_string()) return ok();
      return Error(unmarshalError(jsonTypeName(uri), p, "string"));
    });
    return r.status();
  });
  if (Result<void> r = reader.status(); !r) {
    return replyLine(errorReply(id, unparsableRequest("subscriptions/listen", r.error())));
  }

  // Only the tool capability announces list changes, so only that
  // subscription can be granted.
  json::object granted;
  if (toolsListChanged) granted["toolsListChanged"] = true;
  json::object ack{{"jsonrpc", "2.0"}, {"method", "notifications/subscriptions/acknowledged"}};
  ack["params"] = json::object{{"_meta", {{kSubscriptionIDKey, id}}}, {"notifications", std::move(granted)}};
  if (!notifications_.tryPush(std::move(ack))) {
    // clang-format off
    return replyLine(errorReply(id, {kInternalError, "sending subscriptions/acknowledged: notification channel queue is full - client may not be processing notifications fast enough", nullptr}));
    // clang-format on
  }

  if (!toolsListChanged) return replyLine(listenReply(id));
  hold(std::move(scope), id);
  return Accepted();
}

json::value Protocol::listenReply(const json::value& id) const {
  return resultReply(id, decorate(json::object{{"_meta", {{kSubscriptionIDKey, id}}}}, "subscriptions/listen", info_));
}

void Protocol::answerHeld(HeldList::iterator held) noexcept {
  try {
    std::optional<MessageWriter> writer;
    {
      std::lock_guard lock(sessionMutex_);
      writer = writer_;
    }
    if (writer) {
      // A failing writer means the output is gone; there is no one left to tell.
      std::ignore = (*writer)(listenReply(held->ID));
    }
  } catch (...) {
    // Out of memory for the answer: the request still ends below.
  }
  std::lock_guard lock(answeredMutex_);
  held->NextAnswered = std::exchange(firstAnswered_, &*held);
}

void Protocol::hold(std::unique_ptr<RequestScope> scope, json::value id) {
  cleanUpAnswered();
  HeldList::iterator held;
  {
    std::lock_guard lock(listenMutex_);
    // Filled in place: clang 14 has no parenthesized aggregate initialization.
    held = listens_.emplace(listens_.end());
    held->Scope = std::move(scope);
    held->ID = std::move(id);
    held->Self = held;
  }
  // Outside the lock: when the stop has already come, the answer is written
  // right here.
  held->Answer.emplace(held->Scope->token(), [this, held] { answerHeld(held); });
  std::lock_guard lock(listenMutex_);
  held->Armed = true;
}

void Protocol::cleanUpAnswered() {
  HeldListen* answered = nullptr;
  {
    std::lock_guard lock(answeredMutex_);
    answered = std::exchange(firstAnswered_, nullptr);
  }
  if (answered == nullptr) return;
  HeldList done;
  HeldListen* notYet = nullptr;  // answered while hold() was still putting its callback in place
  {
    std::lock_guard lock(listenMutex_);
    while (answered != nullptr) {
      HeldListen* next = answered->NextAnswered;
      if (answered->Armed) {
        done.splice(done.end(), listens_, answered->Self);
      } else {
        answered->NextAnswered = notYet;
        notYet = answered;
      }
      answered = next;
    }
  }
  while (notYet != nullptr) {
    HeldListen* next = notYet->NextAnswered;
    std::lock_guard lock(answeredMutex_);
    notYet->NextAnswered = std::exchange(firstAnswered_, notYet);
    notYet = next;
  }
  // done goes here, outside the locks: its requests leave the requests in flight.
}

void Protocol::answerHeldListens() {
  HeldList held;
  {
    std::lock_guard lock(listenMutex_);
    held.swap(listens_);
  }
  for (HeldListen& listen : held) listen.Scope->source().request_stop();
  // Destroying the callbacks waits for any still writing on another thread.
  held.clear();
  std::lock_guard lock(answeredMutex_);
  firstAnswered_ = nullptr;
}

Protocol::Protocol(ServerInfo info, const ToolRegistry& tools) : info_(std::move(info)), tools_(tools) {}

Protocol::~Protocol() { answerHeldListens(); }

void Protocol::registerSession(MessageWriter writer) {
  std::lock_guard lock(sessionMutex_);
  record_.Registered = true;
  writer_ = std::move(writer);
}

void Protocol::unregisterSession() {
  answerHeldListens();
  std::lock_guard lock(sessionMutex_);
  record_.Registered = false;
  writer_.reset();
}

void Protocol::recordClient(json::value clientInfo, json::value clientCapabilities, std::string_view version) {
  std::lock_guard lock(sessionMutex_);
  if (!clientInfo.is_null()) record_.ClientInfo = std::move(clientInfo);
  record_.ClientCapabilities = std::move(clientCapabilities);
  if (!version.empty()) record_.NegotiatedVersion = version;
  if (!record_.Initialized) {
    record_.Initialized = true;
    record_.LogLevel = "error";
  }
}

SessionRecord Protocol::session() const {
  std::lock_guard lock(sessionMutex_);
  return record_;
}

std::size_t Protocol::requestsInFlight() const {
  std::lock_guard lock(inFlightMutex_);
  return inFlight_.size();
}

Result<LinePieces> Protocol::call(ToolCall call) const {
  RPCError error;
  try {
    Result<ToolResult, RPCError> called = tools_.call(call.scope_->token(), std::move(call.params_));
    if (called) return toolReply(call.id_, call.modern_, std::move(*called));
    error = called.error();
  } catch (...) {
    const std::string fault = currentExceptionText();
    logLine("panic recovered in stdio tool call worker: " + fault);
    error = {kInternalError, "internal panic: " + fault, nullptr};
  }
  Result<std::string> encoded = encodeJSON(errorReply(call.id_, error));
  if (!encoded) return encoded.error();
  return LinePieces{std::move(*encoded), {}, {}};
}

LinePieces Protocol::toolReply(const json::value& id, bool modern, ToolResult result) const {
  // One text item, then "isError" on failure only; the decorated form puts
  // the server's identity first and "resultType" last, members in byte order.
  LinePieces line;
  line.Head = resultHead(id) + "{";
  if (modern) {
    Result<std::string> meta = encodeJSON(json::object{{kServerInfoKey, serverInfoJSON(info_)}});
    if (meta) line.Head += R"("_meta":)" + *meta + ",";
  }
  line.Head += R"("content":[{"type":"text","text":")";
  line.Text = std::move(result.Text);
  line.Tail = R"("}])";
  if (result.IsError) line.Tail += R"(,"isError":true)";
  if (modern) line.Tail += R"(,"resultType":"complete")";
  line.Tail += "}}";
  return line;
}

Result<Protocol::Accepted> Protocol::accept(std::stop_token context, json::value message) {
  // Members that are absent or null count as absent.
  const json::object* object = message.if_object();
  const auto member = [&](std::string_view key) -> const json::value* {
    if (object == nullptr) return nullptr;
    const json::value* v = object->if_contains(key);
    return v != nullptr && !v->is_null() ? v : nullptr;
  };
  const json::value* jsonrpc = member("jsonrpc");
  const json::value* method = member("method");
  const json::value* id = member("id");
  const json::value* result = member("result");
  // An id or result beyond the double range cannot be read, let alone echoed.
  if ((!message.is_object() && !message.is_null()) || (jsonrpc != nullptr && !jsonrpc->is_string()) ||
      (method != nullptr && !method->is_string()) || (id != nullptr && !finiteNumbers(*id)) ||
      (result != nullptr && !finiteNumbers(*result))) {
    return replyLine(errorReply(kNull, {kParseError, "Failed to parse message", nullptr}));
  }
  const json::value replyId = id != nullptr ? replyID(*id) : json::value();
  if (jsonrpc == nullptr || jsonrpc->get_string() != "2.0") {
    return replyLine(errorReply(replyId, {kInvalidRequest, "Invalid JSON-RPC version", nullptr}));
  }
  // A response from the client: the server asks nothing, so nothing awaits it.
  if (id != nullptr && result != nullptr) return Accepted();

  const std::string methodName = method != nullptr ? std::string(method->get_string()) : std::string();
  const json::value* paramsMember = member("params");
  const json::value& params = paramsMember != nullptr ? *paramsMember : kNull;

  if (id == nullptr) {
    if (!params.is_null() && !params.is_object()) {
      return replyLine(errorReply(kNull, {kParseError, "Failed to parse notification", nullptr}));
    }
    if (methodName == "notifications/cancelled" && params.is_object()) {
      if (const json::value* requestId = params.get_object().if_contains("requestId")) {
        if (cancel(inFlightKey(*requestId))) cleanUpAnswered();
      }
    }
    return Accepted();
  }

  const RequestClass requestClass = classify(params);
  if (requestClass.Modern) {
    const json::value* capabilities = requestClass.Meta->if_contains(kClientCapabilitiesKey);
    if (capabilities == nullptr || capabilities->is_null()) {
      return replyLine(errorReply(
          replyId, {kMissingClientCapability,
                    "missing required client capability: \"io.modelcontextprotocol/clientCapabilities\"", nullptr}));
    }
    if (!readClientCapabilities(*capabilities, std::string(kClientCapabilitiesKey))) {
      return replyLine(errorReply(
          replyId, {kHeaderMismatch, "header mismatch: invalid _meta field io.modelcontextprotocol/clientCapabilities",
                    nullptr}));
    }
    if (!knownVersion(requestClass.Version)) {
      std::string list;
      for (std::string_view v : kKnownVersions) list += (list.empty() ? "" : " ") + std::string(v);
      json::object data{{"supported", json::array(kKnownVersions.begin(), kKnownVersions.end())},
                        {"requested", requestClass.Version}};
      return replyLine(errorReply(replyId, {kUnsupportedProtocolVersion,
                                            "unsupported protocol version: " + quotedForError(requestClass.Version) +
                                                " (supported: [" + list + "])",
                                            std::move(data)}));
    }
    json::value clientInfo;
    if (const json::value* info = requestClass.Meta->if_contains(kClientInfoKey);
        info != nullptr && info->is_object() && readClientInfo(*info, std::string(kClientInfoKey))) {
      clientInfo = *info;
    }
    recordClient(std::move(clientInfo), *capabilities);
  }

  auto scope = std::make_unique<RequestScope>(*this, inFlightKey(*id), std::move(context));
  if (requestClass.Modern && methodName == "subscriptions/listen") {
    return listen(std::move(scope), params, replyId);
  }

  if (methodName == "tools/call") {
    // The arguments move on to the tool: nothing reads the message after this.
    json::value* taken = message.is_object() ? message.get_object().if_contains("params") : nullptr;
    return Accepted(
        ToolCall(std::move(scope), replyId, requestClass.Modern, taken != nullptr ? std::move(*taken) : json::value()));
  }
  if (!requestClass.Modern && methodName == "tools/list") {
    // The kept encoding of the listing is written as it is.
    if (std::optional<std::string> listing = tools_.listEncoded(params)) {
      return Accepted(LinePieces{resultHead(replyId) + *listing + "}", {}, {}});
    }
  }
  Result<json::object, RPCError> dispatched = dispatch(methodName, requestClass.Modern, params);
  if (!dispatched) return replyLine(errorReply(replyId, dispatched.error()));
  if (!requestClass.Modern) return replyLine(resultReply(replyId, std::move(*dispatched)));
  return replyLine(resultReply(replyId, decorate(std::move(*dispatched), methodName, info_)));
}

}  // namespace quillory
