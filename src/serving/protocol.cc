#include "serving/protocol.h"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json_decode.h"
#include "base/log.h"
#include "base/utf8.h"
#include "serving/jsonrpc.h"

namespace quillory {

namespace {

// Versions are dates written year first, so plain string comparison orders them by time:
// "2025-11-25" < "2026-07-28". classify() and initialize() rely on this.
constexpr std::string_view kModernVersion = "2026-07-28";
// Clients see this list in the order written here, both in the server/discover result and in the
// unsupported-version error.
constexpr std::array<std::string_view, 5> kKnownVersions = {"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26",
                                                            "2024-11-05"};
// Stands in when initialize names no version. It has to be a known version older than
// kModernVersion, or the check in initialize() would replace it with the fallback.
constexpr std::string_view kDefaultRequestedVersion = "2025-03-26";
// The answer to an initialize that asks for an unknown or a modern version.
constexpr std::string_view kFallbackVersion = "2025-11-25";

constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";
constexpr std::string_view kSubscriptionIDKey = "io.modelcontextprotocol/subscriptionId";

constexpr int kHeaderMismatch = -32020;
constexpr int kMissingClientCapability = -32021;
constexpr int kUnsupportedProtocolVersion = -32022;

// Has static lifetime, so accept() can bind its params reference to it when a message has no
// params.
const json::value kNull;

bool knownVersion(std::string_view version) {
  return std::find(kKnownVersions.begin(), kKnownVersions.end(), version) != kKnownVersions.end();
}

RPCError methodError(std::string message) { return {kMethodNotFound, std::move(message), nullptr}; }
RPCError removedMethod(std::string_view method) {
  return methodError(escapedText(method, Escaping::Quoted) + " was removed in protocol version 2026-07-28");
}
RPCError modernOnlyMethod(std::string_view method) {
  return methodError(escapedText(method, Escaping::Quoted) + " requires protocol version 2026-07-28 or later");
}
RPCError unsupportedMethod(std::string_view word) { return methodError(std::string(word) + " not supported"); }

json::object capabilitiesJSON() { return {{"tools", {{"listChanged", true}}}}; }

json::object serverInfoJSON(const ServerInfo& info) { return {{"name", info.Name}, {"version", info.Version}}; }

// What the request forms keep. Every other member they name is only
// checked: absent and null pass, a wrong JSON type fails with its path.
struct RequestForm {
  std::string ProtocolVersion;
  bool ToolsListChanged = false;
};
using FormField = TreeField<RequestForm>;
using decoding::anObject;
using decoding::checked;
using decoding::within;

// A subscription names a resource by its URI, so a null one is refused too.
decoding::Mismatch readURI(TreeReader& in, const decoding::Place& at, RequestForm&) {
  JSONKind kind;
  std::ignore = in.peek(kind);
  if (kind == JSONKind::String) return {};
  return unmarshalError(decoding::kindName(kind), at.path(), "string");
}

constexpr FormField kOnlyMeta[] = {{"_meta", anObject}};
constexpr FormField kRoots[] = {{"listChanged", checked<bool>}};
constexpr FormField kSampling[] = {{"context", anObject}, {"tools", anObject}};
constexpr FormField kElicitation[] = {{"form", anObject}, {"url", anObject}};
constexpr FormField kCapabilities[] = {{"experimental", anObject},
                                       {"roots", within<kRoots>},
                                       {"sampling", within<kSampling>},
                                       {"elicitation", within<kElicitation>},
                                       {"tasks", anObject},
                                       {"extensions", anObject}};
constexpr FormField kClientInfo[] = {
    {"name", checked<std::string_view>},       {"version", checked<std::string_view>},
    {"title", checked<std::string_view>},      {"description", checked<std::string_view>},
    {"websiteUrl", checked<std::string_view>}, {"icons", decoding::elements<anObject<TreeReader, RequestForm>>}};
constexpr FormField kInitialize[] = {{"_meta", anObject},
                                     {"protocolVersion", decoding::member<&RequestForm::ProtocolVersion>},
                                     {"capabilities", within<kCapabilities>},
                                     {"clientInfo", within<kClientInfo>}};
constexpr FormField kNotifications[] = {{"toolsListChanged", decoding::member<&RequestForm::ToolsListChanged>},
                                        {"promptsListChanged", checked<bool>},
                                        {"resourcesListChanged", checked<bool>},
                                        {"resourceSubscriptions", decoding::elements<readURI>}};
constexpr FormField kListen[] = {{"_meta", anObject}, {"notifications", within<kNotifications>}};

// A request is modern when its params' "_meta" names a revision at or after
// the modern one; anything unreadable on the way makes it classic. The
// "_meta" of a modern request, or nothing.
const json::object* modernMeta(const json::value& params) {
  const json::value* meta = params.is_object() ? params.get_object().if_contains("_meta") : nullptr;
  if (meta == nullptr || !meta->is_object()) return nullptr;
  const json::value* version = meta->get_object().if_contains(kProtocolVersionKey);
  if (version == nullptr || !version->is_string() || std::string_view(version->get_string()) < kModernVersion) {
    return nullptr;
  }
  return &meta->get_object();
}

// The server's identity joins the result's own _meta; the members the
// decoration adds come first. Of the methods that answer with a result, the
// listing and the discovery may be kept by the client.
json::object decorate(json::object&& result, std::string_view method, const ServerInfo& info) {
  json::object meta;
  // The result's own "_meta" is merged here because the loop at the end skips it: by then `out`
  // already has a member of that name.
  if (const json::value* m = result.if_contains("_meta"); m != nullptr && m->is_object()) meta = m->get_object();
  meta[kServerInfoKey] = serverInfoJSON(info);
  json::object sorted;
  // Inserting in sorted order fixes the order on the wire. For a listen reply, ".../serverInfo"
  // comes before ".../subscriptionId", although it was added later.
  for (const json::key_value_pair* member : sortedMembers(meta)) sorted[member->key()] = member->value();
  json::object out{{"_meta", std::move(sorted)}, {"resultType", "complete"}};
  if (method == "tools/list" || method == "server/discover") {
    out["ttlMs"] = 0;
    out["cacheScope"] = "private";
  }
  // Members set above win over members of the same name in the result; the others follow in their
  // old order.
  for (auto& member : result) {
    if (!out.contains(member.key())) out[member.key()] = std::move(member.value());
  }
  return out;
}

// The line that carries reply; fails with the encoder's error.
Result<Protocol::Accepted> replyLine(const json::value& reply) {
  Result<std::string> encoded = encodeJSON(reply);
  if (!encoded) return encoded.error();
  // The whole reply goes into the first piece; the split into three serves tool text.
  return Protocol::Accepted(LinePieces{std::move(*encoded), {}, {}});
}

}  // namespace

// Owns one request's context while it is handled: a stop source linked to
// the context the message came with, entered among the requests in flight
// under the request's key and removed again on every way out.
class Protocol::RequestScope {
 public:
  RequestScope(Protocol& owner, const json::value& id, std::stop_token context)
      : owner_(owner),
        entry_(enter(owner, id, source_)),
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
  static InFlight::iterator enter(Protocol& owner, const json::value& id, std::stop_source source) {
    InFlightEntry entry{replyID(id), std::move(source)};
    std::string key = printID(id);
    std::lock_guard lock(owner.inFlightMutex_);
    return owner.inFlight_.emplace(std::move(key), std::move(entry));
  }

