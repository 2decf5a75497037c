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

#include "base/buffers.h"
#include "base/json.h"
#include "base/result.h"
#include "http/transport.h"

namespace quillory {

// A request body: text, boolean or whole-number members, written in
// ascending key order.
using Payload = std::map<std::string, std::variant<std::string, bool, std::int64_t>>;

// Fills a record from a successful answer's parsed body; fails on a member of
// the wrong JSON type (see RecordReader).
template <class T>
using AnswerDecoder = Result<void> (*)(const json::value& body, T& record);

struct OutlineClient {
  std::string BaseURL;
  std::string APIKey;
  Transport* HTTPClient = nullptr;  // never null

  // POSTs payload as JSON to BaseURL + path with the bearer token and fills
  // result from a 2xx answer. Errors carry the user-facing texts ("error
  // ejecutando petición: ...", "API error 404: not_found", ...).
  template <class T>
  [[nodiscard]] Result<void> post(std::stop_token stop, std::string_view path, const Payload& payload, T& result,
                                  AnswerDecoder<T> decode) const {
    Result<std::string> body = postRaw(std::move(stop), path, payload);
    if (!body) return body.error();
    Result<void> decoded = decodeBody(*body, result, decode);
    buffers::give(std::move(*body));
    return decoded;
  }

  // The same request; returns the body of a 2xx answer undecoded.
  [[nodiscard]] Result<std::string> postRaw(std::stop_token stop, std::string_view path, const Payload& payload) const;

 private:
  template <class T>
  static Result<void> decodeBody(std::string_view body, T& result, AnswerDecoder<T> decode) {
    // The answer's tree lives only until it is decoded: one arena, freed at
    // once, whose large blocks (a document's text) are kept buffers.
    buffers::PooledResource blocks;
    unsigned char arenaStart[8192];
    json::monotonic_resource arena(arenaStart, sizeof arenaStart, &blocks);
    Result<json::value> parsed = parseJSON(body, &arena);
    if (!parsed) return parsed.error().wrap("error parseando respuesta: ");
    if (Result<void> r = decode(*parsed, result); !r) return r.error().wrap("error parseando respuesta: ");
    return ok();
  }
};

// Reads the environment; fails with "OUTLINE_URL y OUTLINE_API_KEY deben estar
// definidos" when either is empty. The client sends through http.
[[nodiscard]] Result<OutlineClient> newOutlineClient(Transport& http);

}  // namespace quillory
