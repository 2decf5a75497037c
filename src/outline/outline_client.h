// The Outline API client: configuration from OUTLINE_URL and OUTLINE_API_KEY,
// read afresh for every tool call, and the one operation post(). A client
// lives for one tool call; only the transport it is given outlives it.
#pragma once

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "http/transport.h"

namespace quillory {

// A request body: text, boolean or whole-number members, written in
// ascending key order.
using Payload = std::map<std::string, std::variant<std::string, bool, std::int64_t>>;

// The longest answer body read; a longer one fails the request ("answer body
// larger than N bytes"). Far above any document Outline stores.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{256} << 20;

struct OutlineClient {
  std::string BaseURL;
  std::string APIKey;
  Transport* HTTPClient = nullptr;  // the one newOutlineClient was given

  // POSTs payload as JSON to BaseURL + path with the bearer token and fills
  // result from a 2xx answer's body with decode, which may change the body
  // (and take its memory) and fails on a malformed body or a member of the
  // wrong JSON type. Errors carry the user-facing texts ("error ejecutando
  // petición: ...", "API error 404: not_found", ...).
  template <class T>
  [[nodiscard]] Result<void> post(std::stop_token stop, std::string_view path, const Payload& payload, T& result,
                                  Result<void> (*decode)(std::string& body, T& record)) const {
    Result<std::string> body = postRaw(std::move(stop), path, payload);
    if (!body) return body.error();
    if (Result<void> r = decode(*body, result); !r) return r.error().wrap("error parseando respuesta: ");
    return ok();
  }

  // The same request; returns the body of a 2xx answer undecoded.
  [[nodiscard]] Result<std::string> postRaw(std::stop_token stop, std::string_view path, const Payload& payload) const;
};

// Reads the environment; fails with "OUTLINE_URL y OUTLINE_API_KEY deben estar
// definidos" when either is empty. The client sends through http.
[[nodiscard]] Result<OutlineClient> newOutlineClient(Transport& http);

}  // namespace quillory