  Protocol& owner_;
  std::stop_source source_;
  InFlight::iterator entry_;
  // Declared last, so it is destroyed first: its destructor waits for a callback running on
  // another thread, which still needs source_.
  std::stop_callback<std::function<void()>> link_;
};

Protocol::ToolCall::ToolCall(std::unique_ptr<RequestScope> scope, json::value id, bool modern, json::value params)
    : scope_(std::move(scope)), id_(std::move(id)), modern_(modern), params_(std::move(params)) {}
// The move operations and the destructor are defaulted here and not in the header, because
// destroying the unique_ptr needs the complete RequestScope.
Protocol::ToolCall::ToolCall(ToolCall&&) noexcept = default;
Protocol::ToolCall& Protocol::ToolCall::operator=(ToolCall&&) noexcept = default;
Protocol::ToolCall::~ToolCall() = default;

// scope_ is null in a moved-from call, which then reports that it is not stopped.
bool Protocol::ToolCall::stopped() const { return scope_ != nullptr && scope_->token().stop_requested(); }

bool Protocol::cancel(const json::value& id) {
  // A cancellation for the text "7" must not abort a create with the id 7
  // (nor the reverse): the printed form only decides when no id is the same.
  const json::value exact = replyID(id);
  std::vector<std::stop_source> same;
  std::vector<std::stop_source> alike;
  {
    std::lock_guard lock(inFlightMutex_);
    auto [first, last] = inFlight_.equal_range(printID(id));
    for (auto it = first; it != last; ++it) (it->second.ID == exact ? same : alike).push_back(it->second.Stop);
  }
  // Stop callbacks run here, outside the lock.
  std::vector<std::stop_source>& stopped = same.empty() ? alike : same;
  for (std::stop_source& source : stopped) source.request_stop();
  return !stopped.empty();
}

Result<json::object, RPCError> Protocol::dispatch(std::string_view method, bool modern, const json::value& params) {
  if (method == "initialize") return modern ? removedMethod(method) : initialize(params);
  if (method == "ping" || method == "server/discover") {
    // Only classic requests may ping, only modern ones discover.
    const bool discover = method == "server/discover";
    if (modern != discover) return discover ? modernOnlyMethod(method) : removedMethod(method);
    RequestForm form;
    if (Result<void> r = decodeTree(params, "params", form, kOnlyMeta); !r) return unparsableRequest(method, r.error());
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
  RequestForm form;
  if (Result<void> r = decodeTree(params, "params", form, kInitialize); !r) {
    return unparsableRequest("initialize", r.error());
  }
  const std::string_view requested = form.ProtocolVersion.empty() ? kDefaultRequestedVersion : form.ProtocolVersion;
  const std::string_view chosen = knownVersion(requested) && requested < kModernVersion ? requested : kFallbackVersion;
  return json::object{
      {"protocolVersion", chosen}, {"capabilities", capabilitiesJSON()}, {"serverInfo", serverInfoJSON(info_)}};
}

Result<Protocol::Accepted> Protocol::listen(std::unique_ptr<RequestScope> scope, const json::value& params,
                                            const json::value& id) {
  RequestForm form;
  if (Result<void> r = decodeTree(params, "params", form, kListen); !r) {
    return replyLine(errorReply(id, unparsableRequest("subscriptions/listen", r.error())));
  }

  // Only the tool capability announces list changes, so only that
  // subscription can be granted.
  json::object granted;
  if (form.ToolsListChanged) granted["toolsListChanged"] = true;
  json::object ack{{"jsonrpc", "2.0"}, {"method", "notifications/subscriptions/acknowledged"}};
  ack["params"] = json::object{{"_meta", {{kSubscriptionIDKey, id}}}, {"notifications", std::move(granted)}};
  if (!notifications_.tryPush(std::move(ack))) {
    // clang-format off
    return replyLine(errorReply(id, {kInternalError, "sending subscriptions/acknowledged: notification channel queue is full - client may not be processing notifications fast enough", nullptr}));
    // clang-format on
  }

  if (!form.ToolsListChanged) return replyLine(listenReply(id));
  hold(std::move(scope), id);
  return Accepted();
}

// Shared by the immediate and the held answer. The result has no members of its own beyond
// "_meta", which carries the subscription id next to the server's identity, followed by
// "resultType".
json::value Protocol::listenReply(const json::value& id) const {
  return resultReply(id, decorate(json::object{{"_meta", {{kSubscriptionIDKey, id}}}}, "subscriptions/listen", info_));
}

void Protocol::answerHeld(std::uint64_t key, const json::value& id) noexcept {
  try {
    const std::optional<MessageWriter> writer = [this] {
      std::lock_guard lock(sessionMutex_);
      return writer_;
    }();
    if (writer) {
      // A failing writer means the output is gone; there is no one left to tell.
      std::ignore = (*writer)(listenReply(id));
    }
  } catch (...) {
    // Out of memory for the answer: the request still ends below.
  }
  // Moving a node takes no memory. Not found: hold() has not put it in yet,
  // or the end of the session took it.
  std::lock_guard lock(listenMutex_);
  if (HeldListens::node_type held = listens_.extract(key)) answered_.insert(std::move(held));
}

void Protocol::hold(std::unique_ptr<RequestScope> scope, json::value id) {
  freeAnswered();
  const std::uint64_t key = nextListen_++;
  // Made outside the lock, where the answer is written when the stop has
  // already come; moved in under it, which takes no memory.
  const std::stop_token stop = scope->token();
  HeldListens made;
  made.emplace(key, HeldListen{std::move(scope), std::make_unique<std::stop_callback<std::function<void()>>>(
                                                     stop, [this, key, id = std::move(id)] { answerHeld(key, id); })});
  // Under the lock: a callback that runs later finds the listen held. One
  // whose stop came first has been answered, or is being answered.
  std::lock_guard lock(listenMutex_);
  (stop.stop_requested() ? answered_ : listens_).insert(made.extract(key));
}

Protocol::HeldListens Protocol::takeListens(HeldListens& from) {
  std::lock_guard lock(listenMutex_);
  return std::exchange(from, {});
}

// Freed here, outside the lock: their requests leave the requests in flight.
void Protocol::freeAnswered() { takeListens(answered_); }

void Protocol::answerHeldListens() {
  HeldListens held = takeListens(listens_);
  for (auto& [key, listen] : held) listen.Scope->source().request_stop();
  // Destroying the callbacks waits for any still writing on another thread.
  held.clear();
  freeAnswered();
}

// Keeps a reference to the registry, which therefore has to outlive this object.
Protocol::Protocol(ServerInfo info, const ToolRegistry& tools) : info_(std::move(info)), tools_(tools) {}

// Done in the body, while every member still exists: the callbacks use writer_, info_ and the
// answered chain, and the scopes erase their entries from inFlight_.
Protocol::~Protocol() { answerHeldListens(); }

void Protocol::registerSession(MessageWriter writer) {
  std::lock_guard lock(sessionMutex_);
  writer_ = std::move(writer);
}

void Protocol::unregisterSession() {
  answerHeldListens();
  std::lock_guard lock(sessionMutex_);
  writer_.reset();
}

bool Protocol::sessionRegistered() const {
  std::lock_guard lock(sessionMutex_);
  return writer_.has_value();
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
    const Error fault = caughtError("panic recovered in stdio tool call worker: ");
    error = {kInternalError, "internal panic: " + fault.text(), nullptr};
  }
  Result<std::string> encoded = encodeJSON(errorReply(call.id_, error));
  if (!encoded) return encoded.error();
  return LinePieces{std::move(*encoded), {}, {}};
}

// Writes the JSON around the text by hand, so that the text can be moved along as a piece of its
// own. For a failed modern call the tail reads "}],"isError":true,"resultType":"complete"}}, where
// the last two braces close the result and the reply.
LinePieces Protocol::toolReply(const json::value& id, bool modern, ToolResult result) const {
  // One text item, then "isError" on failure only; the decorated form puts
  // the server's identity first and "resultType" last, members in byte order.
  LinePieces line;
  line.Head = resultHead(id) + "{";
  if (modern) {
    Result<std::string> meta = encodeJSON(json::object{{kServerInfoKey, serverInfoJSON(info_)}});
    // If the identity cannot be encoded, "_meta" is left out together with its comma, and the
    // reply stays well formed.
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
  // An absent member reads as null.
  const json::object* object = message.if_object();
  const auto member = [&](std::string_view key) -> const json::value& {
    const json::value* v = object != nullptr ? object->if_contains(key) : nullptr;
    return v != nullptr ? *v : kNull;
  };
  const json::value& jsonrpc = member("jsonrpc");
  const json::value& method = member("method");
  const json::value& id = member("id");
  const json::value& result = member("result");
  // An id or result beyond the double range cannot be read, let alone echoed.
  if ((!message.is_object() && !message.is_null()) || !(jsonrpc.is_null() || jsonrpc.is_string()) ||
      !(method.is_null() || method.is_string()) || !finiteNumbers(id) || !finiteNumbers(result)) {
    return replyLine(errorReply(kNull, {kParseError, "Failed to parse message", nullptr}));
  }
  const json::value replyId = replyID(id);
  if (!jsonrpc.is_string() || jsonrpc.get_string() != "2.0") {
    return replyLine(errorReply(replyId, {kInvalidRequest, "Invalid JSON-RPC version", nullptr}));
  }
  // A response from the client: the server asks nothing, so nothing awaits it.
  if (!id.is_null() && !result.is_null()) return Accepted();

  const std::string methodName = method.is_string() ? std::string(method.get_string()) : std::string();
  const json::value& params = member("params");

  if (id.is_null()) {
    if (!params.is_null() && !params.is_object()) {
      return replyLine(errorReply(kNull, {kParseError, "Failed to parse notification", nullptr}));
    }
    if (methodName == "notifications/cancelled" && params.is_object()) {
      if (const json::value* requestId = params.get_object().if_contains("requestId")) {
        if (cancel(*requestId)) freeAnswered();
      }
    }
    return Accepted();
  }

  const json::object* meta = modernMeta(params);
  const bool modern = meta != nullptr;
  if (modern) {
    const std::string_view version = meta->at(kProtocolVersionKey).get_string();
    const json::value* capabilities = meta->if_contains(kClientCapabilitiesKey);
    if (capabilities == nullptr || capabilities->is_null()) {
      return replyLine(errorReply(
          replyId, {kMissingClientCapability,
                    "missing required client capability: \"io.modelcontextprotocol/clientCapabilities\"", nullptr}));
    }
    if (RequestForm form; !decodeTree(*capabilities, kClientCapabilitiesKey, form, kCapabilities)) {
      return replyLine(errorReply(
          replyId, {kHeaderMismatch, "header mismatch: invalid _meta field io.modelcontextprotocol/clientCapabilities",
                    nullptr}));
    }
    if (!knownVersion(version)) {
      std::string list;
      for (std::string_view v : kKnownVersions) list += (list.empty() ? "" : " ") + std::string(v);
      json::object data{{"supported", json::array(kKnownVersions.begin(), kKnownVersions.end())},
                        {"requested", version}};
      return replyLine(errorReply(replyId, {kUnsupportedProtocolVersion,
                                            "unsupported protocol version: " + escapedText(version, Escaping::Quoted) +
                                                " (supported: [" + list + "])",
                                            std::move(data)}));
    }
  }

  auto scope = std::make_unique<RequestScope>(*this, id, std::move(context));
  if (modern && methodName == "subscriptions/listen") {
    return listen(std::move(scope), params, replyId);
  }

  if (methodName == "tools/call") {
    // The arguments move on to the tool: nothing reads the message after this.
    json::value* taken = message.is_object() ? message.get_object().if_contains("params") : nullptr;
    return Accepted(ToolCall(std::move(scope), replyId, modern, taken != nullptr ? std::move(*taken) : json::value()));
  }
  if (!modern && methodName == "tools/list") {
    // The kept encoding of the listing is written as it is.
    if (std::optional<std::string> listing = tools_.listEncoded(params)) {
      return Accepted(LinePieces{resultHead(replyId) + *listing + "}", {}, {}});
    }
  }
  Result<json::object, RPCError> dispatched = dispatch(methodName, modern, params);
  if (!dispatched) return replyLine(errorReply(replyId, dispatched.error()));
  if (!modern) return replyLine(resultReply(replyId, std::move(*dispatched)));
  return replyLine(resultReply(replyId, decorate(std::move(*dispatched), methodName, info_)));
}

}  // namespace quillory
