#include "outline/outline_client.h"

#include <cstdlib>
#include <type_traits>

#include "base/json.h"

namespace quillory {

namespace {

std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The members of a non-2xx answer that name its fault.
struct ErrorAnswer {
  bool OK = false;
  std::string Error;
};

Result<void> decodeErrorAnswer(const json::value& body, ErrorAnswer& answer) {
  RecordReader reader(body, "");
  reader.boolean("ok", answer.OK);
  reader.string("error", answer.Error);
  return reader.status();
}

// The text after "API error %d: ": Outline's `error`, or else the whole body.
std::string apiErrorText(const std::string& body) {
  Result<json::value> parsed = parseJSON(body);
  if (!parsed) return body;
  ErrorAnswer answer;
  if (!decodeErrorAnswer(*parsed, answer) || answer.Error.empty()) return body;
  return answer.Error;
}

}  // namespace

Result<std::string> OutlineClient::postRaw(std::stop_token stop, std::string_view path, const Payload& payload) const {
  // std::map iterates in ascending byte order of the keys, the order the body is written in.
  json::object members;
  // A named pair rather than a structured binding: clang 14, which builds the
  // fuzz targets, cannot capture bindings in the lambda.
  for (const auto& member : payload) {
    const std::string& key = member.first;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t>) {
            members.emplace(key, v);
          } else {
            members.emplace(key, json::string(v));
          }
        },
        member.second);
  }
  Result<std::string> encoded = encodeJSON(json::value(std::move(members)));
  if (!encoded) return encoded.error().wrap("error serializando payload: ");

  HTTPRequest request;
  request.Method = "POST";
  request.URL = BaseURL + std::string(path);
  request.Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + APIKey}};
  request.Body = std::move(*encoded);
  // An answer without end (a broken server or proxy) must not take all memory.
  request.MaxBody = kMaxAnswerBytes;

  Result<HTTPResponse, HTTPFailure> answer = HTTPClient->send(std::move(stop), request);
  if (!answer) {
    const HTTPFailure& failure = answer.error();
    switch (failure.Stage) {
      case HTTPStage::Create:
        return failure.Cause.wrap("error creando petición: ");
      case HTTPStage::Send:
        return failure.Cause.wrap("error ejecutando petición: ");
      case HTTPStage::Read:
        return failure.Cause.wrap("error leyendo respuesta: ");
    }
    return failure.Cause.wrap("error ejecutando petición: ");
  }

  if (answer->Status >= 200 && answer->Status <= 299) return std::move(answer->Body);
  return Error("API error " + std::to_string(answer->Status) + ": " + apiErrorText(answer->Body));
}

Result<OutlineClient> newOutlineClient(Transport& http) {
  std::string url = envValue("OUTLINE_URL");
  std::string key = envValue("OUTLINE_API_KEY");
  if (url.empty() || key.empty()) return Error("OUTLINE_URL y OUTLINE_API_KEY deben estar definidos");
  // Trimmed after the test above: an address of slashes alone yields an empty base.
  while (!url.empty() && url.back() == '/') url.pop_back();
  return OutlineClient{std::move(url), std::move(key), &http};
}

}  // namespace quillory
