// How fast the line parser reads what the server reads most: a ping, a
// tools/call of about 200 bytes, and a 20 MB tools/call whose arguments hold
// one long Markdown text (escaped line feeds and quotes every few dozen
// bytes) or one long plain text. Built and run by hand, from the top folder
// (an argument keeps only the figures whose name starts with it):
//   g++ -std=c++20 -O2 -DNDEBUG -Isrc -o build/bench/json_read bench/json_read.cc
//     src/base/json.cc src/base/json_reader.cc -lboost_json; build/bench/json_read
// Each figure is the best of several rounds, since a shared host moves; to
// compare two versions, run them in turns, or count instructions with
// perf stat -e instructions:u.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"

namespace {

using quillory::json::value;

std::string markdown(std::size_t size) {
  const std::string kLines[] = {
      "# Título de la sección ñandú\n",
      "Texto con \"comillas\" y <etiquetas> & más… €\n",
      "- elemento de lista con `código` y \\barras\\ \t tabulado\n",
      "| tabla | con | celdas |\n",
      "Párrafo largo que habla de cigüeñas, pingüinos y órganos del año pasado.\n",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += kLines[i % std::size(kLines)];
  return text;
}

std::string toolCall(const std::string& text) {
  quillory::json::object arguments;
  arguments["title"] = "Nota";
  arguments["text"] = text;
  arguments["collection_id"] = "c1";
  quillory::json::object params;
  params["name"] = "outline_create_document";
  params["arguments"] = std::move(arguments);
  quillory::json::object message;
  message["jsonrpc"] = "2.0";
  message["id"] = 7;
  message["method"] = "tools/call";
  message["params"] = std::move(params);
  return *quillory::encodeJSON(message);
}

// Nanoseconds per parse, the best of rounds of n parses each.
double measure(std::string_view line, int n, int rounds) {
  double best = 1e300;
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      quillory::Result<value> v = quillory::parseJSON(line);
      if (!v) {
        std::fprintf(stderr, "json_read: %s\n", v.error().text().c_str());
        std::exit(1);
      }
      sink += v->is_object() ? 1 : 0;
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
    best = std::min(best, ns);
  }
  if (sink == 0) std::exit(2);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view only = argc > 1 ? argv[1] : "";
  const auto ping = [] { return std::string(R"({"jsonrpc":"2.0","id":123456,"method":"ping"})"); };
  const auto call = [] {
    return std::string(
        R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"outline_search","arguments":)"
        R"({"query":"quarterly planning notes for the payments team","collection_id":"c1","limit":25},)"
        R"("_meta":{"progressToken":"tok-42"}}})");
  };
  const auto large = [] { return toolCall(markdown(20 << 20)); };
  const auto plain = [] { return toolCall(std::string(20 << 20, 'a')); };
  const struct {
    const char* Name;
    std::string (*Line)();
    int N;
  } kCases[] = {{"ping", ping, 200000}, {"tools/call", call, 100000}, {"20 MB Markdown", large, 5}, {"20 MB plain", plain, 5}};
  for (const auto& c : kCases) {
    if (!std::string_view(c.Name).starts_with(only)) continue;
    const std::string line = c.Line();
    const double ns = measure(line, c.N, 7);
    std::printf("%-16s %9zu bytes %12.1f ns %9.1f MB/s\n", c.Name, line.size(), ns, line.size() * 1e3 / ns);
  }
}
