// The host configuration snippets in README.md are copied as they are, so
// each must be valid JSON in its host's shape.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"

namespace quillory {
namespace {

// The JSON blocks of the markdown. A block right after a "<!-- test-hosts"
// marker goes to `tried` instead: make test-hosts writes it into a real host's
// files, in that host's own shape, and runs the host.
std::vector<std::string> jsonBlocks(const std::string& markdown, std::vector<std::string>* tried) {
  std::vector<std::string> blocks;
  const std::string open = "```json\n";
  const std::string marker = "<!-- test-hosts ";
  for (std::size_t at = markdown.find(open); at != std::string::npos; at = markdown.find(open, at)) {
    const std::size_t lineBefore = markdown.rfind('\n', at == 0 ? 0 : at - 2);
    const bool marked = lineBefore != std::string::npos && markdown.compare(lineBefore + 1, marker.size(), marker) == 0;
    at += open.size();
    std::size_t end = markdown.find("\n```", at);
    if (end == std::string::npos) break;
    (marked ? *tried : blocks).push_back(markdown.substr(at, end - at));
    at = end;
  }
  return blocks;
}

// A missing member and one that is not a string both come back as an empty string, so callers
// compare the result directly and get a failed expectation instead of an exception.
std::string memberText(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

TEST(Readme, HostSnippetsAreValidJSONInEachHostsShape) {
  std::ifstream in(std::string(QUILLORY_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(in) << "README.md is missing";
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<std::string> tried;
  const std::vector<std::string> blocks = jsonBlocks(text.str(), &tried);
  ASSERT_EQ(blocks.size(), 4u) << "Claude Desktop, Claude Code, VS Code and Cursor";
  EXPECT_EQ(tried.size(), 4u) << "Claude Code's allow-list, opencode's file and allow-list, Kilo's allow-list";
  for (const std::string& block : tried) {
    SCOPED_TRACE(block);
    Result<json::value> parsed = parseJSON(block);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_TRUE(parsed->is_object());
  }

  int mcpServers = 0;
  int servers = 0;
  int wsl = 0;
  for (const std::string& block : blocks) {
    SCOPED_TRACE(block);
    Result<json::value> parsed = parseJSON(block);
    ASSERT_TRUE(parsed) << parsed.error().text();
    ASSERT_TRUE(parsed->is_object());
    const json::object& root = parsed->get_object();
    // VS Code names its table "servers"; the other hosts "mcpServers".
    const char* table = root.contains("servers") ? "servers" : "mcpServers";
    (root.contains("servers") ? servers : mcpServers)++;
    ASSERT_TRUE(root.contains(table) && root.at(table).is_object());
    const json::value* entry = root.at(table).get_object().if_contains("quillory");
    ASSERT_TRUE(entry != nullptr && entry->is_object());
    const json::object& server = entry->get_object();
    ASSERT_TRUE(server.contains("env") && server.at("env").is_object());
    const json::object& env = server.at("env").get_object();
    if (memberText(server, "command") == "wsl.exe") {
      // Windows starts the Linux binary inside WSL: its path comes last after
      // --exec, and WSLENV carries both variables over.
      ++wsl;
      ASSERT_TRUE(server.contains("args") && server.at("args").is_array());
      const json::array& args = server.at("args").get_array();
      ASSERT_GE(args.size(), 2u);
      EXPECT_EQ(args[args.size() - 2], json::value("--exec"));
      ASSERT_TRUE(args.back().is_string());
      EXPECT_EQ(std::string(args.back().get_string()).rfind('/', 0), 0u) << "the binary must be an absolute path";
      EXPECT_EQ(memberText(env, "WSLENV"), "OUTLINE_URL/u:OUTLINE_API_KEY/u");
    } else {
      EXPECT_EQ(memberText(server, "command").rfind('/', 0), 0u) << "the command must be an absolute path";
    }
    if (server.contains("type")) {
      EXPECT_EQ(memberText(server, "type"), "stdio");
    }
    const std::string url = memberText(env, "OUTLINE_URL");
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    EXPECT_FALSE(url.ends_with("/api") || url.ends_with("/api/")) << url;
    EXPECT_FALSE(memberText(env, "OUTLINE_API_KEY").empty());
  }
  EXPECT_EQ(mcpServers, 3);
  EXPECT_EQ(servers, 1);
  EXPECT_EQ(wsl, 1) << "Claude Desktop runs on Windows and starts quillory through wsl.exe";
}

}  // namespace
}  // namespace quillory
