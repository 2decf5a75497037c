#include "outline/outline_client.h"

#include "base/env.h"
#include "base/json_decode.h"

namespace quillory {

namespace {

struct ErrorAnswer {
  bool OK = false;
  std::string Text;
};
constexpr TextField<ErrorAnswer> kErrorAnswer[] = {
    {"ok", decoding::member<&ErrorAnswer::OK>},
    {"error", decoding::member<&ErrorAnswer::Text>},
};

// The text after "API error %d: ": Outline's `error`, or else the whole body
// (also when `ok` or `error` has the wrong type).
std::string apiErrorText(std::string body) {
  std::string whole = body;
  ErrorAnswer answer;
  return decodeText(body, answer, kErrorAnswer) && !answer.Text.empty() ? answer.Text : whole;
}

}  // namespace

Result<std::string> OutlineClient::postRaw(std::stop_token stop, std::string_view path, const Payload& payload) const {
  // std::map iterates in ascending byte order of the keys, the order the body is written in.
  json::object members;
  for (const auto& [key, value] : payload) {
    members.emplace(key, std::visit([](const auto& v) { return json::value_from(v); }, value));
  }
  Result<std::string> encoded = encodeJSON(json::value(std::move(members)));
  if (!encoded) return encoded.error().wrap("error serializando payload: ");

  const HTTPRequest request{
      .Method = "POST",
      .URL = BaseURL + std::string(path),
      .Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + APIKey}},
      .Body = std::move(*encoded),
      // An answer without end (a broken server or proxy) must not take all memory.
      .MaxBody = kMaxAnswerBytes,
      // Lists, searches and reads may go again when a kept connection closes
      // before the answer; any other method (documents.create) may have been
      // carried out already.
      .Resendable = path.ends_with(".list") || path.ends_with(".search") || path.ends_with(".info"),
  };
  Result<HTTPResponse, HTTPFailure> answer = HTTPClient->send(std::move(stop), request);
  if (!answer) {
    // Indexed by HTTPStage: Create, Send, Read.
    static constexpr const char* kStagePrefix[] = {
        "error creando petición: ", "error ejecutando petición: ", "error leyendo respuesta: "};
    return answer.error().Cause.wrap(kStagePrefix[static_cast<int>(answer.error().Stage)]);
  }

  if (answer->Status >= 200 && answer->Status <= 299) return std::move(answer->Body);
  return Error("API error " + std::to_string(answer->Status) + ": " + apiErrorText(std::move(answer->Body)));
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
