// The command declaration (desktop/commands.json) against what is built from it: the table
// the dispatcher serves, the argument decoding every command runs before its body, and the
// front end's generated client.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/tests/support/test_support.hpp"
#include "desktop/tests/test_app.hpp"

namespace zindo::desktop {
namespace {

using core::Json;

Json declaration() {
  return Json::parse(zindo::testing::read_file(ZINDO_COMMANDS_JSON))["commands"];
}

std::vector<std::string> declared_keys(const Json& command) {
  std::vector<std::string> keys;
  for (const auto& a : command["args"]) keys.push_back(a["key"]);
  return keys;
}

bool required(const Json& arg) {
  return !arg.value("optional", false) && !arg.contains("default");
}

TEST(CommandList, TheTableServesExactlyTheDeclaredCommands) {
  const Json commands = declaration();
  ASSERT_GT(commands.size(), 100u);
  EXPECT_EQ(command_table().size(), commands.size());
  const std::map<std::string, std::pair<Kind, bool>> runs = {{"inline", {Kind::Inline, false}},
                                                             {"sync", {Kind::Sync, false}},
                                                             {"blocking", {Kind::Async, true}},
                                                             {"task", {Kind::Async, false}}};
  for (const auto& c : commands) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    const CommandRow* row = find_command(name);
    ASSERT_NE(row, nullptr);
    auto [kind, blocking] = runs.at(c["runs"]);
    EXPECT_EQ(row->kind, kind);
    EXPECT_EQ(row->blocking, blocking);
    EXPECT_EQ(row->kind == Kind::Async, row->async != nullptr);
    EXPECT_EQ(row->kind != Kind::Async, row->sync != nullptr);
    EXPECT_EQ(std::vector<std::string>(row->keys.begin(), row->keys.end()), declared_keys(c));
  }
}

// Command name to its argument keys, from the generated client's
// `export const f = (args: { key: T, other?: U | null }) => invoke<R>("name", args);` lines.
std::map<std::string, std::vector<std::string>> client_commands() {
  std::string ts = zindo::testing::read_file(ZINDO_IPC_CLIENT);
  std::map<std::string, std::vector<std::string>> out;
  std::regex line(
      R"re(export const \w+ = \((?:args: \{ (.*) \})?\) => invoke<.*>\("(\w+)"(, args)?\);)re");
  for (auto it = std::sregex_iterator(ts.begin(), ts.end(), line); it != std::sregex_iterator();
       ++it) {
    std::string fields = (*it)[1];
    std::vector<std::string> keys;
    int depth = 0;
    bool in_type = false;
    std::string word;
    for (size_t i = 0; i < fields.size(); ++i) {
      char ch = fields[i];
      if (ch == '{' || ch == '(' || ch == '[' || ch == '<') ++depth;
      if (ch == '}' || ch == ')' || ch == ']' || ch == '>') --depth;
      if (depth != 0) continue;
      if (ch == ',') {
        in_type = false;
      } else if (!in_type && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) {
        word += ch;
      } else if (!in_type && (ch == ':' || ch == '?')) {
        keys.push_back(word);
        word.clear();
        in_type = true;
      }
    }
    EXPECT_EQ(keys.empty(), !(*it)[3].matched) << (*it)[2];
    out[(*it)[2]] = keys;
  }
  return out;
}

TEST(CommandList, TheClientSendsEachCommandItsDeclaredKeys) {
  auto client = client_commands();
  const Json commands = declaration();
  EXPECT_EQ(client.size(), commands.size());
  for (const auto& c : commands) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto it = client.find(c["name"]);
    ASSERT_NE(it, client.end()) << "no client function";
    EXPECT_EQ(it->second, declared_keys(c));
  }
}

// A value of each declared type that decodes.
Json valid(const std::string& type) {
  static const std::map<std::string, Json> values = {{"string", "x"},
                                                     {"path", "/nonexistent/zindo"},
                                                     {"bool", false},
                                                     {"u16", 1},
                                                     {"u32", 1},
                                                     {"u64", 1},
                                                     {"i64", 1},
                                                     {"bytes", Json::array()},
                                                     {"string[]", Json::array()},
                                                     {"path[]", Json::array()},
                                                     {"i64[]", Json::array()},
                                                     {"string_map", Json::object()},
                                                     {"image_pair[]", Json::array()},
                                                     {"channel", "__CHANNEL__:1"},
                                                     {"json", Json::object()}};
  return values.at(type);
}

// Every command refuses a missing required argument, naming the first one, before its body
// runs; and every path argument, required or optional, alone or in a list, refuses a NUL.
TEST(CommandList, DecodingRefusesMissingArgumentsAndNulInEveryPath) {
  zindo::testing::TestApp t;
  int paths = 0;
  for (const auto& c : declaration()) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    const Json& args = c["args"];
    for (const auto& a : args) {
      if (!required(a)) continue;
      auto answer = t.run(name, Json::object());
      ASSERT_TRUE(answer);
      EXPECT_FALSE(answer->ok);
      const std::string key = a["key"];
      EXPECT_EQ(answer->body, "invalid args `" + key + "` for command `" + name + "`: command " +
                                  name + " missing required key " + key);
      break;
    }
    for (const auto& a : args) {
      const std::string type = a["type"];
      if (type != "path" && type != "path[]") continue;
      ++paths;
      Json given = Json::object();
      for (const auto& other : args) given[other["key"]] = valid(other["type"]);
      const std::string key = a["key"];
      given[key] = std::string("/tmp/.bashrc\0.json", 18);
      if (type == "path[]") given[key] = Json::array({"ok", given[key]});
      auto answer = t.run(name, given);
      ASSERT_TRUE(answer);
      EXPECT_FALSE(answer->ok);
      EXPECT_EQ(answer->body, "invalid args `" + key + "` for command `" + name +
                                  "`: invalid value: string \"/tmp/.bashrc\\0.json\", expected a "
                                  "string without NUL characters");
    }
  }
  EXPECT_GT(paths, 20);
}

}  // namespace
}  // namespace zindo::desktop
